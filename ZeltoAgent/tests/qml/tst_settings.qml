// The settings tab's views: the page's sections, the daemon status line and buttons, the
// quick setup fields and button, the import rows and the location rows. Sections get
// stand-in objects with the properties and operations of the real ones, so that no test
// starts or stops processes or writes files.
import QtQuick
import QtQuick.Controls
import QtTest
import ZeltoAgent 1.0
import "../../qml"

Item {
    id: root
    width: 800
    height: 900

    // Holds a section that must fit a narrow space.
    Item {
        id: narrow
        width: 220
        height: 400
    }

    TestCase {
        id: testCase
        name: "SettingsTab"
        when: windowShown

        Theme { id: theme }

        Component {
            id: daemonComponent
            QtObject {
                property bool isAgentRunning: false
                property string otherUserAgent: ""
                property string startMessage: ""
                property bool runsOnDefaults: false
                property string configProblem: ""
                property bool forceStop: false
                property int starts: 0
                property int stops: 0
                function startAgent() { starts += 1 }
                function stopAgent() { stops += 1 }
            }
        }
        Component {
            id: controllerComponent
            QtObject {
                property string configPath: ""
                property string configFileName: ""
                property string statusMessage: ""
                property bool showSuccess: false
                property string apiKeyInput: ""
                property string serverUrl: "https://edr.example"
                property string defaultServerUrl: "https://edr.example"
                property int saves: 0
                property var chosen: []
                function saveApiKey() { saves += 1 }
                function acceptChosenFile(url) { chosen.push(url) }
            }
        }
        Component { id: agentStatusComponent; SettingsAgentStatus { width: 500 } }
        Component { id: quickSetupComponent; SettingsQuickSetup { width: 500 } }
        Component { id: advancedComponent; SettingsAdvanced { width: 500 } }
        Component { id: locationsComponent; SettingsLocations { } }
        Component { id: tabComponent; SettingsTab { width: 800; height: 900 } }
        Component { id: realControllerComponent; SettingsController { } }

        function make(component, properties) {
            const item = createTemporaryObject(component, root, properties)
            verify(item)
            return item
        }

        function child(parent, name) {
            const found = findChild(parent, name)
            verify(found, "no child named " + name)
            return found
        }

        function sameColor(actual, expected, message) {
            verify(Qt.colorEqual(actual, expected), message + ": " + actual + " is not " + expected)
        }

        function test_page_holds_the_four_sections_in_order() {
            const tab = make(tabComponent, {})
            const names = ["agentStatusSection", "quickSetupSection", "advancedSection", "locationsSection"]
            const titles = ["Agent Status", "Quick Setup", "Advanced Configuration", "Config File Locations"]
            let previousBottom = -1
            for (let i = 0; i < names.length; ++i) {
                const section = child(tab, names[i])
                verify(section.visible)
                compare(child(section, "sectionTitle").text, titles[i])
                verify(section.y > previousBottom, names[i] + " comes below the one before")
                previousBottom = section.y + section.height
                compare(section.x, 0)
            }
            // The first three boxes hold stretching buttons and span the page; the last one is
            // only as wide as its widest row.
            const page = child(tab, "settingsPage")
            for (let i = 0; i < 3; ++i)
                tryCompare(child(child(tab, names[i]), "sectionBox"), "width", page.width)
            // Its widest row is the folder above the test program, whose length depends on where
            // the tree lies: the box follows that row, up to the page's width.
            const locationsBox = child(child(tab, names[3]), "sectionBox")
            const rows = findAllItems(child(tab, names[3]), "locationRow")
            compare(rows.length, 4)
            tryVerify(function() {
                const widest = Math.max.apply(null, rows.map(function(r) { return r.implicitWidth }))
                return locationsBox.width > 0 && Math.abs(locationsBox.width - Math.min(page.width, widest + 24)) < 1
            })
            compare(child(tab, "settingsPage").x, 20)
            compare(child(tab, "settingsPage").spacing, 20)
            // A fresh tab starts from the initial values, whatever was shown before.
            compare(child(tab, "selectionRow").visible, false)
            compare(child(tab, "statusRow").visible, false)
        }

        function test_a_new_tab_forgets_the_last_outcome() {
            const first = make(tabComponent, {})
            // A file that does not exist: the import fails without writing anything.
            first.controller.acceptChosenFile("file:///nonexistent-dir/settings.txt")
            verify(!child(first, "selectionRow").visible, "a refused file is not shown as selected")
            verify(child(first, "statusRow").visible)
            verify(child(first, "statusText").text.indexOf("❌ Error: ") === 0)
            first.destroy()

            const again = make(tabComponent, {})
            verify(!child(again, "selectionRow").visible)
            verify(!child(again, "statusRow").visible)
        }

        function test_status_line_follows_the_last_check() {
            const daemon = make(daemonComponent, {})
            const section = make(agentStatusComponent, { daemon: daemon })
            const text = child(section, "agentStatusText")
            compare(text.text, "Agent is not running")
            sameColor(text.color, theme.red, "text")
            sameColor(child(section, "agentStatusDot").color, theme.red, "dot")
            compare(child(section, "agentStatusDot").width, 10)

            daemon.isAgentRunning = true
            compare(text.text, "Agent is running")
            sameColor(text.color, theme.green, "text")
            sameColor(child(section, "agentStatusDot").color, theme.green, "dot")
        }

        // A daemon on its built-in configuration is told in red, with the files it skipped.
        function test_daemon_on_its_built_in_configuration_is_told_in_red() {
            const daemon = make(daemonComponent, { isAgentRunning: true, runsOnDefaults: true,
                                                   configProblem: "Skipped config file config.toml: missing field `tunnel`" })
            const section = make(agentStatusComponent, { daemon: daemon })
            const text = child(section, "agentStatusText")
            compare(text.text, "Agent is running on its built-in configuration")
            sameColor(text.color, theme.red, "text")
            sameColor(child(section, "agentStatusDot").color, theme.red, "dot")
            const problem = child(section, "agentConfigProblem")
            verify(problem.visible)
            compare(problem.text, "Skipped config file config.toml: missing field `tunnel`")
            compare(problem.textFormat, Text.PlainText)
            sameColor(problem.color, theme.red, "reason")
            daemon.runsOnDefaults = false
            compare(text.text, "Agent is running")
            verify(!problem.visible)
        }

        // The messages lie under the buttons: their coming and going moves no button.
        function test_messages_do_not_move_the_buttons() {
            const daemon = make(daemonComponent, {})
            const section = make(agentStatusComponent, { daemon: daemon })
            const start = child(section, "startAgentButton")
            const stop = child(section, "stopAgentButton")
            const before = [start.mapToItem(section, 0, 0), stop.mapToItem(section, 0, 0)]
            daemon.startMessage = "The agent did not stop within 5 seconds. A long line that wraps: " + "x ".repeat(200)
            daemon.isAgentRunning = true
            daemon.runsOnDefaults = true
            daemon.configProblem = "Skipped config file config.toml: missing field `tunnel`"
            const message = child(section, "agentStartMessage")
            tryVerify(() => message.mapToItem(section, 0, 0).y > before[0].y + start.height, 2000,
                      "the message lies under the buttons")
            const after = [start.mapToItem(section, 0, 0), stop.mapToItem(section, 0, 0)]
            compare([after[0].x, after[0].y, after[1].x, after[1].y], [before[0].x, before[0].y, before[1].x, before[1].y])
        }

        function test_stop_button_says_kill_once_a_stop_did_not_end_the_daemon() {
            const daemon = make(daemonComponent, { isAgentRunning: true })
            const section = make(agentStatusComponent, { daemon: daemon })
            const stop = child(section, "stopAgentButton")
            compare(stop.text, "Stop Agent")
            daemon.forceStop = true
            compare(stop.text, "Kill Agent")
            mouseClick(stop)
            compare(daemon.stops, 1)
        }

        function test_start_message_says_why_no_daemon_runs() {
            const daemon = make(daemonComponent, {})
            const section = make(agentStatusComponent, { daemon: daemon })
            const message = child(section, "agentStartMessage")
            verify(!message.visible)
            daemon.startMessage = "The agent ended at once: Fatal error: <b>failed</b> to create initial log file"
            verify(message.visible)
            compare(message.text, daemon.startMessage)
            compare(message.textFormat, Text.PlainText)
            sameColor(message.color, theme.red, "message")
            daemon.startMessage = ""
            verify(!message.visible)
        }

        // The outcome row lies far down the page: at the height a 1000 by 700 window leaves the
        // tab, it is scrolled into view once it appears.
        function test_outcome_of_a_save_or_import_is_scrolled_into_view() {
            const tab = createTemporaryObject(tabComponent, root, { width: 1000, height: 560 })
            verify(tab)
            const scroller = child(tab, "settingsScroller")
            const flick = scroller.contentItem
            tryVerify(function() { return flick.contentHeight > flick.height })
            compare(flick.contentY, 0)
            tab.controller.acceptChosenFile("file:///nonexistent-dir/settings.txt")
            const status = child(tab, "statusRow")
            verify(status.visible)
            tryVerify(function() {
                const top = status.mapToItem(scroller, 0, 0).y
                return top >= 0 && top + status.height <= scroller.height
            }, 2000, "the status row is wholly in view")
        }

        function test_start_and_stop_buttons_are_always_enabled() {
            const daemon = make(daemonComponent, {})
            const section = make(agentStatusComponent, { daemon: daemon })
            const start = child(section, "startAgentButton")
            const stop = child(section, "stopAgentButton")
            for (const running of [false, true]) {
                daemon.isAgentRunning = running
                verify(start.enabled && stop.enabled)
            }
            compare(start.text, "Start Agent")
            compare(stop.text, "Stop Agent")
            sameColor(start.fill, theme.green, "start")
            sameColor(stop.fill, theme.red, "stop")
            verify(Math.abs(start.width - stop.width) <= 1, "the two buttons share the row")
            mouseClick(start)
            mouseClick(stop)
            mouseClick(stop)
            compare(daemon.starts, 1)
            compare(daemon.stops, 2)
        }

        function test_save_button_needs_a_key() {
            const controller = make(controllerComponent, {})
            const section = make(quickSetupComponent, { controller: controller })
            const save = child(section, "saveButton")
            verify(!save.enabled)
            sameColor(save.fill, theme.gray, "empty key")
            mouseClick(save)
            compare(controller.saves, 0)

            controller.apiKeyInput = " "
            verify(save.enabled, "a key of blanks counts as typed")
            sameColor(save.fill, theme.blue, "typed key")
            mouseClick(save)
            compare(controller.saves, 1)
            compare(save.text, "Save & Connect")
        }

        function test_fields_show_and_edit_the_state() {
            const controller = make(controllerComponent, { apiKeyInput: "loaded-key" })
            const section = make(quickSetupComponent, { controller: controller })
            const server = child(section, "serverUrlField")
            const key = child(section, "apiKeyField")
            compare(server.text, "https://edr.example")
            compare(server.placeholderText, "https://edr.example")
            compare(key.placeholderText, "Paste your API key here")
            compare(key.echoMode, TextInput.Password)
            compare(key.text, "loaded-key")
            verify(key.displayText !== "loaded-key", "the key is masked")

            key.forceActiveFocus()
            key.selectAll()
            keyClick(Qt.Key_Z)
            compare(controller.apiKeyInput, "z")

            server.forceActiveFocus()
            server.cursorPosition = server.text.length
            keyClick(Qt.Key_Slash)
            compare(controller.serverUrl, "https://edr.example/")
            compare(child(section, "apiKeySource").text, "Get your API key from: https://edr.example//agent/start")

            controller.serverUrl = "<b>x</b>"
            compare(server.text, "<b>x</b>", "a value read back shows in the field")
            compare(child(section, "apiKeySource").text, "Get your API key from: <b>x</b>/agent/start")
            compare(child(section, "apiKeySource").textFormat, Text.PlainText)
        }

        function test_real_state_is_bound_both_ways() {
            const controller = make(realControllerComponent, {})
            const section = make(quickSetupComponent, { controller: controller })
            const key = child(section, "apiKeyField")
            const save = child(section, "saveButton")
            compare(child(section, "serverUrlField").text, controller.defaultServerUrl)
            verify(!save.enabled)
            key.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(controller.apiKeyInput, "a")
            verify(save.enabled)
        }

        function test_import_rows_appear_with_a_choice_and_an_outcome() {
            const controller = make(controllerComponent, {})
            const section = make(advancedComponent, { controller: controller })
            const selection = child(section, "selectionRow")
            const status = child(section, "statusRow")
            verify(!selection.visible && !status.visible)
            compare(child(section, "importButton").text, "Browse and Import Config")
            verify(child(section, "importButton").enabled)

            controller.configPath = "/home/u/settings.txt"
            controller.configFileName = "settings.txt"
            verify(selection.visible)
            compare(child(section, "selectionText").text, "Selected: settings.txt")
            sameColor(child(section, "selectionText").color, theme.green, "selection")
            sameColor(selection.color, Qt.rgba(0.9, 1.0, 0.9, 1.0), "selection background")

            controller.statusMessage = "✅ Config imported successfully! Close and reopen the agent to apply changes."
            controller.showSuccess = true
            verify(status.visible)
            compare(child(section, "statusText").text, controller.statusMessage)
            sameColor(child(section, "statusText").color, theme.green, "success text")
            sameColor(status.color, Qt.rgba(0.9, 1.0, 0.9, 1.0), "success background")
            compare(child(section, "statusSymbol").name, "checkmark.circle")
            verify(!child(section, "statusSymbol").visible, "the message carries its own mark")

            controller.statusMessage = "❌ Error: <i>Not a directory</i>"
            controller.showSuccess = false
            compare(child(section, "statusText").text, "❌ Error: <i>Not a directory</i>")
            compare(child(section, "statusText").textFormat, Text.PlainText)
            sameColor(child(section, "statusText").color, theme.red, "failure text")
            sameColor(status.color, Qt.rgba(1.0, 0.9, 0.9, 1.0), "failure background")
            compare(child(section, "statusSymbol").name, "exclamationmark.circle")
        }

        function test_open_panel_is_set_up_for_one_configuration_file() {
            const controller = make(controllerComponent, {})
            const section = make(advancedComponent, { controller: controller })
            const picker = child(section, "configPicker")
            compare(picker.title, "Select config.toml file")
            compare(picker.acceptLabel, "Import")
            compare(picker.modality, Qt.NonModal)
            verify(picker.nameFilters[0].indexOf("*.toml") >= 0 && picker.nameFilters[0].indexOf("*.txt") >= 0)
            // The button opens the panel and returns at once; dismissing it changes nothing.
            mouseClick(child(section, "importButton"))
            tryVerify(function() { return picker.visible })
            picker.reject()
            tryVerify(function() { return !picker.visible })
            compare(controller.chosen.length, 0)
            verify(!child(section, "selectionRow").visible && !child(section, "statusRow").visible)
            // Confirming hands the chosen file to the state.
            picker.accepted()
            compare(controller.chosen.length, 1)
        }

        function test_location_rows_show_the_paths_as_written() {
            const rows = make(realControllerComponent, {}).configLocations
            const section = make(locationsComponent, { rows: rows })
            const paths = findAllTexts(section, "locationPath")
            const descriptions = findAllTexts(section, "locationDescription")
            // The files the daemon reads, in its order, with the user's file last.
            compare(paths.length, 4)
            compare(paths[0], "/etc/zelto/config.toml")
            compare(paths[1], "/usr/local/etc/zelto/config.toml")
            verify(/^\/.+\/config\.toml$/.test(paths[2]), paths[2])
            compare(paths[3], "~/.config/veldcrest/config.toml")
            compare(descriptions.length, 4)
            verify(descriptions[3].indexOf("Recommended - User configuration") === 0, descriptions[3])
        }

        function test_long_path_stays_on_one_line_and_description_wraps() {
            const longPath = "/a/very/long/path/that/cannot/fit/into/the/narrow/box/at/all/config.toml"
            const section = createTemporaryObject(locationsComponent, narrow, {
                rows: [{ path: longPath, description: "A description long enough to need more than one line here" }]
            })
            verify(section)
            verify(child(section, "sectionBox").width <= 220, "the box keeps within the space")
            const path = child(section, "locationPath")
            const description = child(section, "locationDescription")
            tryVerify(function() { return path.width > 0 })
            compare(path.text, longPath)
            verify(path.truncated, "the path is cut short")
            compare(path.lineCount, 1)
            verify(description.lineCount > 1, "the description wraps")
        }

        function findAllItems(parent, name) {
            const found = []
            const visit = function(item) {
                if (item.objectName === name) found.push(item)
                for (let i = 0; i < item.children.length; ++i) visit(item.children[i])
            }
            visit(parent)
            return found
        }

        // The first outcome of the page (here a failed import, which writes nothing) is
        // scrolled into view once the page has laid out its new row, also in a short window.
        function test_first_outcome_is_scrolled_into_view() {
            const tab = createTemporaryObject(tabComponent, root, { height: 420 })
            verify(tab)
            const flick = child(tab, "settingsScroller").contentItem
            const row = child(tab, "statusRow")
            verify(!row.visible)
            compare(flick.contentY, 0)
            tab.controller.acceptChosenFile("file:///nonexistent-dir/first.toml")
            const inView = function() {
                const top = row.mapToItem(flick, 0, 0).y
                return row.visible && row.height > 0 && top >= 0 && top + row.height <= flick.height
            }
            tryVerify(inView, 3000, "the status row is in view after the first outcome")
            wait(100)
            verify(inView(), "and stays in view once the layout has settled")
            flick.contentY = 0
            tab.controller.acceptChosenFile("file:///nonexistent-dir/second.toml")
            tryVerify(inView, 3000, "and again after a later one")
        }

        function test_status_symbol_only_without_a_mark_in_the_message() {
            const controller = make(controllerComponent, {})
            const section = make(advancedComponent, { controller: controller })
            controller.statusMessage = "✅ Config saved to /x. It applies later."
            controller.showSuccess = true
            verify(!child(section, "statusSymbol").visible, "one check mark, the message's own")
            controller.statusMessage = "❌ Error: Not a directory"
            controller.showSuccess = false
            verify(!child(section, "statusSymbol").visible)
            controller.statusMessage = "Saved"
            controller.showSuccess = true
            verify(child(section, "statusSymbol").visible)
        }

        function test_open_panel_starts_in_the_home_folder() {
            const controller = make(realControllerComponent, {})
            const section = make(advancedComponent, { controller: controller })
            const picker = child(section, "configPicker")
            compare(String(picker.currentFolder), String(controller.homeFolder))
            verify(String(controller.homeFolder).indexOf("file:///") === 0)
            verify(String(controller.homeFolder) !== "file:///")
            // Opened, it lists hidden folders such as ~/.config too.
            mouseClick(child(section, "importButton"))
            tryVerify(function() { return picker.visible })
            tryVerify(function() { return section.hiddenFoldersShown }, 3000, "hidden folders are listed")
            picker.reject()
            tryVerify(function() { return !picker.visible })
        }

        function test_other_users_agent_is_named() {
            const daemon = make(daemonComponent, {})
            const section = make(agentStatusComponent, { daemon: daemon })
            compare(child(section, "agentStatusText").text, "Agent is not running")
            daemon.otherUserAgent = "bob"
            compare(child(section, "agentStatusText").text, "Agent is running as another user (bob)")
            sameColor(child(section, "agentStatusText").color, theme.orange, "another user's agent")
            daemon.isAgentRunning = true
            compare(child(section, "agentStatusText").text, "Agent is running")
        }

        function findAllTexts(parent, name) {
            const found = []
            const visit = function(item) {
                if (item.objectName === name) found.push(item.text)
                for (let i = 0; i < item.children.length; ++i) visit(item.children[i])
            }
            visit(parent)
            return found
        }
    }
}
