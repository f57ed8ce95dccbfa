// A button of the settings tab: symbol and text centred in a coloured, rounded label that
// takes the width it is given.
import QtQuick
import QtQuick.Controls

Button {
    id: button

    /// The label's symbol name.
    property string symbol
    /// The label's background colour.
    property color fill
    /// Padding around the label's content.
    property int inset: 8

    readonly property Theme theme: Theme {}

    padding: inset
    font.pixelSize: 12
    font.weight: Font.DemiBold
    hoverEnabled: false

    background: Rectangle {
        color: button.fill
        radius: 6
        antialiasing: true
        opacity: button.down ? 0.8 : 1.0
    }
    contentItem: Item {
        implicitWidth: labelRow.implicitWidth
        implicitHeight: labelRow.implicitHeight

        Row {
            id: labelRow
            anchors.centerIn: parent
            spacing: button.theme.defaultSpacing

            SettingsSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: button.symbol
                size: 12
                color: button.theme.white
            }
            Text {
                objectName: "buttonLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                font: button.font
                color: button.theme.white
            }
        }
    }
}
