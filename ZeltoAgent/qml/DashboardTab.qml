// The first tab: a column of cards with how many applications, services and network interfaces the
// last inventory lists and how many connections and alerts the daemon last reported.
import QtQuick
import QtQuick.Controls

ScrollView {
    id: tab

    /// The window's view model; only read.
    property var viewModel

    readonly property var inventory: viewModel ? viewModel.inventory : undefined
    readonly property bool hasInventory: inventory !== undefined && inventory !== null

    /// The number of elements of a list, in decimal digits.
    function countOf(list) {
        return list ? Number(list.length).toFixed(0) : "0"
    }

    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    Column {
        id: cards
        width: tab.availableWidth
        padding: 20
        spacing: 20

        StatsCard {
            objectName: "appsCard"
            visible: tab.hasInventory
            width: cards.width - 40
            title: "Installed Applications"
            value: tab.hasInventory ? tab.countOf(tab.inventory.apps) : "0"
        }
        StatsCard {
            objectName: "servicesCard"
            visible: tab.hasInventory
            width: cards.width - 40
            title: "Active Services"
            value: tab.hasInventory ? tab.countOf(tab.inventory.services) : "0"
        }
        StatsCard {
            objectName: "interfacesCard"
            visible: tab.hasInventory
            width: cards.width - 40
            title: "Network Interfaces"
            value: tab.hasInventory ? tab.countOf(tab.inventory.network_interfaces) : "0"
        }
        StatsCard {
            objectName: "connectionsCard"
            width: cards.width - 40
            title: "Active Network Connections"
            value: tab.countOf(tab.viewModel ? tab.viewModel.networkConnections : undefined)
        }
        StatsCard {
            objectName: "alertsCard"
            width: cards.width - 40
            title: "Recent Alerts"
            value: tab.countOf(tab.viewModel ? tab.viewModel.alerts : undefined)
        }
    }
}
