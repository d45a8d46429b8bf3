// An incoming offer: receive it (the shell's routine, `accept`), reject it,
// or block its sender after a confirmation. Every button is disabled while
// the shell runs a command, when a decision could not be sent. In dialog
// form `closePrompt` runs before a decision is sent.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

PromptSurface {
    id: card
    property PageSeams seams
    property string offerId
    property string keyPrefix: ""
    signal accept(string offerId)
    signal closePrompt()
    readonly property var view: cardModel.view
    readonly property bool busy: cardModel.busy

    OfferCardModel {
        id: cardModel
        seams: card.seams
        offerId: card.offerId
        catalogue: LocalizationScope.current
    }

    key: keyPrefix + "incoming-" + offerId
    glyph: view.glyph || "insert_drive_file"
    accent: Theme.brand
    badgeColor: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10)
    badgeRadius: dialogForm ? 16 : 12
    title: view.title || ""
    titleLines: 2
    lines: (view.hasPreview ? [{ text: view.preview, key: keyPrefix + "offer-preview-" + offerId, maxLines: 1,
                                 color: Theme.textPrimary, size: 14 }] : [])
           .concat([{ text: view.line || "", key: keyPrefix + "offer-line-" + offerId, maxLines: 1, size: 13 }])
    actions: [
        { key: keyPrefix + "accept-" + offerId, label: Texts.accept, style: "filled", enabled: !busy,
          run: function() { if (card.dialogForm) card.closePrompt(); card.accept(card.offerId) } },
        { key: keyPrefix + "reject-" + offerId, label: Texts.reject, style: "outlined", enabled: !busy,
          run: function() { if (card.busy) return; if (card.dialogForm) card.closePrompt(); cardModel.decide("reject") } },
        { key: keyPrefix + "block-" + offerId, label: Texts.blockDevice, style: "text", enabled: !busy,
          run: function() { confirmBlock.open() } }
    ]

    AppDialog {
        id: confirmBlock
        key: card.keyPrefix + "block-dialog-" + card.offerId
        heading: Texts.blockDeviceTitle
        PlainText {
            objectName: card.keyPrefix + "block-message-" + card.offerId
            width: parent.width
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            text: card.view.blockMessage || ""
        }
        actions: [
            OutlinedButton {
                objectName: card.keyPrefix + "cancel-block-" + card.offerId
                text: Texts.cancel
                onClicked: confirmBlock.close()
            },
            FilledButton {
                objectName: card.keyPrefix + "confirm-block-" + card.offerId
                text: Texts.blockDevice
                danger: true
                enabled: !card.busy
                onClicked: {
                    confirmBlock.close()
                    if (card.dialogForm) card.closePrompt()
                    cardModel.decide("block")
                }
            }
        ]
    }
}
