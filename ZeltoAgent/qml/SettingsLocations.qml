// The "Config File Locations" section: the fixed list of configuration file paths.
import QtQuick
import QtQuick.Layouts

SettingsSection {
    id: locations

    /// The rows to show: objects {path, description}, in order.
    property var rows: []

    title: "Config File Locations"
    symbol: "folder"
    boxSpacing: 8
    fillsWidth: false

    Repeater {
        model: locations.rows

        SettingsLocationRow {
            objectName: "locationRow"
            Layout.maximumWidth: locations.contentWidthLimit
            path: modelData.path
            description: modelData.description
        }
    }
}
