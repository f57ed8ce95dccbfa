// One alert of the alerts tab: a symbol in the colour of its severity beside its type and, when it
// has one, its description.
import QtQuick
import QtQuick.Layouts

Item {
    id: row

    /// One alert record.
    property var alert

    readonly property string severityKey: alert && alert.severity !== undefined ? String(alert.severity).toLowerCase() : ""
    readonly property string severityIcon: severityKey === "critical" ? "exclamationmark.triangle.fill"
                                         : severityKey === "high" ? "exclamationmark.circle.fill"
                                         : severityKey === "medium" ? "exclamationmark.circle"
                                         : "info.circle"
    readonly property color severityColor: severityKey === "critical" ? theme.red
                                         : severityKey === "high" ? theme.orange
                                         : severityKey === "medium" ? theme.yellow
                                         : theme.blue
    readonly property bool hasDescription: alert !== undefined && alert !== null
                                           && alert.description !== undefined && alert.description !== null

    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight + 16

    Theme { id: theme }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        y: 8
        spacing: theme.defaultSpacing

        SystemSymbol {
            objectName: "severitySymbol"
            name: row.severityIcon
            size: theme.defaultFontSize
            color: row.severityColor
        }
        Column {
            spacing: theme.defaultSpacing

            Text {
                objectName: "alertType"
                text: row.alert && row.alert.alert_type !== undefined ? String(row.alert.alert_type) : ""
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "alertDescription"
                visible: row.hasDescription
                text: row.hasDescription ? String(row.alert.description) : ""
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: theme.gray
            }
        }
        Item {
            Layout.fillWidth: true
        }
    }
}
