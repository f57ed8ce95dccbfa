// The first tab: cards with how many applications, services and network interfaces the last
// inventory lists and how many connections and alerts the daemon last reported, three to a row
// so that all of them, "Recent Alerts" too, are in view at the window's default size.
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

    Grid {
        id: cards
        width: tab.availableWidth
        padding: 20
        spacing: 20
        columns: 3

        /// One card's width: three share a row (a hidden card takes no place).
        readonly property real cardWidth: Math.max(0, (width - 2 * padding - (columns - 1) * spacing) / columns)

        StatsCard {
            objectName: "appsCard"
            visible: tab.hasInventory
            width: cards.cardWidth
            title: "Installed Applications"
            value: tab.hasInventory ? tab.countOf(tab.inventory.apps) : "0"
        }
        StatsCard {
            objectName: "servicesCard"
            visible: tab.hasInventory
            width: cards.cardWidth
            title: "Active Services"
            value: tab.hasInventory ? tab.countOf(tab.inventory.services) : "0"
        }
        StatsCard {
            objectName: "interfacesCard"
            visible: tab.hasInventory
            width: cards.cardWidth
            title: "Network Interfaces"
            value: tab.hasInventory ? tab.countOf(tab.inventory.network_interfaces) : "0"
        }
        StatsCard {
            objectName: "connectionsCard"
            width: cards.cardWidth
            title: "Active Network Connections"
            value: tab.countOf(tab.viewModel ? tab.viewModel.networkConnections : undefined)
        }
        StatsCard {
            objectName: "alertsCard"
            width: cards.cardWidth
            title: "Recent Alerts"
            value: tab.countOf(tab.viewModel ? tab.viewModel.alerts : undefined)
        }
    }
}
