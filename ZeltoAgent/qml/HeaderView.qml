// The band at the top of the window: the product's mark and name, the daemon's status and threat
// count as two badges, and on the trailing side the time of the daemon's last scan.
import QtQuick
import QtQuick.Layouts

Item {
    id: header

    /// The daemon's last status record, or undefined while there is none.
    property var status
    /// Why there is no status, when the dashboard knows (a token file it cannot read).
    property string offlineReason: ""

    readonly property bool hasStatus: status !== undefined && status !== null
    readonly property string statusText: hasStatus ? String(status.status).toUpperCase() : "OFFLINE"
    // Judged on the text as received, before it is upper-cased.
    readonly property bool statusHealthy: hasStatus && status.status === "ok"
    readonly property real threatCount: hasStatus ? Number(status.threat_count) : 0
    /// The most the offline reason may take beside the badges; a longer one is cut short.
    readonly property real reasonWidth: 360

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    /// Turns an internet date and time, with whole seconds or a fraction of 1 to 9 digits, into the
    /// locale's short date and time in the local time zone; any other text comes back unchanged.
    function formatDate(text) {
        const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:(Z)|([+-])(\d{2}):(\d{2}))$/.exec(text)
        if (!match)
            return text
        const year = Number(match[1]), month = Number(match[2]), day = Number(match[3])
        const hour = Number(match[4]), minute = Number(match[5]), second = Number(match[6])
        const monthEnd = new Date(0)
        monthEnd.setUTCFullYear(year, month, 0)
        const daysInMonth = monthEnd.getUTCDate()
        if (month < 1 || month > 12 || day < 1 || day > daysInMonth || hour > 23 || minute > 59 || second > 59)
            return text
        // A date keeps milliseconds: further digits of the fraction are dropped.
        const millisecond = match[7] ? Number((match[7] + "00").slice(0, 3)) : 0
        let offsetMinutes = 0
        if (!match[8]) {
            const offsetHours = Number(match[10]), offsetRest = Number(match[11])
            if (offsetHours > 23 || offsetRest > 59)
                return text
            offsetMinutes = (match[9] === "-" ? -1 : 1) * (offsetHours * 60 + offsetRest)
        }
        const utc = new Date(0)
        utc.setUTCFullYear(year, month - 1, day)
        utc.setUTCHours(hour, minute, second, millisecond)
        const instant = new Date(utc.getTime() - offsetMinutes * 60000)
        return instant.toLocaleString(Qt.locale(), Locale.ShortFormat)
    }

    /// A count in decimal digits, without grouping.
    function formatCount(count) {
        return Number(count).toFixed(0)
    }

    Theme { id: theme }

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: theme.defaultSpacing

        Column {
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            spacing: 8

            Row {
                spacing: 12

                SystemSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "shield.fill"
                    size: 24
                    color: theme.blue
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: theme.defaultSpacing

                    Text {
                        text: qsTr("Veldcrest Agent")
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        font.bold: true
                        color: theme.black
                    }
                    Text {
                        text: qsTr("Endpoint Detection & Response")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: theme.gray
                    }
                }
            }
            Row {
                spacing: 20

                StatusBadge {
                    objectName: "statusBadge"
                    title: "Status"
                    value: header.statusText
                    isHealthy: header.statusHealthy
                }
                StatusBadge {
                    objectName: "threatsBadge"
                    title: "Threats"
                    value: header.formatCount(header.threatCount)
                    isHealthy: header.threatCount === 0
                }
                // Beside the badges rather than under them, so that it never changes the
                // header's height (and with it where the tab bar lies).
                Text {
                    objectName: "offlineReason"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, header.reasonWidth)
                    visible: !header.hasStatus && header.offlineReason !== ""
                    text: header.offlineReason
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 11
                    color: theme.red
                }
            }
        }
        Item {
            Layout.fillWidth: true
        }

        Column {
            objectName: "lastScanColumn"
            Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
            spacing: 8

            Text {
                objectName: "lastScanLabel"
                anchors.right: parent.right
                visible: header.hasStatus
                text: qsTr("Last Scan")
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: theme.gray
            }
            Text {
                objectName: "lastScanValue"
                anchors.right: parent.right
                visible: header.hasStatus
                text: header.hasStatus ? header.formatDate(String(header.status.last_scan)) : ""
                textFormat: Text.PlainText
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: theme.black
            }
        }
    }
}
