// A faint dark halo of about two pixels around the rectangle it fills, standing in for a blurred
// shadow without offset: it is drawn with plain rectangles, so it shows with every renderer.
import QtQuick

Item {
    /// The corner radius of the shape that casts the shadow.
    property real radius: 0

    Rectangle {
        anchors.fill: parent
        anchors.margins: -2
        radius: parent.radius > 0 ? parent.radius + 2 : 0
        color: Qt.rgba(0, 0, 0, 0.07)
        antialiasing: true
    }
    Rectangle {
        anchors.fill: parent
        anchors.margins: -1
        radius: parent.radius > 0 ? parent.radius + 1 : 0
        color: Qt.rgba(0, 0, 0, 0.14)
        antialiasing: true
    }
}
