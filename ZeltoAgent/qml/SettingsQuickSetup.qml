// The "Quick Setup" section: the server URL and API key fields and the button that writes
// them into the configuration file.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

SettingsSection {
    id: quickSetup

    /// The settings state: serverUrl, apiKeyInput, defaultServerUrl, saveApiKey().
    property var controller

    readonly property bool hasKey: controller ? controller.apiKeyInput !== "" : false

    title: "Quick Setup"
    symbol: "key.fill"
    boxSpacing: 10

    Text {
        Layout.fillWidth: true
        text: "Paste your API key from the dashboard to connect"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: quickSetup.theme.gray
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4

        Text {
            text: "Server URL"
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: quickSetup.theme.gray
        }
        TextField {
            objectName: "serverUrlField"
            Layout.fillWidth: true
            font.pixelSize: 12
            selectByMouse: true
            text: quickSetup.controller ? quickSetup.controller.serverUrl : ""
            placeholderText: quickSetup.controller ? quickSetup.controller.defaultServerUrl : ""
            onTextEdited: quickSetup.controller.serverUrl = text
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4

        Text {
            text: "API Key"
            textFormat: Text.PlainText
            font.pixelSize: 11
            font.weight: Font.DemiBold
            color: quickSetup.theme.gray
        }
        TextField {
            objectName: "apiKeyField"
            Layout.fillWidth: true
            font.pixelSize: 12
            selectByMouse: true
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            placeholderText: "Paste your API key here"
            text: quickSetup.controller ? quickSetup.controller.apiKeyInput : ""
            onTextEdited: quickSetup.controller.apiKeyInput = text
        }
    }

    SettingsActionButton {
        objectName: "saveButton"
        Layout.fillWidth: true
        symbol: "checkmark.circle.fill"
        text: "Save & Connect"
        inset: 10
        enabled: quickSetup.hasKey
        fill: quickSetup.hasKey ? quickSetup.theme.blue : quickSetup.theme.gray
        onClicked: quickSetup.controller.saveApiKey()
    }

    Text {
        objectName: "apiKeySource"
        Layout.fillWidth: true
        text: "Get your API key from: " + (quickSetup.controller ? quickSetup.controller.serverUrl : "") + "/agent/start"
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        font.pixelSize: 10
        color: quickSetup.theme.blue
    }
}
