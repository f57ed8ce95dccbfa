// One configuration location: its path on one line (cut short when too wide) and a
// description under it. Display only.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: row

    /// The path, shown as written.
    property string path
    /// The one-line description, shown as written.
    property string description

    readonly property Theme theme: Theme {}

    implicitWidth: rowContent.implicitWidth + 16
    implicitHeight: rowContent.implicitHeight + 16
    radius: 4
    antialiasing: true
    color: Qt.rgba(0.98, 0.98, 0.99, 1.0)

    ColumnLayout {
        id: rowContent
        anchors.fill: parent
        anchors.margins: 8
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: row.theme.defaultSpacing

            SettingsSymbol {
                name: "document.text"
                size: 12
                color: row.theme.blue
            }
            Text {
                objectName: "locationPath"
                Layout.fillWidth: true
                text: row.path
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: row.theme.black
            }
        }
        Text {
            objectName: "locationDescription"
            Layout.fillWidth: true
            text: row.description
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            color: row.theme.gray
        }
    }
}
