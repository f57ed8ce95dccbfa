// Thin grips along the edges and corners of a window without a frame, through which the window
// system resizes it (it keeps the window's minimum size).
import QtQuick
import QtQuick.Window

Item {
    id: edges

    /// How far in from the window's edge a grip reaches.
    property int grip: 5

    component Grip: MouseArea {
        property int windowEdges
        onPressed: if (edges.Window.window) edges.Window.window.startSystemResize(windowEdges)
    }

    Grip {
        windowEdges: Qt.LeftEdge
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; topMargin: edges.grip; bottomMargin: edges.grip }
        width: edges.grip
        cursorShape: Qt.SizeHorCursor
    }
    Grip {
        windowEdges: Qt.RightEdge
        anchors { right: parent.right; top: parent.top; bottom: parent.bottom; topMargin: edges.grip; bottomMargin: edges.grip }
        width: edges.grip
        cursorShape: Qt.SizeHorCursor
    }
    Grip {
        windowEdges: Qt.TopEdge
        anchors { top: parent.top; left: parent.left; right: parent.right; leftMargin: edges.grip; rightMargin: edges.grip }
        height: edges.grip
        cursorShape: Qt.SizeVerCursor
    }
    Grip {
        windowEdges: Qt.BottomEdge
        anchors { bottom: parent.bottom; left: parent.left; right: parent.right; leftMargin: edges.grip; rightMargin: edges.grip }
        height: edges.grip
        cursorShape: Qt.SizeVerCursor
    }
    Grip {
        windowEdges: Qt.TopEdge | Qt.LeftEdge
        anchors { top: parent.top; left: parent.left }
        width: edges.grip
        height: edges.grip
        cursorShape: Qt.SizeFDiagCursor
    }
    Grip {
        windowEdges: Qt.BottomEdge | Qt.RightEdge
        anchors { bottom: parent.bottom; right: parent.right }
        width: edges.grip
        height: edges.grip
        cursorShape: Qt.SizeFDiagCursor
    }
    Grip {
        windowEdges: Qt.TopEdge | Qt.RightEdge
        anchors { top: parent.top; right: parent.right }
        width: edges.grip
        height: edges.grip
        cursorShape: Qt.SizeBDiagCursor
    }
    Grip {
        windowEdges: Qt.BottomEdge | Qt.LeftEdge
        anchors { bottom: parent.bottom; left: parent.left }
        width: edges.grip
        height: edges.grip
        cursorShape: Qt.SizeBDiagCursor
    }
}
