// The feedback dialog: the user describes a problem and sends it with the
// diagnostics lines the diagnostics dialog showed (`logs`). While an upload
// runs every control is disabled; a failure keeps the text and shows the
// failure line; success closes the dialog with `answer` true, and Cancel
// closes it with no answer. `closedWith(answer)` follows every close.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property alias logs: model.logs
    property var answer: undefined
    signal closedWith(var answer)

    key: "feedback-dialog"
    heading: Texts.sendFeedback
    width: Math.min(parent ? parent.width - 32 : 528, 480 + leftPadding + rightPadding)
    closePolicy: model.sending ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    onAboutToShow: {
        model.reset()
        answer = undefined
        input.text = ""
    }
    onOpened: input.forceActiveFocus()
    onClosed: closedWith(answer)

    FeedbackDialogModel {
        id: model
        onSent: {
            dialog.answer = true
            dialog.close()
        }
    }

    ScrollView {
        id: field
        width: parent.width
        readonly property real lineHeight: fontMetrics.lineSpacing
        readonly property real chrome: input.topPadding + input.bottomPadding
        height: Math.min(Math.max(input.implicitHeight, 4 * lineHeight + chrome), 8 * lineHeight + chrome)
        enabled: !model.sending

        FontMetrics { id: fontMetrics; font: input.font }

        TextArea {
            id: input
            objectName: "feedback-input"
            // Named by the dialog it is the field of; the hint describes it.
            Accessible.name: Texts.sendFeedback
            Accessible.description: Texts.feedbackHint
            property string lastAccepted: ""
            wrapMode: TextEdit.Wrap
            placeholderText: Texts.feedbackHint
            placeholderTextColor: Theme.textMuted
            color: Theme.textPrimary
            selectionColor: Theme.brand
            selectedTextColor: Theme.onBrand
            leftPadding: 14
            rightPadding: 14
            topPadding: 12
            bottomPadding: 12
            background: Rectangle {
                radius: 12
                color: "transparent"
                border.width: input.activeFocus ? Theme.focusBorder : 1
                border.color: input.activeFocus ? Theme.brand : Theme.outline
            }
            // The field takes at most the limit; a change past it is undone.
            onTextChanged: {
                if (model.characterCount(text) > model.limit) {
                    const cursor = Math.min(cursorPosition, lastAccepted.length)
                    text = lastAccepted
                    cursorPosition = Math.min(cursor, text.length)
                } else {
                    lastAccepted = text
                }
            }
        }
    }

    PlainText {
        objectName: "feedback-counter"
        width: parent.width
        horizontalAlignment: Text.AlignRight
        text: model.counterText(input.text)
        color: Theme.textMuted
        font.pixelSize: 12
    }

    PlainText {
        objectName: "feedback-logs-notice"
        width: parent.width
        text: Texts.feedbackLogsNotice
        color: Theme.textMuted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }

    PlainText {
        objectName: "feedback-failed"
        width: parent.width
        visible: model.failed
        text: Texts.feedbackFailed
        color: Theme.error
        wrapMode: Text.Wrap
    }

    actions: [
        OutlinedButton {
            objectName: "cancel-feedback"
            text: Texts.cancel
            enabled: !model.sending
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "submit-feedback"
            text: model.sending ? "" : Texts.send
            enabled: !model.sending && model.trimmed(input.text).length > 0
            onClicked: model.send(input.text, Texts.localeName)

            BusyIndicator {
                objectName: "feedback-progress"
                anchors.centerIn: parent
                width: 18
                height: 18
                padding: 0
                running: model.sending
                visible: running
            }
        }
    ]
}
