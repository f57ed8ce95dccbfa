// The network tab: every connection the daemon last reported, one row each, or a placeholder when
// there are none.
import QtQuick
import QtQuick.Controls

Item {
    id: tab

    /// The window's view model; only read.
    property var viewModel

    readonly property var connections: viewModel && viewModel.networkConnections ? viewModel.networkConnections : []
    readonly property bool isEmpty: connections.length === 0

    Theme { id: theme }

    /// Brings the number of rows to the number of connections, adding or removing at the end.
    function syncRows() {
        const wanted = tab.isEmpty ? 0 : tab.connections.length
        if (rows.count > wanted)
            rows.remove(wanted, rows.count - wanted)
        while (rows.count < wanted)
            rows.append({ "row": rows.count })
    }

    onConnectionsChanged: syncRows()
    Component.onCompleted: syncRows()

    EmptyState {
        objectName: "emptyState"
        anchors.fill: parent
        visible: tab.isEmpty
        symbol: "network"
        symbolColor: theme.gray
        message: qsTr("No network connections detected")
    }

    Rectangle {
        anchors.fill: list
        visible: list.visible
        color: theme.listBackground
    }

    ListView {
        id: list
        objectName: "connectionList"
        anchors.fill: parent
        visible: !tab.isEmpty
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // One row per connection. The rows are added and removed at the end rather than the
        // whole model being replaced, so a change in the number of connections keeps the
        // user's scroll position.
        model: ListModel { id: rows }
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            width: list.width
            height: connectionRow.implicitHeight + 2 * theme.listRowVerticalInset

            NetworkConnectionRow {
                id: connectionRow
                objectName: "connectionRow"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: theme.listRowInset
                anchors.rightMargin: theme.listRowInset
                y: theme.listRowVerticalInset
                connection: tab.connections[index]
            }
            ListSeparator {
                visible: index < list.count - 1
            }
        }
    }
}
