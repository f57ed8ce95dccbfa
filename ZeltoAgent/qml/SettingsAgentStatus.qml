// The "Agent Status" section: whether the daemon was found at the last check, why the last
// start gave none, and the buttons that start and stop it.
import QtQuick
import QtQuick.Layouts

SettingsSection {
    id: agentStatus

    /// The daemon control: isAgentRunning, otherUserAgent, startMessage, startAgent(), stopAgent().
    property var daemon

    readonly property bool running: daemon ? daemon.isAgentRunning : false
    /// The user whose daemon runs while this user's own does not; empty otherwise.
    readonly property string otherUser: daemon && daemon.otherUserAgent ? daemon.otherUserAgent : ""
    readonly property color stateColor: running ? theme.green : (otherUser !== "" ? theme.orange : theme.red)

    title: "Agent Status"
    symbol: "antenna.radiowaves.left.and.right"
    boxSpacing: 8

    RowLayout {
        spacing: agentStatus.theme.defaultSpacing

        Rectangle {
            objectName: "agentStatusDot"
            implicitWidth: 10
            implicitHeight: 10
            radius: 5
            antialiasing: true
            color: agentStatus.stateColor
        }
        Text {
            objectName: "agentStatusText"
            text: agentStatus.running ? "Agent is running"
                : agentStatus.otherUser !== "" ? "Agent is running as another user (" + agentStatus.otherUser + ")"
                : "Agent is not running"
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: agentStatus.stateColor
        }
    }

    // Why the last start gave no running daemon (its last line of output, or the failure).
    Text {
        objectName: "agentStartMessage"
        Layout.fillWidth: true
        visible: text !== ""
        text: agentStatus.daemon ? agentStatus.daemon.startMessage : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: agentStatus.theme.red
    }

    RowLayout {
        id: buttonRow
        Layout.fillWidth: true
        spacing: 8

        // Both labels stretch without limit, so they share the row equally.
        readonly property real labelWidth: Math.max(startButton.implicitWidth, stopButton.implicitWidth)

        SettingsActionButton {
            id: startButton
            objectName: "startAgentButton"
            Layout.fillWidth: true
            Layout.preferredWidth: buttonRow.labelWidth
            symbol: "play.fill"
            text: "Start Agent"
            fill: agentStatus.theme.green
            inset: 8
            onClicked: agentStatus.daemon.startAgent()
        }
        SettingsActionButton {
            id: stopButton
            objectName: "stopAgentButton"
            Layout.fillWidth: true
            Layout.preferredWidth: buttonRow.labelWidth
            symbol: "stop.fill"
            text: "Stop Agent"
            fill: agentStatus.theme.red
            inset: 8
            onClicked: agentStatus.daemon.stopAgent()
        }
    }
}
