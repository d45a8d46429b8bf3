// A brand-coloured text action.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

Button {
    id: control
    implicitHeight: 40
    leftPadding: 12
    rightPadding: 12
    font.pixelSize: Theme.buttonTextSize
    font.weight: Font.DemiBold
    flat: true

    contentItem: PlainText {
        text: control.text
        font: control.font
        color: control.enabled ? Theme.brand : Theme.textMuted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        // The button itself carries the label.
        Accessible.ignored: true
    }
    background: Rectangle {
        implicitWidth: 48
        radius: height / 2
        color: control.down ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12) : "transparent"
    }
}
