// What a list tab shows when it has nothing to list: a large symbol over one line of text,
// centred on the light backdrop that fills the whole tab.
import QtQuick

Rectangle {
    /// The symbol's name.
    property string symbol
    /// The symbol's colour.
    property color symbolColor
    /// The line under the symbol.
    property string message

    color: theme.bandBackground

    Theme { id: theme }

    Column {
        anchors.centerIn: parent
        spacing: 20

        SystemSymbol {
            objectName: "emptySymbol"
            anchors.horizontalCenter: parent.horizontalCenter
            name: symbol
            size: 40
            color: symbolColor
        }
        Text {
            objectName: "emptyMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            text: message
            textFormat: Text.PlainText
            font.pixelSize: theme.defaultFontSize
            color: theme.gray
        }
    }
}
