// One destination of the side rail: its icon above its title (narrow rail)
// or beside it (wide rail); the selected one in the brand colour on a
// light tint.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App
import Tarnuvo.Features

AbstractButton {
    id: control
    property string tab
    property string glyph
    property bool selected: false
    property bool wide: false

    objectName: "nav-" + tab
    implicitHeight: wide ? 48 : 64
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: selected
    checkable: false

    background: Rectangle {
        radius: 12
        color: control.selected ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12) : "transparent"
    }
    contentItem: Item {
        Grid {
            anchors.verticalCenter: parent.verticalCenter
            anchors.horizontalCenter: control.wide ? undefined : parent.horizontalCenter
            anchors.left: control.wide ? parent.left : undefined
            anchors.leftMargin: 16
            columns: control.wide ? 2 : 1
            columnSpacing: 12
            rowSpacing: 2
            horizontalItemAlignment: Grid.AlignHCenter
            verticalItemAlignment: Grid.AlignVCenter
            FeatureIcon {
                name: control.glyph
                size: 24
                color: control.selected ? Theme.brand : Theme.textSecondary
                // The paper plane leans forward.
                rotation: control.tab === "send" ? -0.5 * 180 / Math.PI : 0
            }
            PlainText {
                text: control.text
                font.pixelSize: control.wide ? 15 : 12
                font.weight: control.selected ? Font.DemiBold : Font.Normal
                color: control.selected ? Theme.brand : Theme.textSecondary
            }
        }
    }
}
