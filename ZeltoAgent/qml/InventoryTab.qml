// The inventory tab: the first 50 installed applications of the last inventory with their
// versions; while there is no inventory, a line that says why.
import QtQuick
import QtQuick.Controls

Item {
    id: tab

    /// The window's view model; only read.
    property var viewModel

    /// The most rows the list shows.
    readonly property int rowLimit: 50
    readonly property var inventory: viewModel ? viewModel.inventory : undefined
    readonly property bool hasInventory: inventory !== undefined && inventory !== null
    readonly property var apps: hasInventory && inventory.apps ? inventory.apps : []
    readonly property bool showsList: apps.length > 0
    readonly property bool hasStatus: viewModel && viewModel.status !== undefined && viewModel.status !== null
    /// Why there is no inventory: the header's reason when the agent gives no status, else
    /// that the agent has not written one yet.
    readonly property string emptyReason: hasStatus
        ? qsTr("The agent is running but has not written an inventory yet.")
        : (viewModel && viewModel.offlineReason ? viewModel.offlineReason + "."
                                                 : qsTr("The agent is not running or cannot be reached."))

    Theme { id: theme }

    EmptyState {
        objectName: "inventoryEmpty"
        anchors.fill: parent
        visible: !tab.hasInventory
        symbol: "rectangle.stack"
        symbolColor: theme.gray
        message: qsTr("No inventory to show. ") + tab.emptyReason
    }

    Text {
        objectName: "loadingText"
        anchors.centerIn: parent
        visible: tab.hasInventory && !tab.showsList
        text: qsTr("Loading applications...")
        textFormat: Text.PlainText
        font.pixelSize: theme.defaultFontSize
        color: theme.gray
    }

    Rectangle {
        anchors.fill: list
        visible: list.visible
        color: theme.listBackground
    }

    ListView {
        id: list
        objectName: "appList"
        anchors.fill: parent
        visible: tab.showsList
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: tab.showsList ? Math.min(tab.apps.length, tab.rowLimit) : 0
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            id: appRow
            objectName: "appRow"

            readonly property var app: tab.apps[index]
            readonly property bool hasVersion: app !== undefined && app.version !== undefined && app.version !== null

            width: list.width
            height: appColumn.implicitHeight + 2 * theme.listRowVerticalInset

            Column {
                id: appColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: theme.listRowInset
                anchors.rightMargin: theme.listRowInset
                y: theme.listRowVerticalInset
                spacing: 4

                Text {
                    objectName: "appName"
                    width: parent.width
                    text: appRow.app !== undefined ? String(appRow.app.name) : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "appVersion"
                    visible: appRow.hasVersion
                    text: appRow.hasVersion ? "v" + String(appRow.app.version) : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: theme.gray
                }
            }
            ListSeparator {
                visible: index < list.count - 1
            }
        }
    }
}
