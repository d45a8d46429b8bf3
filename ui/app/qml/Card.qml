// A card: the surface at 94% opacity, corner radius 20, no elevation, a
// gap of 10 below.
import QtQuick
import Tarnuvo.App

Item {
    id: root
    default property alias content: inner.data
    property real padding: 16
    implicitWidth: inner.implicitWidth + 2 * padding
    implicitHeight: inner.implicitHeight + 2 * padding + Theme.cardGap

    Rectangle {
        width: root.width
        height: root.height - Theme.cardGap
        radius: Theme.cardRadius
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
    }
    Item {
        id: inner
        x: root.padding
        y: root.padding
        width: root.width - 2 * root.padding
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
        height: implicitHeight
    }
}
