// A finished record's menu: its entries come from the card's model
// (`entries`: entry, key, label, glyph, enabled, destructive); a choice
// closes it and is handed out as `chosen`. Closing without a choice does
// nothing.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App
import Tarnuvo.Features

Popup {
    id: menu
    property var entries: []
    signal chosen(string entry)

    parent: Overlay.overlay
    modal: false
    focus: true
    padding: 6
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    implicitWidth: Math.max(200, column.implicitWidth + leftPadding + rightPadding)

    // The point it opens at, in the window's coordinates.
    property point opening: Qt.point(8, 8)
    // Opens with a corner at the point (px, py) of `item`, kept inside the
    // window; right to left it opens towards the left. The place follows the
    // menu's size, which is known only once its entries are laid out, so a
    // menu opened near the window's edge is not cut off by it.
    function openAt(item, px, py) {
        opening = item.mapToItem(parent, px, py)
        open()
    }
    x: parent ? Math.max(8, Math.min(Qt.application.layoutDirection === Qt.RightToLeft ? opening.x - width : opening.x,
                                     parent.width - width - 8)) : 0
    y: parent ? Math.max(8, Math.min(opening.y, parent.height - height - 8)) : 0

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 3
            radius: 16
            color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.40)
        }
        Rectangle {
            anchors.fill: parent
            radius: 16
            color: Theme.surface
        }
    }

    contentItem: Column {
        id: column
        // The popup is a menu to screen readers (it takes these).
        Accessible.role: Accessible.PopupMenu
        Accessible.ignored: true
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        Repeater {
            model: menu.entries
            ItemDelegate {
                id: entry
                required property var modelData
                objectName: modelData.key
                width: Math.max(implicitWidth, column.width)
                implicitHeight: 40
                enabled: modelData.enabled
                leftPadding: 14
                rightPadding: 18
                Accessible.name: modelData.label
                onClicked: {
                    menu.close()
                    menu.chosen(modelData.entry)
                }
                readonly property color tint: !enabled ? Theme.textMuted
                                              : modelData.destructive ? Theme.error : Theme.brand
                contentItem: Item {
                    implicitWidth: entryIcon.width + 12 + entryLabel.implicitWidth
                    implicitHeight: 24
                    FeatureIcon {
                        id: entryIcon
                        anchors.left: parent.left
                        anchors.verticalCenter: parent.verticalCenter
                        name: entry.modelData.glyph
                        size: 18
                        width: 18
                        color: entry.tint
                    }
                    PlainText {
                        id: entryLabel
                        anchors.left: entryIcon.right
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.modelData.label
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: !entry.enabled ? Theme.textMuted
                               : entry.modelData.destructive ? Theme.error : Theme.textPrimary
                    }
                }
                background: Rectangle {
                    radius: 10
                    color: entry.down || entry.hovered ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.08)
                                                       : "transparent"
                }
            }
        }
    }
}
