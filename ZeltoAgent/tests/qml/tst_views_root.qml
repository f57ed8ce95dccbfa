// The root view: the tab bar, which tab is shown, what each tab and the header are given, and the
// window content that owns a real view model.
import QtQuick
import QtQuick.Window
import QtTest
import "../../qml"

// The test case itself is never visible, so the views under test are made in this visible item.
Item {
    id: root
    width: 1000
    height: 700

    TestCase {
        id: testCase
        name: "RootView"
        when: windowShown

        Theme { id: theme }

        Component {
            id: modelComponent
            QtObject {
                property var status
                property var alerts: []
                property var networkConnections: []
                property var inventory
                property int refreshCount: 0
            }
        }
        Component { id: layoutComponent; ContentLayout { width: 1000; height: 700 } }
        Component { id: viewComponent; ContentView { width: 1000; height: 700 } }
        Component { id: windowComponent; Main {} }

        readonly property var tabIds: ["dashboard", "network", "inventory", "alerts", "settings"]

        function makeLayout(values) {
            const model = createTemporaryObject(modelComponent, root, values || {})
            const layout = createTemporaryObject(layoutComponent, root, { viewModel: model })
            verify(layout)
            return layout
        }

        function button(layout, tab) {
            const item = findChild(layout, "tab_" + tab)
            verify(item, tab)
            return item
        }

        function activeTabs(layout) {
            return tabIds.filter(tab => button(layout, tab).isActive)
        }

        function shownPage(layout) {
            return findChild(layout, "tabContent").item
        }

        function test_starts_on_the_dashboard() {
            const layout = makeLayout()
            compare(layout.selectedTab, "dashboard")
            compare(activeTabs(layout), ["dashboard"])
            verify(shownPage(layout) instanceof DashboardTab)
            compare(tabIds.map(tab => findChild(button(layout, tab), "tabTitle").text),
                    ["Dashboard", "Network", "Inventory", "Alerts", "Settings"])
        }

        function test_tapping_a_button_selects_its_tab() {
            const layout = makeLayout()
            mouseClick(button(layout, "alerts"))
            compare(layout.selectedTab, "alerts")
            compare(activeTabs(layout), ["alerts"])
            const alerts = shownPage(layout)
            verify(alerts instanceof AlertsTab)
            mouseClick(button(layout, "alerts"))
            compare(activeTabs(layout), ["alerts"])
            verify(shownPage(layout) === alerts, "tapping the selected tab again keeps its view")
        }

        function test_each_tab_gets_its_content_data() {
            return [
                { tag: "dashboard", type: DashboardTab },
                { tag: "network", type: NetworkTab },
                { tag: "inventory", type: InventoryTab },
                { tag: "alerts", type: AlertsTab }
            ]
        }

        function test_each_tab_gets_its_content(data) {
            const layout = makeLayout()
            mouseClick(button(layout, data.tag))
            const page = shownPage(layout)
            verify(page instanceof data.type)
            verify(page.viewModel === layout.viewModel, "the tab reads the window's own model")
        }

        function test_settings_tab_gets_no_model() {
            const layout = makeLayout()
            mouseClick(button(layout, "settings"))
            compare(activeTabs(layout), ["settings"])
            const page = shownPage(layout)
            verify(page)
            verify(!(page instanceof DashboardTab || page instanceof NetworkTab || page instanceof InventoryTab
                     || page instanceof AlertsTab))
            compare(page.viewModel, undefined)
        }

        function test_only_the_selected_tab_exists() {
            const layout = makeLayout({ alerts: [{ alert_type: "t", severity: "low" }] })
            mouseClick(button(layout, "alerts"))
            const alerts = shownPage(layout)
            mouseClick(button(layout, "network"))
            verify(shownPage(layout) instanceof NetworkTab)
            tryVerify(() => findChild(layout, "alertList") === null, 2000, "the alerts tab is gone")
            mouseClick(button(layout, "alerts"))
            verify(shownPage(layout) instanceof AlertsTab)
            compare(findChild(layout, "alertList").count, 1)
        }

        // At the window's default size every card of the dashboard tab is in view, "Recent
        // Alerts" too, with and without an inventory.
        function test_all_cards_are_in_view_at_the_default_size() {
            for (const inventory of [undefined, { apps: [{}], services: [], network_interfaces: [], permissions: [] }]) {
                const layout = makeLayout({ inventory: inventory })
                const page = shownPage(layout)
                for (const name of ["appsCard", "servicesCard", "interfacesCard", "connectionsCard", "alertsCard"]) {
                    const card = findChild(page, name)
                    if (!card.visible)
                        continue
                    const bottom = card.mapToItem(layout, 0, card.height).y
                    verify(bottom <= layout.height, name + " ends at " + bottom + ", below " + layout.height)
                }
                verify(findChild(page, "alertsCard").visible)
            }
        }

        // The settings tab follows the header's refreshes, whatever the two say.
        function test_settings_tab_gets_every_refresh_of_the_header() {
            const layout = makeLayout()
            layout.viewModel.refreshCount = 3
            mouseClick(button(layout, "settings"))
            const page = shownPage(layout)
            compare(page.headerRefreshes, 3)
            layout.viewModel.refreshCount = 4
            compare(page.headerRefreshes, 4)
        }

        function test_header_gets_the_model_status() {
            const layout = makeLayout()
            const header = findChild(layout, "header")
            compare(findChild(findChild(header, "statusBadge"), "badgeValue").text, "OFFLINE")
            layout.viewModel.status = { protection_enabled: true, threat_count: 2, last_alert: "", status: "ok", last_scan: "soon" }
            compare(findChild(findChild(header, "statusBadge"), "badgeValue").text, "OK")
            compare(findChild(findChild(header, "threatsBadge"), "badgeValue").text, "2")
            compare(findChild(header, "lastScanValue").text, "soon")
        }

        function test_header_reaches_the_top_edge_in_white() {
            const layout = makeLayout()
            const band = findChild(layout, "headerBand")
            compare(band.mapToItem(layout, 0, 0).y, 0)
            compare(band.width, layout.width)
            compare(String(band.color), String(theme.white))
            compare(String(findChild(layout, "tabBar").color), String(theme.bandBackground))
        }

        function test_tab_buttons_sit_side_by_side_at_the_leading_edge() {
            const layout = makeLayout()
            let expectedX = 20
            for (const tab of tabIds) {
                const item = button(layout, tab)
                compare(item.mapToItem(layout, 0, 0).x, expectedX, tab)
                expectedX += item.width
            }
            verify(expectedX < layout.width)
        }

        function test_inactive_button_is_shorter_by_the_indicator() {
            const layout = makeLayout()
            const active = button(layout, "dashboard")
            const inactive = button(layout, "network")
            compare(inactive.height, active.height - 7)
            const indicator = findChild(active, "tabIndicator")
            verify(indicator.visible)
            compare(indicator.height, 3)
            compare(indicator.radius, 2)
            compare(String(indicator.color), String(theme.blue))
            verify(!findChild(inactive, "tabIndicator").visible)
            compare(String(findChild(active, "tabTitle").color), String(theme.blue))
            compare(String(findChild(inactive, "tabTitle").color), String(theme.gray))
        }

        function test_window_content_starts_empty_with_its_own_model() {
            const view = createTemporaryObject(viewComponent, root)
            verify(view)
            verify(view.viewModel, "the content makes its own model")
            verify(view.appeared, "polling started when the content was shown")
            compare(findChild(findChild(view, "header"), "badgeValue").text, "OFFLINE")
            const page = shownPage(view)
            verify(page instanceof DashboardTab)
            verify(!findChild(page, "appsCard").visible)
            compare(findChild(findChild(page, "connectionsCard"), "cardValue").text, "0")
            compare(findChild(findChild(page, "alertsCard"), "cardValue").text, "0")
            const other = createTemporaryObject(viewComponent, root)
            verify(other.viewModel !== view.viewModel, "every window has a model of its own")
        }

        function test_window_has_no_title_bar_and_a_lower_size_bound() {
            const window = createTemporaryObject(windowComponent, root)
            verify(window)
            compare(window.title, "Veldcrest Agent")
            verify(window.flags & Qt.FramelessWindowHint, "no title bar of the window system")
            compare(window.minimumWidth, 1000)
            compare(window.minimumHeight, 700)
            compare(window.maximumWidth, 16777215)
            compare(window.maximumHeight, 16777215)
            const content = findChild(window.contentItem, "content")
            verify(!content.appeared, "no polling while the window is hidden")
            window.visible = true
            tryVerify(() => content.appeared, 2000, "polling starts once the window is shown")
            tryVerify(() => window.active || window.visibility !== Window.Hidden, 2000)
            const band = findChild(window.contentItem, "headerBand")
            verify(band)
            compare(band.mapToItem(null, 0, 0).y, 0)
            tryCompare(band, "width", window.width)
            window.visible = false
        }

        function test_header_band_has_the_window_controls() {
            const window = createTemporaryObject(windowComponent, root)
            verify(window)
            window.visible = true
            tryVerify(() => window.visibility !== Window.Hidden, 2000)
            const band = findChild(window.contentItem, "headerBand")
            const controls = findChild(window.contentItem, "windowControls")
            verify(controls && controls.visible)
            const corner = controls.mapToItem(band, controls.width, 0)
            verify(corner.x <= band.width && corner.x > band.width - 20, "in the trailing corner of the band")
            verify(controls.mapToItem(band, 0, controls.height).y <= 20, "within the band's top margin")

            mouseClick(findChild(window.contentItem, "maximizeButton"))
            tryCompare(window, "visibility", Window.Maximized)
            tryCompare(band, "width", window.width)
            wait(50)
            mouseClick(findChild(window.contentItem, "maximizeButton"))
            tryVerify(() => window.visibility !== Window.Maximized, 2000, "a second click restores")
            mouseClick(findChild(window.contentItem, "minimizeButton"))
            tryCompare(window, "visibility", Window.Minimized)
            window.showNormal()
            tryVerify(() => window.visibility !== Window.Minimized, 2000)
            mouseClick(findChild(window.contentItem, "closeButton"))
            tryCompare(window, "visible", false)
        }
    }
}
