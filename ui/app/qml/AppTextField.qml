// A text field filled with the muted surface; a 1.5 brand-coloured border
// only while focused.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

TextField {
    id: control
    implicitHeight: 44
    leftPadding: 14
    rightPadding: 14
    color: Theme.textPrimary
    placeholderTextColor: Theme.textMuted
    selectionColor: Theme.brand
    selectedTextColor: Theme.onBrand
    background: Rectangle {
        radius: 12
        color: Theme.surfaceMuted
        border.width: control.activeFocus ? Theme.focusBorder : 0
        border.color: Theme.brand
    }
}
