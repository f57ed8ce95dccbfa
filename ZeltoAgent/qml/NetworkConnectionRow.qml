// One connection of the network tab: the local endpoint over the remote one, the state on the
// trailing side.
import QtQuick
import QtQuick.Layouts

Item {
    id: row

    /// One connection record.
    property var connection

    /// A field of the record as text; an absent field leaves its place empty.
    function field(name) {
        const value = connection ? connection[name] : undefined
        return value === undefined || value === null ? "" : String(value)
    }

    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight + 16

    Theme { id: theme }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        y: 8
        spacing: theme.defaultSpacing

        Column {
            spacing: 4

            Text {
                objectName: "localEndpoint"
                text: row.field("local_address") + ":" + row.field("local_port")
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "remoteEndpoint"
                text: "\u2192 " + row.field("remote_address") + ":" + row.field("remote_port")
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: theme.gray
            }
        }
        Item {
            Layout.fillWidth: true
        }
        Text {
            objectName: "connectionState"
            text: row.field("state")
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: theme.blue
        }
    }
}
