// The four data tabs, each given a stand-in view model with the same properties as the real one.
import QtQuick
import QtTest
import "../../qml"

// The test case itself is never visible, so the views under test are made in this visible item.
Item {
    id: root
    width: 900
    height: 600

    TestCase {
        id: testCase
        name: "DataTabs"
        when: windowShown

        Theme { id: theme }

        Component {
            id: modelComponent
            QtObject {
                property var status
                property var alerts: []
                property var networkConnections: []
                property var inventory
                property string offlineReason: ""
            }
        }
        Component { id: dashboardComponent; DashboardTab { width: 900; height: 600 } }
        Component { id: networkComponent; NetworkTab { width: 900; height: 600 } }
        Component { id: inventoryComponent; InventoryTab { width: 900; height: 600 } }
        Component { id: alertsComponent; AlertsTab { width: 900; height: 600 } }

        function makeModel(values) {
            const model = createTemporaryObject(modelComponent, root, values)
            verify(model)
            return model
        }

        function makeTab(component, values) {
            const tab = createTemporaryObject(component, root, { viewModel: makeModel(values) })
            verify(tab)
            return tab
        }

        function listOf(count, make) {
            const list = []
            for (let i = 0; i < count; ++i)
                list.push(make(i))
            return list
        }

        // Every text drawn inside an item, in tree order.
        function textsIn(item) {
            let found = []
            if (item.text !== undefined && typeof item.text === "string" && item.font !== undefined)
                found.push(item.text)
            for (let i = 0; i < item.children.length; ++i)
                found = found.concat(textsIn(item.children[i]))
            return found
        }

        function inventory(apps, services, interfaces) {
            return { apps: apps, services: services, network_interfaces: interfaces, permissions: ["camera"] }
        }

        function connection(local, localPort, remote, remotePort, state) {
            return { id: "x", connectionProtocol: "tcp", local_address: local, local_port: localPort,
                     remote_address: remote, remote_port: remotePort, state: state, pid: "4321", risk_level: "elevated" }
        }

        function rowAt(list, index, name) {
            list.positionViewAtIndex(index, ListView.Contain)
            const delegate = list.itemAtIndex(index)
            verify(delegate, "row " + index)
            return findChild(delegate, name)
        }

        // Dashboard tab

        function cardValue(tab, name) {
            const card = findChild(tab, name)
            verify(card, name)
            return card.visible ? findChild(card, "cardValue").text : null
        }

        function test_dashboard_without_inventory_shows_two_cards() {
            const tab = makeTab(dashboardComponent, {})
            compare(cardValue(tab, "appsCard"), null)
            compare(cardValue(tab, "servicesCard"), null)
            compare(cardValue(tab, "interfacesCard"), null)
            compare(cardValue(tab, "connectionsCard"), "0")
            compare(cardValue(tab, "alertsCard"), "0")
            compare(findChild(findChild(tab, "connectionsCard"), "cardTitle").text, "Active Network Connections")
            compare(findChild(findChild(tab, "alertsCard"), "cardTitle").text, "Recent Alerts")
        }

        function test_dashboard_counts_every_element() {
            const tab = makeTab(dashboardComponent, {
                inventory: inventory([], [{}, {}], [{}]),
                networkConnections: listOf(1234, i => connection("a", "1", "b", "2", "LISTEN")),
                alerts: listOf(150, i => ({ alert_type: "t", severity: "low" }))
            })
            compare(cardValue(tab, "appsCard"), "0")
            compare(cardValue(tab, "servicesCard"), "2")
            compare(cardValue(tab, "interfacesCard"), "1")
            compare(cardValue(tab, "connectionsCard"), "1234")
            compare(cardValue(tab, "alertsCard"), "150")
        }

        // Three cards to a row, all of one width, sharing the tab's width inside its padding:
        // the inventory's three, then connections and alerts.
        function test_dashboard_cards_share_one_width_three_to_a_row() {
            const tab = makeTab(dashboardComponent, { inventory: inventory([{ name: "A" }], [], []) })
            const names = ["appsCard", "servicesCard", "interfacesCard", "connectionsCard", "alertsCard"]
            const width = findChild(tab, names[0]).width
            compare(width, (900 - 40 - 40) / 3)
            for (const name of names)
                compare(findChild(tab, name).width, width, name)
            const top = names.map(name => findChild(tab, name).mapToItem(tab, 0, 0))
            compare([top[1].y, top[2].y], [top[0].y, top[0].y])
            verify(top[3].y > top[0].y, "connections start the second row")
            compare(top[4].y, top[3].y)
            compare([top[0].x, top[1].x, top[2].x], [20, 20 + width + 20, 20 + 2 * (width + 20)])
        }

        function test_dashboard_without_inventory_puts_both_cards_in_the_first_row() {
            const tab = makeTab(dashboardComponent, {})
            const connections = findChild(tab, "connectionsCard").mapToItem(tab, 0, 0)
            const alerts = findChild(tab, "alertsCard").mapToItem(tab, 0, 0)
            compare([connections.x, connections.y], [20, 20])
            compare(alerts.y, 20)
        }

        function test_dashboard_scrolls_when_the_cards_do_not_fit() {
            const tab = makeTab(dashboardComponent, { inventory: inventory([], [], []) })
            tab.height = 150
            tryVerify(() => tab.contentHeight > tab.height, 2000, "the column is taller than the tab")
            const flickable = tab.contentItem
            flickable.contentY = flickable.contentHeight - flickable.height
            verify(flickable.contentY > 0, "the column scrolls")
        }

        function test_dashboard_follows_the_model() {
            const tab = makeTab(dashboardComponent, {})
            tab.viewModel.inventory = inventory([{ name: "A" }, { name: "B" }], [], [])
            compare(cardValue(tab, "appsCard"), "2")
            tab.viewModel.inventory = undefined
            compare(cardValue(tab, "appsCard"), null)
        }

        // Network tab

        function test_network_empty_state() {
            const tab = makeTab(networkComponent, {})
            const empty = findChild(tab, "emptyState")
            verify(empty.visible)
            compare(String(empty.color), String(theme.bandBackground))
            compare(findChild(empty, "emptySymbol").name, "network")
            compare(String(findChild(empty, "emptySymbol").color), String(theme.gray))
            compare(findChild(empty, "emptyMessage").text, "No network connections detected")
            verify(!findChild(tab, "connectionList").visible)
        }

        function test_network_rows_data() {
            return [
                { tag: "ipv4", c: connection("127.0.0.1", "7823", "10.0.0.5", "443", "ESTABLISHED"),
                  local: "127.0.0.1:7823", remote: "\u2192 10.0.0.5:443", state: "ESTABLISHED" },
                { tag: "ipv6 without brackets", c: connection("::1", "53", "fe80::1", "5353", "LISTEN"),
                  local: "::1:53", remote: "\u2192 fe80::1:5353", state: "LISTEN" },
                { tag: "empty remote", c: connection("0.0.0.0", "68", "", "", "UDP"),
                  local: "0.0.0.0:68", remote: "\u2192 :", state: "UDP" },
                { tag: "markup", c: connection("<b>a</b>", "%1", "*x*", "_y_", "<i>odd</i>"),
                  local: "<b>a</b>:%1", remote: "\u2192 *x*:_y_", state: "<i>odd</i>" }
            ]
        }

        function test_network_rows(data) {
            const tab = makeTab(networkComponent, { networkConnections: [data.c] })
            verify(!findChild(tab, "emptyState").visible)
            const list = findChild(tab, "connectionList")
            compare(list.count, 1)
            const row = rowAt(list, 0, "connectionRow")
            for (const [name, expected] of [["localEndpoint", data.local], ["remoteEndpoint", data.remote],
                                            ["connectionState", data.state]]) {
                const text = findChild(row, name)
                compare(text.text, expected, name)
                compare(text.textFormat, Text.PlainText, name)
            }
            compare(String(findChild(row, "connectionState").color), String(theme.blue))
            const texts = textsIn(row)
            for (const hidden of ["tcp", "4321", "elevated"])
                verify(texts.every(t => t.indexOf(hidden) < 0), hidden + " is not shown")
        }

        function test_network_lists_every_connection_in_order() {
            const tab = makeTab(networkComponent, {
                networkConnections: listOf(300, i => connection("10.0.0." + i, String(i), "", "", "LISTEN"))
            })
            const list = findChild(tab, "connectionList")
            compare(list.count, 300)
            compare(findChild(rowAt(list, 0, "connectionRow"), "localEndpoint").text, "10.0.0.0:0")
            compare(findChild(rowAt(list, 299, "connectionRow"), "localEndpoint").text, "10.0.0.299:299")
            tab.viewModel.networkConnections = []
            verify(findChild(tab, "emptyState").visible)
            verify(!list.visible)
        }

        // A poll that brings more or fewer connections keeps the list where the user scrolled
        // it, and the rows show the new connections.
        function test_network_list_keeps_its_position_when_the_count_changes() {
            const many = function(count, tag) {
                return listOf(count, i => connection("10.0." + tag + "." + i, String(i), "", "", "LISTEN"))
            }
            const tab = makeTab(networkComponent, { networkConnections: many(300, 1) })
            const list = findChild(tab, "connectionList")
            list.positionViewAtIndex(150, ListView.Beginning)
            const index = list.indexAt(10, list.contentY + 10)
            verify(index > 100, "scrolled down to row " + index)
            const kept = list.contentY
            for (const count of [310, 280, 300]) {
                tab.viewModel.networkConnections = many(count, count % 250)
                compare(list.count, count)
                wait(50)
                compare(list.contentY, kept, "the position after a poll with " + count + " connections")
                compare(list.indexAt(10, list.contentY + 10), index)
                compare(findChild(list.itemAtIndex(index), "localEndpoint").text,
                        "10.0." + (count % 250) + "." + index + ":" + index, "the row shows the new connection")
            }
        }

        // Inventory tab

        function test_long_application_name_is_cut_with_an_ellipsis() {
            const longName = "An Application Whose Name Is Far Too Long For The Window ".repeat(6)
            const tab = makeTab(inventoryComponent, { inventory: inventory([{ name: longName, version: "1" }], [], []) })
            const name = rowAt(findChild(tab, "appList"), 0, "appName")
            compare(name.text, longName)
            tryVerify(function() { return name.width > 0 && name.width <= tab.width })
            verify(name.truncated, "cut short")
            compare(name.elide, Text.ElideRight)
            compare(name.lineCount, 1)
        }

        function test_inventory_absent_says_why_data() {
            return [
                { tag: "no agent", values: {},
                  message: "No inventory to show. The agent is not running or cannot be reached." },
                { tag: "reason of the header", values: { offlineReason: "The agent is not answering" },
                  message: "No inventory to show. The agent is not answering." },
                { tag: "agent without inventory yet", values: { status: { status: "ok" } },
                  message: "No inventory to show. The agent is running but has not written an inventory yet." }
            ]
        }

        function test_inventory_absent_says_why(data) {
            const tab = makeTab(inventoryComponent, data.values)
            verify(!findChild(tab, "loadingText").visible)
            verify(!findChild(tab, "appList").visible)
            compare(findChild(tab, "appList").count, 0)
            const empty = findChild(tab, "inventoryEmpty")
            verify(empty.visible)
            compare(findChild(empty, "emptyMessage").text, data.message)
            tab.viewModel.inventory = inventory([{ name: "A" }], [], [])
            verify(!empty.visible, "gone once there is an inventory")
        }

        function test_inventory_without_apps_is_loading() {
            const tab = makeTab(inventoryComponent, { inventory: inventory([], [{ label: "x" }], [{ name: "en0" }]) })
            const loading = findChild(tab, "loadingText")
            verify(loading.visible)
            compare(loading.text, "Loading applications...")
            compare(String(loading.color), String(theme.gray))
            verify(!findChild(tab, "appList").visible)
        }

        function test_inventory_shows_at_most_fifty_apps_data() {
            return [{ tag: "50", apps: 50, rows: 50 }, { tag: "51", apps: 51, rows: 50 }, { tag: "120", apps: 120, rows: 50 },
                    { tag: "3", apps: 3, rows: 3 }]
        }

        function test_inventory_shows_at_most_fifty_apps(data) {
            const tab = makeTab(inventoryComponent, { inventory: inventory(listOf(data.apps, i => ({ name: "App " + i })), [], []) })
            const list = findChild(tab, "appList")
            verify(list.visible)
            compare(list.count, data.rows)
            compare(rowAt(list, data.rows - 1, "appName").text, "App " + (data.rows - 1))
        }

        function test_inventory_row_data() {
            return [
                { tag: "version", app: { name: "Safari", version: "1.2.3" }, version: "v1.2.3" },
                { tag: "no version", app: { name: "Notes" }, version: null },
                { tag: "empty version", app: { name: "Tool", version: "" }, version: "v" },
                { tag: "version with v", app: { name: "Tool", version: "v2" }, version: "vv2" },
                { tag: "markup", app: { name: "<b>Bold</b> %s", version: "*1*" }, version: "v*1*" }
            ]
        }

        function test_inventory_row(data) {
            const app = data.app
            app.publisher = "Example Publisher"
            app.path = "/Applications/Example.app"
            const tab = makeTab(inventoryComponent, { inventory: inventory([app], [], []) })
            const list = findChild(tab, "appList")
            const name = rowAt(list, 0, "appName")
            compare(name.text, app.name)
            compare(name.textFormat, Text.PlainText)
            const version = rowAt(list, 0, "appVersion")
            compare(version.visible, data.version !== null)
            if (data.version !== null) {
                compare(version.text, data.version)
                compare(version.textFormat, Text.PlainText)
            }
            const texts = textsIn(list.itemAtIndex(0))
            verify(texts.every(t => t.indexOf("Example") < 0), "publisher and path are not shown")
        }

        // Alerts tab

        function test_alerts_empty_state() {
            const tab = makeTab(alertsComponent, {})
            const empty = findChild(tab, "emptyState")
            verify(empty.visible)
            compare(String(empty.color), String(theme.bandBackground))
            compare(findChild(empty, "emptySymbol").name, "checkmark.circle")
            compare(String(findChild(empty, "emptySymbol").color), String(theme.green))
            compare(findChild(empty, "emptyMessage").text, "No threats detected")
            verify(!findChild(tab, "alertList").visible)
        }

        function test_alerts_show_at_most_one_hundred_data() {
            return [{ tag: "100", alerts: 100, rows: 100 }, { tag: "101", alerts: 101, rows: 100 },
                    { tag: "250", alerts: 250, rows: 100 }, { tag: "1", alerts: 1, rows: 1 }]
        }

        function test_alerts_show_at_most_one_hundred(data) {
            const tab = makeTab(alertsComponent, { alerts: listOf(data.alerts, i => ({ alert_type: "Alert " + i, severity: "low" })) })
            const list = findChild(tab, "alertList")
            verify(list.visible)
            compare(list.count, data.rows)
            compare(findChild(rowAt(list, 0, "alertRow"), "alertType").text, "Alert 0")
            compare(findChild(rowAt(list, data.rows - 1, "alertRow"), "alertType").text, "Alert " + (data.rows - 1))
        }

        function test_alert_severity_data() {
            const triangle = "exclamationmark.triangle.fill", filled = "exclamationmark.circle.fill"
            const outlined = "exclamationmark.circle", info = "info.circle"
            return [
                { tag: "CRITICAL", severity: "CRITICAL", symbol: triangle, color: theme.red },
                { tag: "Critical", severity: "Critical", symbol: triangle, color: theme.red },
                { tag: "critical", severity: "critical", symbol: triangle, color: theme.red },
                { tag: "High", severity: "High", symbol: filled, color: theme.orange },
                { tag: "MEDIUM", severity: "MEDIUM", symbol: outlined, color: theme.yellow },
                { tag: "leading blank", severity: " high", symbol: info, color: theme.blue },
                { tag: "low", severity: "low", symbol: info, color: theme.blue },
                { tag: "info", severity: "info", symbol: info, color: theme.blue },
                { tag: "warning", severity: "warning", symbol: info, color: theme.blue },
                { tag: "empty", severity: "", symbol: info, color: theme.blue }
            ]
        }

        function test_alert_severity(data) {
            const tab = makeTab(alertsComponent, { alerts: [{ alert_type: "t", severity: data.severity }] })
            const symbol = findChild(rowAt(findChild(tab, "alertList"), 0, "alertRow"), "severitySymbol")
            compare(symbol.name, data.symbol)
            verify(symbol.text.length > 0, "the symbol has a glyph")
            compare(symbol.font.pixelSize, theme.defaultFontSize, "the symbol is drawn at the default size")
            compare(String(symbol.color), String(data.color))
        }

        function test_alert_row_texts_data() {
            return [
                { tag: "no description", alert: { alert_type: "Malware", severity: "high" }, description: null },
                { tag: "empty description", alert: { alert_type: "Malware", severity: "high", description: "" }, description: "" },
                { tag: "formatting marks", alert: { alert_type: "**a** _b_ %1 \\n <b>c</b>", severity: "low",
                                                    description: "100% <i>sure</i> \\t *x*" },
                  description: "100% <i>sure</i> \\t *x*" }
            ]
        }

        function test_alert_row_texts(data) {
            const alert = data.alert
            alert.title = "Hidden title"
            alert.file_path = "/tmp/hidden-path"
            alert.timestamp = "2024-01-01T00:00:00Z"
            const tab = makeTab(alertsComponent, { alerts: [alert] })
            const row = rowAt(findChild(tab, "alertList"), 0, "alertRow")
            const type = findChild(row, "alertType")
            compare(type.text, alert.alert_type)
            compare(type.textFormat, Text.PlainText)
            const description = findChild(row, "alertDescription")
            compare(description.visible, data.description !== null)
            if (data.description !== null) {
                compare(description.text, data.description)
                verify(description.height > 0, "even an empty description takes a line")
                compare(description.textFormat, Text.PlainText)
                compare(String(description.color), String(theme.gray))
            }
            const texts = textsIn(row)
            for (const hidden of ["Hidden title", "hidden-path", "2024-01-01"])
                verify(texts.every(t => t.indexOf(hidden) < 0), hidden + " is not shown")
        }
    }
}
