// One labelled value of the header with a dot that is green when the value is healthy and red
// when it is not.
import QtQuick

Column {
    /// The caption above the value.
    property string title
    /// The value, shown as it is.
    property string value
    /// Whether the dot is green (true) or red (false).
    property bool isHealthy: false

    spacing: 4

    Theme { id: theme }

    Text {
        objectName: "badgeTitle"
        text: title
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: theme.gray
    }
    Row {
        spacing: 6

        Rectangle {
            objectName: "badgeDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            antialiasing: true
            color: isHealthy ? theme.green : theme.red
        }
        Text {
            objectName: "badgeValue"
            anchors.verticalCenter: parent.verticalCenter
            text: value
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: theme.black
        }
    }
}
