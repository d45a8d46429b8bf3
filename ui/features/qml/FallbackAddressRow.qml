// One of this device's addresses: its kind and the address, which reads
// left to right in every language; the copy takes the address alone.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Row {
    id: entry
    property string kindKey
    property string address
    objectName: "fallback-address-" + address
    spacing: 8
    height: 40

    FeatureIcon {
        name: "computer"
        anchors.verticalCenter: parent.verticalCenter
    }
    PlainText {
        id: kind
        objectName: "fallback-address-kind-" + entry.address
        width: 80
        anchors.verticalCenter: parent.verticalCenter
        text: Texts[entry.kindKey]
        horizontalAlignment: Text.AlignLeft
        color: Theme.textSecondary
        font.pixelSize: 13
        elide: Text.ElideRight
    }
    Rectangle {
        width: entry.width - 20 - kind.width - 40 - 3 * entry.spacing
        height: 32
        radius: 8
        anchors.verticalCenter: parent.verticalCenter
        color: Theme.surface
        clip: true
        SelectableText {
            objectName: "fallback-address-value-" + entry.address
            x: 10
            width: parent.width - 20
            anchors.verticalCenter: parent.verticalCenter
            LayoutMirroring.enabled: false
            horizontalAlignment: TextEdit.AlignLeft
            text: entry.address
            font.family: "monospace"
            font.pixelSize: 13
            wrapMode: TextEdit.NoWrap
        }
    }
    CopyFeedback {
        id: copyAddress
        text: entry.address
        anchors.verticalCenter: parent.verticalCenter
        IconButton {
            objectName: "copy-fallback-address-" + entry.address
            iconName: copyAddress.copied ? "check" : "content_copy"
            tip: Texts.copy
            onClicked: copyAddress.copy()
        }
    }
}
