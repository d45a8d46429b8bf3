// A brand-coloured pill (the error colour when `danger`); outline and muted
// text when disabled.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

Button {
    id: control
    property bool danger: false
    implicitHeight: 40
    leftPadding: 20
    rightPadding: 20
    font.pixelSize: Theme.buttonTextSize
    font.weight: Font.DemiBold

    contentItem: PlainText {
        text: control.text
        font: control.font
        color: !control.enabled ? Theme.textMuted : control.danger ? Theme.onError : Theme.onBrand
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        // The button itself carries the label.
        Accessible.ignored: true
    }
    background: Rectangle {
        implicitWidth: 64
        radius: height / 2
        color: !control.enabled ? Theme.outline : control.danger ? Theme.error : Theme.brand
        opacity: control.down ? 0.85 : 1
    }
}
