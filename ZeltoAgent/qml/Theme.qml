// The standard colours, sizes and spacings that every view of the dashboard draws with.
// Sizes are in device-independent pixels, one per point of the layout.
import QtQuick

QtObject {
    readonly property color blue: "#007AFF"
    readonly property color gray: "#8E8E93"
    readonly property color green: "#34C759"
    readonly property color red: "#FF3B30"
    readonly property color orange: "#FF9500"
    readonly property color yellow: "#FFCC00"
    readonly property color black: "#000000"
    readonly property color white: "#FFFFFF"
    /// The light backdrop of the tab bar and of the empty lists.
    readonly property color bandBackground: Qt.rgba(0.98, 0.98, 0.99, 1.0)
    /// The hairline between the rows of a list.
    readonly property color separator: "#E5E5EA"
    /// The user-interface font's ordinary size, for texts without a size of their own.
    readonly property int defaultFontSize: 13
    /// The space between neighbours of a stack that names no spacing.
    readonly property int defaultSpacing: 8
    /// How far list rows sit in from the list's sides.
    readonly property int listRowInset: 16
    /// How far list rows sit in from the rows above and below.
    readonly property int listRowVerticalInset: 6
    /// The background behind the rows of a list.
    readonly property color listBackground: "#FFFFFF"
}
