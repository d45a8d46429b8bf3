// A failed transfer's diagnostic text as the task was when the dialog
// opened, selectable, with Copy (the dialog stays) and Close.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property PageSeams seams
    property string taskId

    key: "error-dialog-" + taskId
    heading: Texts.transferErrorDetails
    width: Math.min(parent ? parent.width - 48 : 608, 608)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    ErrorDetailsModel {
        id: details
        seams: dialog.seams
        catalogue: LocalizationScope.current
        taskId: dialog.taskId
    }

    ScrollView {
        width: parent.width
        height: Math.min(diagnostic.implicitHeight, 320)
        clip: true
        SelectableText {
            id: diagnostic
            objectName: "error-diagnostic-text"
            width: dialog.availableWidth
            text: details.text
            wrapMode: TextEdit.Wrap
            font.pixelSize: 13
        }
    }

    actions: [
        CopyFeedback {
            id: copier
            text: details.text
            OutlinedButton {
                objectName: "copy-error-details"
                text: copier.copied ? Texts.copied : Texts.copy
                onClicked: copier.copy()
            }
        },
        FilledButton {
            objectName: "close-error-details"
            text: Texts.close
            onClicked: dialog.close()
        }
    ]
}
