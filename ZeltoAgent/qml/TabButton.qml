// One button of the tab bar: a symbol beside a title, blue with a short bar under it when its tab
// is the selected one, gray without the bar otherwise. It only draws; the tab bar handles taps.
import QtQuick

Column {
    id: button

    /// The tab's name as shown.
    property string title
    /// The name of the tab's symbol.
    property string icon
    /// Whether this button's tab is the selected one.
    property bool isActive: false

    readonly property color foreground: isActive ? theme.blue : theme.gray

    spacing: 4

    Theme { id: theme }

    Item {
        id: titleRow
        objectName: "titleRow"
        width: titleContent.implicitWidth + 32
        height: titleContent.implicitHeight + 20

        Row {
            id: titleContent
            x: 16
            y: 10
            spacing: 6

            SystemSymbol {
                objectName: "tabSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: button.icon
                size: 14
                color: button.foreground
            }
            Text {
                objectName: "tabTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: button.title
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: button.foreground
            }
        }
    }

    Rectangle {
        objectName: "tabIndicator"
        visible: button.isActive
        width: titleRow.width
        height: 3
        radius: 2
        antialiasing: true
        color: theme.blue
    }
}
