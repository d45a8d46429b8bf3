// A round, flat button that shows one symbol; its name is the accessible
// name and the tooltip.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App
import Tarnuvo.Features

ToolButton {
    id: control
    property string iconName
    property string tip
    property color tint: Theme.brand
    implicitWidth: 40
    implicitHeight: 40
    padding: 0
    Accessible.name: tip
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    contentItem: FeatureIcon {
        name: control.iconName
        color: control.enabled ? control.tint : Theme.textMuted
    }
    background: Rectangle {
        radius: width / 2
        color: control.down ? Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.16)
             : control.hovered ? Qt.rgba(control.tint.r, control.tint.g, control.tint.b, 0.08) : "transparent"
    }
}
