// Setting a device's local remark: at most 32 user-perceived characters
// (a typed character past them is refused), no control or direction
// characters (refused with the help text), empty removes the remark.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property DeviceCardModel model
    property string deviceId
    property string originalName
    property string currentRemark
    property bool failed: false

    key: "device-remark-dialog-" + deviceId
    heading: Texts.editDeviceRemark
    width: Math.min(parent ? parent.width - 32 : 400, 400)

    onAboutToShow: {
        failed = false
        input.lastAccepted = ""
        input.text = currentRemark
    }
    onOpened: input.forceActiveFocus()

    function save() {
        if (!model) return
        if (model.saveRemark(input.text)) {
            dialog.close()
        } else {
            failed = true
        }
    }

    PlainText {
        width: parent.width
        text: dialog.model ? dialog.model.view.originalLine || "" : ""
        color: Theme.textSecondary
        font.pixelSize: 13
        wrapMode: Text.WrapAnywhere
        maximumLineCount: 2
        elide: Text.ElideRight
    }
    PlainText {
        width: parent.width
        text: Texts.deviceRemark
        color: Theme.textSecondary
        font.pixelSize: 12
    }
    Item {
        width: parent.width
        implicitHeight: input.implicitHeight
        AppTextField {
            id: input
            objectName: "device-remark-input"
            property string lastAccepted: ""
            anchors.left: parent.left
            anchors.right: parent.right
            rightPadding: text.length > 0 ? 44 : 14
            placeholderText: dialog.originalName
            Accessible.name: Texts.deviceRemark
            onAccepted: dialog.save()
            // A typed character past the limit is refused; a paste keeps
            // what fits.
            onTextChanged: {
                const kept = dialog.model ? dialog.model.limitedRemark(lastAccepted, text) : text
                if (kept !== text) {
                    const cursor = Math.min(cursorPosition, kept.length)
                    text = kept
                    cursorPosition = cursor
                    return
                }
                lastAccepted = text
                dialog.failed = false
            }
        }
        IconButton {
            objectName: "device-remark-clear"
            visible: input.text.length > 0
            anchors.right: input.right
            anchors.verticalCenter: input.verticalCenter
            iconName: "close"
            tint: Theme.textSecondary
            onClicked: { input.text = ""; dialog.failed = false }
        }
    }
    PlainText {
        objectName: "device-remark-help"
        width: parent.width
        text: dialog.failed ? Texts.deviceNameHelp : Texts.deviceRemarkHelp
        color: dialog.failed ? Theme.error : Theme.textSecondary
        font.pixelSize: 12
        wrapMode: Text.Wrap
        maximumLineCount: 3
    }
    PlainText {
        objectName: "device-remark-counter"
        anchors.right: parent.right
        text: dialog.model ? dialog.model.counterText(input.text) : ""
        color: Theme.textMuted
        font.pixelSize: 12
    }

    actions: [
        OutlinedButton {
            objectName: "device-remark-cancel"
            text: Texts.cancel
            onClicked: dialog.close()
        },
        FilledButton {
            objectName: "device-remark-save"
            text: Texts.save
            onClicked: dialog.save()
        }
    ]
}
