// The "Advanced Configuration" section: importing a configuration file chosen in an open
// panel, the name of the chosen file, and the outcome of the last save or import.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

SettingsSection {
    id: advanced

    /// The settings state: configPath, configFileName, statusMessage, showSuccess,
    /// homeFolder, acceptChosenFile(url).
    property var controller

    readonly property bool succeeded: controller ? controller.showSuccess : false
    readonly property string statusMessage: controller ? controller.statusMessage : ""
    /// Outcome texts that begin with their own mark ("✅ ", "❌ ") need no symbol beside them.
    readonly property bool messageHasMark: statusMessage.indexOf("✅") === 0 || statusMessage.indexOf("❌") === 0
    /// The row that shows the outcome of the last save or import.
    readonly property Item statusRow: statusRowItem

    /// Shows the open panel and returns at once; confirming a file imports it.
    function openConfigFilePicker() {
        picker.open()
    }

    /// The first item named `name` under `item`, depth first.
    function findNamed(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findNamed(item.children[i], name)
            if (found)
                return found
        }
        return null
    }

    /// True once the open panel's folder list has been set to show hidden folders.
    property bool hiddenFoldersShown: false

    /// The panel lists hidden folders too: the user's configuration lies in ~/.config.
    function showHiddenFolders() {
        const list = findNamed(Overlay.overlay, "fileDialogListView")
        if (list && list.model && list.model.showHidden !== undefined) {
            list.model.showHidden = true
            hiddenFoldersShown = true
        }
    }

    title: "Advanced Configuration"
    symbol: "gear"
    boxSpacing: 10

    Text {
        text: "Import config.toml"
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: advanced.theme.black
    }
    Text {
        Layout.fillWidth: true
        text: "Select your config.toml file to configure the agent"
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: advanced.theme.gray
    }

    SettingsActionButton {
        objectName: "importButton"
        Layout.fillWidth: true
        symbol: "doc.badge.plus"
        text: "Browse and Import Config"
        inset: 10
        fill: advanced.theme.blue
        onClicked: advanced.openConfigFilePicker()
    }

    Rectangle {
        objectName: "selectionRow"
        visible: advanced.controller ? advanced.controller.configPath !== "" : false
        Layout.maximumWidth: advanced.contentWidthLimit
        Layout.preferredWidth: selectionContent.implicitWidth + 16
        implicitHeight: selectionContent.implicitHeight + 16
        radius: 4
        antialiasing: true
        color: Qt.rgba(0.9, 1.0, 0.9, 1.0)

        RowLayout {
            id: selectionContent
            anchors.fill: parent
            anchors.margins: 8
            spacing: advanced.theme.defaultSpacing

            SettingsSymbol {
                name: "checkmark.circle.fill"
                size: 11
                color: advanced.theme.green
            }
            Text {
                objectName: "selectionText"
                Layout.fillWidth: true
                text: "Selected: " + (advanced.controller ? advanced.controller.configFileName : "")
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                font.pixelSize: 11
                color: advanced.theme.green
            }
        }
    }

    Rectangle {
        id: statusRowItem
        objectName: "statusRow"
        visible: advanced.controller ? advanced.controller.statusMessage !== "" : false
        Layout.maximumWidth: advanced.contentWidthLimit
        Layout.preferredWidth: statusContent.implicitWidth + 16
        implicitHeight: statusContent.implicitHeight + 16
        radius: 4
        antialiasing: true
        color: advanced.succeeded ? Qt.rgba(0.9, 1.0, 0.9, 1.0) : Qt.rgba(1.0, 0.9, 0.9, 1.0)

        RowLayout {
            id: statusContent
            anchors.fill: parent
            anchors.margins: 8
            spacing: advanced.theme.defaultSpacing

            SettingsSymbol {
                objectName: "statusSymbol"
                visible: !advanced.messageHasMark
                name: advanced.succeeded ? "checkmark.circle" : "exclamationmark.circle"
                size: 11
                color: advanced.succeeded ? advanced.theme.green : advanced.theme.red
            }
            Text {
                objectName: "statusText"
                Layout.fillWidth: true
                text: advanced.controller ? advanced.controller.statusMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 11
                color: advanced.succeeded ? advanced.theme.green : advanced.theme.red
            }
        }
    }

    FileDialog {
        id: picker
        objectName: "configPicker"
        title: "Select config.toml file"
        acceptLabel: "Import"
        fileMode: FileDialog.OpenFile
        modality: Qt.NonModal
        // The home folder, not the root of the file system, is where the user's files are.
        currentFolder: advanced.controller && advanced.controller.homeFolder ? advanced.controller.homeFolder : ""
        // Plain-text files are told by their name here: configuration and text extensions
        // first, any file as the alternative (the import checks the content).
        nameFilters: ["Configuration files (*.toml *.txt)", "All files (*)"]
        onAccepted: advanced.controller.acceptChosenFile(selectedFile)
        onVisibleChanged: if (visible) Qt.callLater(advanced.showHiddenFolders)
    }
}
