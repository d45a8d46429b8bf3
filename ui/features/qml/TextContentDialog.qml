// The text of a completed text transfer, read once from the engine's file
// when the dialog opens: shown selectable with Copy (which closes the
// dialog 800 ms later), or, when it cannot be read as it was sent, a line
// that says so and no Copy.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property PageSeams seams
    property string taskId

    key: "received-text-dialog-" + taskId
    heading: content.clipboard ? Texts.clipboardText : Texts.textTransfer
    width: Math.min(parent ? parent.width - 48 : 608, 608)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    TextContentModel {
        id: content
        seams: dialog.seams
        taskId: dialog.taskId
        onCloseRequested: if (dialog.opened) dialog.close()
    }

    Item {
        width: parent.width
        height: 320
        BusyIndicator {
            anchors.centerIn: parent
            visible: content.state === "loading"
            running: visible
        }
        PlainText {
            objectName: "received-text-unavailable"
            anchors.centerIn: parent
            width: parent.width
            visible: content.state === "unavailable"
            text: Texts.textPreviewUnavailable
            color: Theme.textSecondary
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        ScrollView {
            anchors.fill: parent
            visible: content.state === "ready"
            clip: true
            SelectableText {
                objectName: "received-text-content"
                width: dialog.availableWidth
                text: content.text
                wrapMode: TextEdit.Wrap
                font.pixelSize: 14
            }
        }
    }

    actions: [
        OutlinedButton {
            objectName: "close-received-text"
            text: Texts.close
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "copy-received-text"
            visible: content.state === "ready"
            text: content.copied ? Texts.copied : Texts.copy
            onClicked: content.copy()
        }
    ]
}
