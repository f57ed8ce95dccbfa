// A symbol of the system symbol set, by its name, drawn with the Material Design Icons font
// (the closest shape of that font stands in for each symbol the dashboard uses).
import QtQuick

Text {
    /// The symbol's name, such as "shield.fill".
    property string name
    /// The font size the symbol is drawn at.
    property int size: 13

    readonly property var glyphs: ({
        "shield.fill": "\uF498",
        "square.grid.2x2": "\uF570",
        "network": "\uF317",
        "rectangle.stack": "\uF328",
        "bell.badge": "\uF09E",
        "gear": "\uF493",
        "checkmark.circle": "\uF5E1",
        "exclamationmark.triangle.fill": "\uF026",
        "exclamationmark.circle.fill": "\uF028",
        "exclamationmark.circle": "\uF5D6",
        "info.circle": "\uF2FD"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : ""
    textFormat: Text.PlainText
    font.family: "Material Design Icons"
    font.pixelSize: size
}
