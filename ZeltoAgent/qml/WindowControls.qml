// The usual window controls of a window without a title bar: minimise, maximise (or restore)
// and close, small and quiet in the corner of the header band.
import QtQuick
import QtQuick.Window

Row {
    id: controls

    /// The window the controls act on.
    property var window: Window.window

    readonly property bool maximized: window ? window.visibility === Window.Maximized : false

    spacing: 2

    Theme { id: theme }

    component ControlButton: Rectangle {
        id: button

        property string glyph
        /// The close control turns red under the pointer.
        property bool danger: false
        signal activated

        width: 28
        height: 18
        radius: 4
        color: !area.containsMouse ? "transparent" : danger ? theme.red : Qt.rgba(0, 0, 0, 0.08)

        Text {
            anchors.centerIn: parent
            text: button.glyph
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: area.containsMouse && button.danger ? theme.white : theme.gray
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: button.activated()
        }
    }

    ControlButton {
        objectName: "minimizeButton"
        glyph: "\u2013"
        onActivated: if (controls.window) controls.window.showMinimized()
    }
    ControlButton {
        objectName: "maximizeButton"
        glyph: controls.maximized ? "\u2750" : "\u25A1"
        onActivated: {
            if (!controls.window)
                return
            if (controls.maximized)
                controls.window.showNormal()
            else
                controls.window.showMaximized()
        }
    }
    ControlButton {
        objectName: "closeButton"
        glyph: "\u00D7"
        danger: true
        onActivated: if (controls.window) controls.window.close()
    }
}
