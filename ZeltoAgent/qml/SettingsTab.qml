// The Settings tab: one vertically scrolling page of four sections (daemon status and
// control, quick setup, configuration import, configuration locations). Made anew each time
// the tab is selected, so its state starts from the initial values; on appearing it checks
// for the daemon and then reads the configuration file back.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ZeltoAgent 1.0

Item {
    id: settingsTab

    /// The daemon's status and its start and stop.
    readonly property DaemonControl daemon: DaemonControl {}
    /// The view state of the configuration sections and their operations.
    readonly property SettingsController controller: SettingsController {}
    /// Changes with every refresh of the header (the view model's refreshCount): the
    /// daemon's processes are looked at again each time, so that the status line never lags
    /// behind the header. The tab reads nothing else of the polling.
    property int headerRefreshes: 0
    /// True from a save or an import until its outcome has been brought into view and the
    /// user scrolls: the row is revealed again whenever the page's layout moves it.
    property bool revealPending: false

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0.98, 0.98, 0.99, 1.0)
    }

    ScrollView {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: availableWidth
        contentHeight: page.implicitHeight + 40
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: page
            objectName: "settingsPage"
            x: 20
            y: 20
            width: Math.max(0, scroller.availableWidth - 40)
            spacing: 20

            SettingsAgentStatus {
                objectName: "agentStatusSection"
                Layout.fillWidth: true
                daemon: settingsTab.daemon
            }
            SettingsQuickSetup {
                objectName: "quickSetupSection"
                Layout.fillWidth: true
                controller: settingsTab.controller
            }
            SettingsAdvanced {
                id: advancedSection
                objectName: "advancedSection"
                Layout.fillWidth: true
                controller: settingsTab.controller
            }
            SettingsLocations {
                objectName: "locationsSection"
                Layout.fillWidth: true
                rows: settingsTab.controller.configLocations
            }
            Item {
                Layout.fillHeight: true
                implicitHeight: 8
            }
        }
    }

    /// Scrolls the page so that `item` (a part of it) is wholly in view, if it can be.
    function reveal(item) {
        const flick = scroller.contentItem
        if (!item || !item.visible || !flick)
            return
        const top = item.mapToItem(page, 0, 0).y + page.y
        const bottom = top + item.height
        const margin = 20
        const maxY = Math.max(0, flick.contentHeight - flick.height)
        if (bottom + margin > flick.contentY + flick.height)
            flick.contentY = Math.min(maxY, bottom + margin - flick.height)
        if (top - margin < flick.contentY)
            flick.contentY = Math.max(0, top - margin)
    }

    function revealStatusRow() {
        if (revealPending)
            reveal(advancedSection.statusRow)
    }

    // The outcome of a save or an import appears far down the page: bring it into view, and
    // again each time the layout still moves or sizes it (the first outcome makes the row
    // appear, and the page is laid out only after this signal).
    Connections {
        target: settingsTab.controller
        function onStatusChanged() {
            settingsTab.revealPending = true
            Qt.callLater(settingsTab.revealStatusRow)
        }
    }
    Connections {
        target: advancedSection.statusRow
        function onYChanged() { Qt.callLater(settingsTab.revealStatusRow) }
        function onHeightChanged() { Qt.callLater(settingsTab.revealStatusRow) }
        function onVisibleChanged() { Qt.callLater(settingsTab.revealStatusRow) }
    }
    Connections {
        target: advancedSection
        function onYChanged() { Qt.callLater(settingsTab.revealStatusRow) }
    }
    Connections {
        target: scroller.contentItem
        function onContentHeightChanged() { Qt.callLater(settingsTab.revealStatusRow) }
        function onHeightChanged() { Qt.callLater(settingsTab.revealStatusRow) }
        function onMovementStarted() { settingsTab.revealPending = false }
    }
    // A wheel turn or a drag of the scroll bar is the user's scrolling too.
    WheelHandler {
        target: null
        onWheel: settingsTab.revealPending = false
    }
    Connections {
        target: scroller.ScrollBar.vertical
        function onPressedChanged() { settingsTab.revealPending = false }
    }

    // The status line follows the header's refreshes, whatever the two say: a daemon of
    // another user that ended, or one of the user's own that began, shows at the next one.
    onHeaderRefreshesChanged: daemon.checkAgentStatus()

    Component.onCompleted: {
        daemon.checkAgentStatus()
        controller.loadCurrentConfig()
    }
}
