// Renaming this device: the name as typed (at most 32 user-perceived
// characters) goes to the engine through the shell controller, which
// decides what is valid; a refused name keeps the dialog open with the
// message under the field. Regenerate draws a name in the interface
// language and saves nothing.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property ShellDialogSeams seams
    // The name to start from (the latest snapshot's).
    property string currentName
    signal finished()
    readonly property alias model: model

    key: "device-name-dialog"
    heading: Texts.editDeviceName
    width: Math.min(parent ? parent.width - 32 : 400, 400)
    closePolicy: model.saving ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    onAboutToShow: {
        model.reset()
        input.lastAccepted = ""
        input.text = currentName
    }
    onOpened: input.forceActiveFocus()
    onClosed: {
        model.dismiss()
        finished()
    }

    DeviceNameModel {
        id: model
        seams: dialog.seams
        onSaved: dialog.close()
    }

    function save() { model.save(input.text) }

    PlainText {
        width: parent.width
        text: Texts.deviceName
        horizontalAlignment: Text.AlignLeft
        color: Theme.textSecondary
        font.pixelSize: 13
    }

    AppTextField {
        id: input
        objectName: "device-name-input"
        property string lastAccepted: ""
        width: parent.width
        // Room for the regenerate button at the field's end.
        leftPadding: LayoutMirroring.enabled ? 48 : 14
        rightPadding: LayoutMirroring.enabled ? 14 : 48
        enabled: !model.saving
        horizontalAlignment: TextInput.AlignLeft
        EnterKey.type: Qt.EnterKeyDone
        onAccepted: dialog.save()
        // At most the limit in user-perceived characters: a typed character
        // past it is refused, a paste keeps what fits.
        onTextChanged: {
            const kept = model.limited(lastAccepted, text)
            if (kept !== text) {
                const cursor = Math.min(cursorPosition, kept.length)
                text = kept
                cursorPosition = cursor
            }
            lastAccepted = text
        }
        IconButton {
            objectName: "device-name-regenerate"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            enabled: !model.saving
            iconName: "refresh"
            tip: Texts.regenerateDeviceName
            onClicked: {
                input.text = model.regenerate(Texts.localeName)
                input.cursorPosition = input.text.length
            }
        }
    }

    Item {
        width: parent.width
        height: Math.max(help.height, counter.height)
        PlainText {
            id: help
            anchors.left: parent.left
            anchors.right: counter.left
            anchors.rightMargin: 12
            text: Texts.deviceNameHelp
            horizontalAlignment: Text.AlignLeft
            color: Theme.textMuted
            font.pixelSize: 12
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        PlainText {
            id: counter
            objectName: "device-name-counter"
            anchors.right: parent.right
            text: model.counterText(input.text)
            color: Theme.textMuted
            font.pixelSize: 12
        }
    }

    PlainText {
        objectName: "device-name-error"
        width: parent.width
        visible: model.errorCode.length > 0
        text: MessageTexts.text(model.errorCode, LocalizationScope.current)
        horizontalAlignment: Text.AlignLeft
        color: Theme.error
        font.pixelSize: 13
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
    }

    actions: [
        Row {
            width: dialog.availableWidth
            spacing: 8
            OutlinedButton {
                objectName: "device-name-cancel"
                width: (parent.width - 8) / 2
                text: Texts.cancel
                enabled: !dialog.model.saving
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "device-name-save"
                width: (parent.width - 8) / 2
                text: Texts.save
                enabled: !dialog.model.saving
                onClicked: dialog.save()
            }
        }
    ]
}
