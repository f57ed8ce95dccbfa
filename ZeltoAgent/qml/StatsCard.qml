// One card of the dashboard tab: a gray caption over a large blue number, on a white rounded card
// as wide as its container offers.
import QtQuick

Item {
    /// The caption.
    property string title
    /// The number, already written out.
    property string value

    implicitWidth: content.implicitWidth + 32
    implicitHeight: content.implicitHeight + 32

    Theme { id: theme }

    SoftShadow {
        anchors.fill: card
        radius: card.radius
    }

    Rectangle {
        id: card
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: theme.white
        clip: true

        Column {
            id: content
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8

            Text {
                objectName: "cardTitle"
                text: title
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: theme.gray
            }
            Text {
                objectName: "cardValue"
                text: value
                textFormat: Text.PlainText
                font.pixelSize: 32
                font.bold: true
                color: theme.blue
            }
        }
    }
}
