// The shell's own dialogs and notices around sending: the text entry (the
// text or nothing, made for each opening), the screen-capture permission
// dialog and the notice bar, which shows every notice of the shell, its
// pages and its dialogs.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: dialogs
    required property QtObject shell

    Connections {
        target: dialogs.shell
        function onTextEntryRequested() {
            const dialog = textEntry.createObject(dialogs.Overlay.overlay)
            dialog.closed.connect(() => dialog.destroy())
            dialog.open()
        }
        function onCapturePermissionRequested() { permission.open() }
    }

    Component {
        id: textEntry
        TextEntryDialog {
            onFinished: (text) => dialogs.shell.finishTextEntry(text)
        }
    }

    AppDialog {
        id: permission
        key: "screenshot-permission-dialog"
        heading: Texts.screenshotPermissionTitle
        property bool settings: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onAboutToShow: settings = false
        onClosed: dialogs.shell.capturePermissionDialogClosed(settings)

        PlainText {
            width: parent.width
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            text: Texts.screenshotPermissionHelp
        }
        actions: [
            TextButton {
                objectName: "screenshot-permission-cancel"
                text: Texts.cancel
                onClicked: permission.close()
            },
            FilledButton {
                objectName: "screenshot-permission-open"
                text: Texts.openSystemSettings
                onClicked: {
                    permission.settings = true
                    permission.close()
                }
            }
        ]
    }

    // The notice on screen: a catalogue key and its arguments, drawn in the
    // language in force.
    Popup {
        id: bar
        readonly property QtObject notices: dialogs.shell.notices
        parent: Overlay.overlay
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        visible: notices.shown
        width: Math.min(parent ? parent.width - 32 : 400, 480)
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? parent.height - height - 16 : 0
        padding: 14
        background: Rectangle {
            radius: 8
            color: Theme.dark ? "#E6E1E5" : "#323033"
        }
        contentItem: PlainText {
            objectName: "shell-notice-text"
            wrapMode: Text.Wrap
            color: Theme.dark ? "#1C1B1F" : "#F4EFF4"
            text: bar.notices.text !== "" ? bar.notices.text
                  : bar.notices.args.length > 0
                  ? LocalizationScope.current.format(bar.notices.key, bar.notices.args)
                  : LocalizationScope.current.text(bar.notices.key)
        }
    }
}
