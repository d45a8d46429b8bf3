// The text to send, typed or pasted: at most 262,144 characters and 1 MiB
// of UTF-8, checked on the whole text after every edit and paste. Save
// hands out the whole text as it is (`finished(text)`); Cancel, Escape or
// a tap outside hand out null.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    signal finished(var text)
    property bool answered: false

    key: "text-entry-dialog"
    heading: Texts.textTransfer
    width: Math.min(parent ? parent.width - 48 : 608, 608)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        answered = false
        field.text = ""
        entry.reset()
    }
    onOpened: field.forceActiveFocus()
    onClosed: if (!answered) dialog.finished(null)

    function save() {
        if (!entry.canSave) return
        answered = true
        dialog.finished(field.text)
        close()
    }
    function paste() {
        const selected = field.selectionStart !== field.selectionEnd
        const pasted = entry.paste(field.text, selected ? field.selectionStart : -1, selected ? field.selectionEnd : -1)
        if (pasted.text === undefined) return
        field.text = pasted.text
        field.cursorPosition = pasted.caret
        field.forceActiveFocus()
    }

    TextEntryModel { id: entry }

    ScrollView {
        id: scroll
        width: parent.width
        // Four to eight lines; it scrolls beyond.
        height: Math.max(4, Math.min(8, field.lineCount)) * field.font.pixelSize * 1.5 + field.topPadding + field.bottomPadding
        clip: true
        TextArea {
            id: field
            objectName: "text-entry-input"
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            placeholderText: Texts.textEntryHint
            Accessible.name: Texts.textTransfer
            color: Theme.textPrimary
            font.pixelSize: 14
            selectByMouse: true
            // The selection Paste replaces stays while the button is pressed.
            persistentSelection: true
            onTextChanged: entry.update(text)
            background: Rectangle {
                radius: 12
                color: Theme.surfaceMuted
                border.width: 1
                border.color: field.activeFocus ? Theme.brand : "transparent"
            }
        }
    }
    Row {
        width: parent.width
        spacing: 8
        PlainText {
            objectName: "text-entry-error"
            width: parent.width - counter.width - 8
            visible: text.length > 0
            text: entry.exceedsLimit || entry.pasteTooLarge ? Texts.textTooLarge
                  : entry.pasteFailed ? Texts.textPasteFailed : ""
            color: Theme.error
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        PlainText {
            id: counter
            objectName: "text-entry-counter"
            text: entry.counterText
            color: entry.exceedsLimit ? Theme.error : Theme.textMuted
            font.pixelSize: 12
        }
    }

    actions: [
        OutlinedButton {
            objectName: "text-entry-cancel"
            text: Texts.cancel
            onClicked: dialog.close()
        },
        OutlinedButton {
            objectName: "paste-text"
            text: Texts.pasteText
            onClicked: dialog.paste()
        },
        FilledButton {
            objectName: "confirm-text"
            text: Texts.save
            enabled: entry.canSave
            onClicked: dialog.save()
        }
    ]
}
