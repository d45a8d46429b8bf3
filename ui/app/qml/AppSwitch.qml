// A switch in the program's colours whatever the controls' style: on, a
// brand track with a knob in the colour that reads on it; off, the muted
// surface with an outline and a muted knob; faded while disabled.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

Switch {
    id: control
    opacity: enabled ? 1 : 0.45
    indicator: Rectangle {
        implicitWidth: 44
        implicitHeight: 24
        x: control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? Theme.brand : Theme.surfaceMuted
        border.width: control.checked ? 0 : 1
        border.color: control.visualFocus ? Theme.brand : Theme.outline
        Rectangle {
            width: 18
            height: 18
            radius: 9
            x: 3 + control.visualPosition * (parent.width - width - 6)
            y: 3
            color: control.checked ? Theme.onBrand : Theme.textMuted
        }
    }
}
