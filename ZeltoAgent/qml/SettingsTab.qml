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

    Component.onCompleted: {
        daemon.checkAgentStatus()
        controller.loadCurrentConfig()
    }
}
