// The hairline under a row of a plain list.
import QtQuick

Rectangle {
    anchors.left: parent.left
    anchors.right: parent.right
    anchors.bottom: parent.bottom
    anchors.leftMargin: theme.listRowInset
    height: 1
    color: theme.separator

    Theme { id: theme }
}
