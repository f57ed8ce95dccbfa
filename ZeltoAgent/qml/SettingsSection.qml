// One section of the settings tab: a header (symbol and title) above a white box with a thin
// square border and rounded fill. Children of the section are laid out inside the box.
import QtQuick
import QtQuick.Layouts

ColumnLayout {
    id: section

    /// The header's title.
    property string title
    /// The header's symbol name.
    property string symbol
    /// Spacing between the box's children.
    property int boxSpacing: 8
    /// True when the box spans the page's width (its content stretches to it).
    property bool fillsWidth: true
    /// The box's children, top to bottom, aligned to the leading edge.
    default property alias content: boxColumn.data
    /// The widest the box may be: the width of what holds the section. Children that do not
    /// stretch are limited by it (less the box padding), never by the box, whose width
    /// follows them.
    readonly property real widthLimit: parent ? parent.width : Number.POSITIVE_INFINITY
    /// The widest a child of the box may be.
    readonly property real contentWidthLimit: Math.max(0, widthLimit - 24)

    readonly property Theme theme: Theme {}

    spacing: 12

    RowLayout {
        objectName: "sectionHeader"
        spacing: section.theme.defaultSpacing

        SettingsSymbol {
            name: section.symbol
            size: 16
            font.weight: Font.DemiBold
            color: section.theme.blue
        }
        Text {
            objectName: "sectionTitle"
            text: section.title
            textFormat: Text.PlainText
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: section.theme.black
        }
    }

    Item {
        objectName: "sectionBox"
        // As wide as the content asks for (or the page, when it stretches), never wider.
        Layout.fillWidth: section.fillsWidth
        Layout.preferredWidth: boxColumn.implicitWidth + 24
        Layout.maximumWidth: section.widthLimit
        implicitHeight: boxColumn.implicitHeight + 24

        Rectangle {
            anchors.fill: parent
            color: section.theme.white
            radius: 6
            antialiasing: true
        }
        // Drawn over the rounded fill on the square bounds, so its corners stay square.
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.width: 1
            border.color: Qt.rgba(0.9, 0.9, 0.9, 1.0)
        }
        ColumnLayout {
            id: boxColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: section.boxSpacing
        }
    }
}
