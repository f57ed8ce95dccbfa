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

    // The outcome of a save or an import appears far down the page: bring it into view once
    // the page has laid it out.
    Connections {
        target: settingsTab.controller
        function onStatusChanged() {
            Qt.callLater(settingsTab.reveal, advancedSection.statusRow)
        }
    }

    Component.onCompleted: {
        daemon.checkAgentStatus()
        controller.loadCurrentConfig()
    }
}
