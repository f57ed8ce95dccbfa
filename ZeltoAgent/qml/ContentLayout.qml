// The three bands of a dashboard window, top to bottom: the header, the tab bar and the selected
// tab's content. Only the selected tab's view exists; the data tabs read the one view model given
// here, the settings tab gets nothing.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window

Item {
    id: root

    /// The window's view model; handed to the header (its status) and to the data tabs.
    property var viewModel
    /// The identifier of the selected tab.
    property string selectedTab: "dashboard"

    readonly property var tabs: [
        { title: "Dashboard", icon: "square.grid.2x2", tab: "dashboard" },
        { title: "Network", icon: "network", tab: "network" },
        { title: "Inventory", icon: "rectangle.stack", tab: "inventory" },
        { title: "Alerts", icon: "bell.badge", tab: "alerts" },
        { title: "Settings", icon: "gear", tab: "settings" }
    ]

    /// The content of a tab by its identifier.
    function pageFor(tab) {
        if (tab === "dashboard") return dashboardPage
        if (tab === "network") return networkPage
        if (tab === "inventory") return inventoryPage
        if (tab === "alerts") return alertsPage
        if (tab === "settings") return settingsPage
        return null
    }

    Theme { id: theme }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: headerBand
            objectName: "headerBand"
            // Above the tab bar, so that its shadow falls onto it.
            z: 1
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 40
            color: theme.white

            SoftShadow {
                anchors.fill: parent
                z: -1
            }
            HeaderView {
                id: header
                objectName: "header"
                anchors.fill: parent
                anchors.margins: 20
                status: root.viewModel ? root.viewModel.status : undefined
                offlineReason: root.viewModel && root.viewModel.offlineReason ? root.viewModel.offlineReason : ""
            }
            // The header stands where a title bar would be, so dragging it moves the window.
            DragHandler {
                target: null
                onActiveChanged: if (active && headerBand.Window.window) headerBand.Window.window.startSystemMove()
            }
            // ... and it carries the window's controls, in the margin above the last-scan column.
            WindowControls {
                objectName: "windowControls"
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.topMargin: 2
                anchors.rightMargin: 4
            }
        }

        Rectangle {
            id: tabBar
            objectName: "tabBar"
            Layout.fillWidth: true
            implicitHeight: buttons.height + 24
            color: theme.bandBackground

            Row {
                id: buttons
                x: 20
                y: 12
                spacing: 0

                Repeater {
                    model: root.tabs

                    TabButton {
                        objectName: "tab_" + modelData.tab
                        anchors.verticalCenter: buttons.verticalCenter
                        title: modelData.title
                        icon: modelData.icon
                        isActive: root.selectedTab === modelData.tab

                        TapHandler {
                            onTapped: root.selectedTab = modelData.tab
                        }
                    }
                }
            }
        }

        Loader {
            id: page
            objectName: "tabContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: root.pageFor(root.selectedTab)
        }
    }

    Component {
        id: dashboardPage
        DashboardTab { viewModel: root.viewModel }
    }
    Component {
        id: networkPage
        NetworkTab { viewModel: root.viewModel }
    }
    Component {
        id: inventoryPage
        InventoryTab { viewModel: root.viewModel }
    }
    Component {
        id: alertsPage
        AlertsTab { viewModel: root.viewModel }
    }
    Component {
        id: settingsPage
        SettingsTab { headerRefreshes: root.viewModel && root.viewModel.refreshCount ? root.viewModel.refreshCount : 0 }
    }
}
