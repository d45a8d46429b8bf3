// Recording the screenshot shortcut: the keys pressed become the draft
// (Escape closes), Reset to Default and Disable change it, Save applies it
// through the model's apply function and closes only when it registered.
// `finished(result)`: true after a save, false on Cancel or Escape,
// undefined when dismissed by a press outside.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property ScreenshotHotkeyModel model
    signal finished(var result)
    property var outcome: undefined
    readonly property bool hasError: model !== null && model.errorKey !== ""

    key: "screenshot-hotkey-dialog"
    heading: Texts.screenshotHotkey
    width: Math.min(parent ? parent.width - 32 : 468, 468)
    closePolicy: model !== null && model.saving ? Popup.NoAutoClose : Popup.CloseOnPressOutside

    onAboutToShow: outcome = undefined
    onOpened: catcher.forceActiveFocus()
    onClosed: {
        if (model) model.dismiss()
        finished(outcome)
    }

    Connections {
        target: dialog.model
        function onCloseRequested(saved) {
            dialog.outcome = saved
            dialog.close()
        }
    }

    // Every key press reaches the model while the dialog is open.
    Item {
        id: catcher
        objectName: "screenshot-hotkey-keys"
        width: parent.width
        height: frame.height
        focus: true
        Keys.onPressed: (event) => {
            event.accepted = dialog.model !== null && dialog.model.handleKey(event.key, event.modifiers, event.isAutoRepeat, true)
        }

        Rectangle {
            id: frame
            width: parent.width
            height: frameColumn.implicitHeight + 32
            radius: Theme.cardRadius
            color: "transparent"
            border.width: 2
            border.color: dialog.hasError ? Theme.error
                                          : Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.45)
            Column {
                id: frameColumn
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 8
                PlainText {
                    objectName: "screenshot-hotkey-label"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: dialog.model === null || dialog.model.disabled ? Texts.screenshotHotkeyDisabled
                                                                          : dialog.model.label
                    font.pixelSize: 22
                    font.bold: true
                    font.letterSpacing: 1.2
                }
                PlainText {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    text: Texts.screenshotHotkeyHint
                }
            }
        }
    }

    PlainText {
        objectName: "screenshot-hotkey-error"
        visible: dialog.hasError
        width: parent.width
        wrapMode: Text.Wrap
        color: Theme.error
        text: dialog.hasError ? LocalizationScope.current.text(dialog.model.errorKey) : ""
    }

    Row {
        spacing: 8
        TextButton {
            objectName: "screenshot-hotkey-reset"
            focusPolicy: Qt.NoFocus
            enabled: dialog.model !== null && !dialog.model.saving
            text: Texts.screenshotHotkeyReset
            onClicked: if (dialog.model) dialog.model.reset()
        }
        TextButton {
            objectName: "screenshot-hotkey-disable"
            focusPolicy: Qt.NoFocus
            enabled: dialog.model !== null && !dialog.model.saving
            text: Texts.screenshotHotkeyDisable
            onClicked: if (dialog.model) dialog.model.disable()
        }
    }

    actions: [
        OutlinedButton {
            objectName: "screenshot-hotkey-cancel"
            focusPolicy: Qt.NoFocus
            enabled: dialog.model !== null && !dialog.model.saving
            text: Texts.cancel
            onClicked: {
                dialog.outcome = false
                dialog.close()
            }
        },
        FilledButton {
            objectName: "screenshot-hotkey-save"
            focusPolicy: Qt.NoFocus
            enabled: dialog.model !== null && !dialog.model.saving
            text: Texts.save
            onClicked: if (dialog.model) dialog.model.save()
        }
    ]
}
