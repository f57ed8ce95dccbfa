// The alerts tab: the first 100 alerts the daemon last reported, one row each, or a placeholder
// when there are none.
import QtQuick
import QtQuick.Controls

Item {
    id: tab

    /// The window's view model; only read.
    property var viewModel

    /// The most rows the list shows.
    readonly property int rowLimit: 100
    readonly property var alerts: viewModel && viewModel.alerts ? viewModel.alerts : []
    readonly property bool isEmpty: alerts.length === 0

    Theme { id: theme }

    EmptyState {
        objectName: "emptyState"
        anchors.fill: parent
        visible: tab.isEmpty
        symbol: "checkmark.circle"
        symbolColor: theme.green
        message: qsTr("No threats detected")
    }

    Rectangle {
        anchors.fill: list
        visible: list.visible
        color: theme.listBackground
    }

    ListView {
        id: list
        objectName: "alertList"
        anchors.fill: parent
        visible: !tab.isEmpty
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: tab.isEmpty ? 0 : Math.min(tab.alerts.length, tab.rowLimit)
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            width: list.width
            height: alertRow.implicitHeight + 2 * theme.listRowVerticalInset

            AlertRow {
                id: alertRow
                objectName: "alertRow"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.leftMargin: theme.listRowInset
                anchors.rightMargin: theme.listRowInset
                y: theme.listRowVerticalInset
                alert: tab.alerts[index]
            }
            ListSeparator {
                visible: index < list.count - 1
            }
        }
    }
}
