// This device's addresses, its signed connection code and the code as a QR
// code: beside the addresses from 460 pixels of width on, below them under
// that. Once the code has expired the QR code gives way to the expired
// help and the code can no longer be copied; the text stays.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: row
    objectName: "fallback-qr-row"
    property var connectionModel
    readonly property bool wide: width >= 460
    readonly property bool mirrored: LayoutMirroring.enabled
    readonly property real leftWidth: wide ? width - 216 - 16 : width
    readonly property real gap: 10
    implicitHeight: wide ? Math.max(payload.y + payload.height, qrBox.height)
                         : payload.y + payload.height

    function place(x, w) { return mirrored ? row.width - x - w : x }

    Column {
        id: addresses
        objectName: "fallback-local-addresses"
        x: row.place(0, width)
        width: row.leftWidth
        spacing: 6

        Repeater {
            model: row.connectionModel ? row.connectionModel.addresses : []
            delegate: FallbackAddressRow {
                required property var modelData
                width: addresses.width
                kindKey: modelData.kindKey
                address: modelData.address
            }
        }
        PlainText {
            objectName: "fallback-no-addresses"
            width: parent.width
            visible: !row.connectionModel || row.connectionModel.addresses.length === 0
            text: Texts.noUsableLocalAddress
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
    }

    Rectangle {
        id: divider
        x: row.place(0, width)
        y: addresses.height + row.gap
        width: row.leftWidth
        height: 1
        color: Theme.outline
    }

    // The QR code, or the expired help in its place.
    Item {
        id: qrBox
        width: row.wide ? 216 : row.width
        height: row.connectionModel && row.connectionModel.expired ? expiredHelp.implicitHeight + 16 : code.height
        x: row.place(row.wide ? row.width - 216 : 0, width)
        y: row.wide ? 0 : divider.y + 1 + row.gap

        QrCode {
            id: code
            objectName: "fallback-qr-image"
            visible: row.connectionModel && !row.connectionModel.expired
            anchors.horizontalCenter: parent.horizontalCenter
            width: implicitWidth
            height: implicitHeight
            border: 10
            largestEdge: row.wide ? 216 : row.width
            targetEdge: row.wide ? 196 : 260
            text: row.connectionModel ? row.connectionModel.connectionText : ""
            Accessible.role: Accessible.Graphic
            Accessible.name: Texts.signedQrPayload
        }
        PlainText {
            id: expiredHelp
            objectName: "fallback-qr-expired"
            visible: row.connectionModel && row.connectionModel.expired
            width: parent.width
            y: 8
            horizontalAlignment: Text.AlignHCenter
            text: Texts.qrExpiredHelp
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
    }

    // The code itself, to copy while it is valid.
    Row {
        id: payload
        x: row.place(0, width)
        y: row.wide ? divider.y + 1 + row.gap : qrBox.y + qrBox.height + row.gap
        width: row.leftWidth
        spacing: 8

        FeatureIcon {
            name: "qr_code"
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            width: payload.width - 20 - 40 - 2 * payload.spacing
            anchors.verticalCenter: parent.verticalCenter
            PlainText {
                width: parent.width
                text: Texts.signedQrPayload
                horizontalAlignment: Text.AlignLeft
                color: Theme.textSecondary
                font.pixelSize: 13
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Item {
                width: parent.width
                height: codeText.implicitHeight
                clip: true
                SelectableText {
                    id: codeText
                    objectName: "fallback-qr-payload"
                    width: parent.width
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextEdit.AlignLeft
                    text: row.connectionModel ? row.connectionModel.connectionText : ""
                    font.pixelSize: 12
                    wrapMode: TextEdit.NoWrap
                }
            }
        }
        CopyFeedback {
            id: copyCode
            text: row.connectionModel ? row.connectionModel.connectionText : ""
            anchors.verticalCenter: parent.verticalCenter
            IconButton {
                objectName: "copy-fallback-qr"
                enabled: copyCode.canCopy && row.connectionModel && !row.connectionModel.expired
                iconName: copyCode.copied ? "check" : "content_copy"
                tip: Texts.copyQrPayload
                onClicked: copyCode.copy()
            }
        }
    }
}
