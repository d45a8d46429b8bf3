// A pill filled with the muted surface, without a border.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

Button {
    id: control
    implicitHeight: 40
    leftPadding: 20
    rightPadding: 20
    font.pixelSize: Theme.buttonTextSize
    font.weight: Font.DemiBold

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
        implicitWidth: 64
        radius: height / 2
        color: Theme.surfaceMuted
        opacity: control.down ? 0.8 : 1
    }
}
