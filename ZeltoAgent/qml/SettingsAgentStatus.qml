// The "Agent Status" section: whether the daemon was found at the last check (and whether it
// runs on its built-in configuration), the buttons that start and stop it, and under them why
// the last start gave no daemon or the last stop did not end it. The messages lie under the
// buttons, so that their coming and going never moves a button.
import QtQuick
import QtQuick.Layouts

SettingsSection {
    id: agentStatus

    /// The daemon control: isAgentRunning, otherUserAgent, startMessage, runsOnDefaults,
    /// configProblem, forceStop, startAgent(), stopAgent().
    property var daemon

    readonly property bool running: daemon ? daemon.isAgentRunning : false
    /// The user whose daemon runs while this user's own does not; empty otherwise.
    readonly property string otherUser: daemon && daemon.otherUserAgent ? daemon.otherUserAgent : ""
    /// The running daemon took its built-in configuration: none of the user's settings apply.
    readonly property bool onDefaults: running && daemon && daemon.runsOnDefaults ? true : false
    /// The next stop ends the daemon at once.
    readonly property bool forceStop: daemon && daemon.forceStop ? true : false
    readonly property color stateColor: onDefaults ? theme.red
        : running ? theme.green : (otherUser !== "" ? theme.orange : theme.red)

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
            text: agentStatus.onDefaults ? "Agent is running on its built-in configuration"
                : agentStatus.running ? "Agent is running"
                : agentStatus.otherUser !== "" ? "Agent is running as another user (" + agentStatus.otherUser + ")"
                : "Agent is not running"
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: agentStatus.stateColor
        }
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
            text: agentStatus.forceStop ? "Kill Agent" : "Stop Agent"
            fill: agentStatus.theme.red
            inset: 8
            onClicked: agentStatus.daemon.stopAgent()
        }
    }

    // Why the running daemon is on its built-in configuration: the files it skipped.
    Text {
        objectName: "agentConfigProblem"
        Layout.fillWidth: true
        visible: agentStatus.onDefaults && text !== ""
        text: agentStatus.daemon && agentStatus.daemon.configProblem ? agentStatus.daemon.configProblem : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: agentStatus.theme.red
    }

    // Why the last start gave no running daemon (how it ended, or the failure), or that the
    // last stop did not end it.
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
}
