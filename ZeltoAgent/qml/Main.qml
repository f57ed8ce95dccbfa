// The dashboard's one window. It has no title bar of its own: the header band reaches the top edge,
// dragging the header moves the window and its edges resize it. The program shows it once it has
// given it its backdrop.
import QtQuick
import QtQuick.Window

Window {
    id: window

    title: qsTr("Veldcrest Agent")
    flags: Qt.Window | Qt.FramelessWindowHint
    minimumWidth: 1000
    minimumHeight: 700
    width: 1000
    height: 700
    visible: false

    ContentView {
        objectName: "content"
        anchors.fill: parent
    }

    WindowResizeEdges {
        anchors.fill: parent
    }

    Shortcut {
        sequences: [StandardKey.Quit]
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }
}
