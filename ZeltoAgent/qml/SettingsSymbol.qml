// A system symbol of the settings tab, by its name, drawn with the Material Design Icons font
// (the closest shape of that font stands in for each symbol).
import QtQuick

Text {
    /// The symbol's name, such as "play.fill".
    property string name
    /// The font size the symbol is drawn at.
    property int size: 13

    readonly property var glyphs: ({
        "antenna.radiowaves.left.and.right": "\uF002",
        "key.fill": "\uF306",
        "gear": "\uF493",
        "folder": "\uF24B",
        "play.fill": "\uF40A",
        "stop.fill": "\uF4DB",
        "doc.badge.plus": "\uF39C",
        "checkmark.circle.fill": "\uF5E0",
        "checkmark.circle": "\uF5E1",
        "exclamationmark.circle": "\uF5D6",
        "document.text": "\uF219"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : ""
    textFormat: Text.PlainText
    font.family: "Material Design Icons"
    font.pixelSize: size
}
