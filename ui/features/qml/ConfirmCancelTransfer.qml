// The confirmation before cancelling a transfer: only the confirming
// button answers yes (`confirmed`), once; Close, Escape or a click outside
// change nothing.
import QtQuick
import Tarnuvo.L10n
import Tarnuvo.App

AppDialog {
    id: dialog
    property string taskId
    property bool answered: false
    signal confirmed()

    key: "cancel-transfer-dialog-" + taskId
    heading: Texts.cancelTransferTitle
    onAboutToShow: answered = false

    PlainText {
        width: parent.width
        text: Texts.cancelTransferMessage
        color: Theme.textSecondary
        wrapMode: Text.Wrap
    }

    actions: [
        OutlinedButton {
            objectName: "close-cancel-" + dialog.taskId
            text: Texts.close
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "confirm-cancel-" + dialog.taskId
            text: Texts.cancelTransferConfirm
            danger: true
            enabled: !dialog.answered
            onClicked: {
                dialog.answered = true
                dialog.close()
                dialog.confirmed()
            }
        }
    ]
}
