// The two update dialogs of the shell: an update is available (required:
// no Later, and neither the barrier nor Escape closes it), and an update is
// ready to install. Each answers the shell once when it closes.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: dialogs
    required property QtObject shell

    // Texts from Texts or the update controller joined without words of
    // their own: side by side, or as paragraphs.
    function besides(first, second) { return first + " \u00b7 " + second }
    function paragraphs(first, second) { return first !== "" ? first + "\n\n" + second : second }

    Connections {
        target: dialogs.shell
        function onUpdateDialogRequested() {
            if (dialogs.shell.updateDialog === "available") available.open()
            else if (dialogs.shell.updateDialog === "ready") ready.open()
        }
    }

    component Heading: Row {
        property string glyph
        property string title
        width: parent.width
        spacing: 12
        FeatureIcon {
            anchors.verticalCenter: parent.verticalCenter
            name: parent.glyph
            size: 28
            color: Theme.brand
        }
        PlainText {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 40
            text: parent.title
            font.pixelSize: Theme.dialogTitleSize
            font.bold: true
            wrapMode: Text.Wrap
        }
    }

    AppDialog {
        id: available
        key: "update-available-dialog"
        property bool answered: false
        readonly property bool required: dialogs.shell.updateRequired
        closePolicy: required ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
        onAboutToShow: answered = false
        onClosed: if (!answered) dialogs.shell.answerUpdateDialog(false)
        function answer(value) {
            answered = true
            close()
            dialogs.shell.answerUpdateDialog(value)
        }

        Heading {
            objectName: "update-available-title"
            glyph: "new_releases"
            title: available.required ? dialogs.besides(Texts.updateRequired, dialogs.shell.updateVersion)
                                      : Texts.updateAvailable(dialogs.shell.updateVersion)
        }
        ScrollView {
            visible: dialogs.shell.updateMessage !== ""
            width: parent.width
            height: Math.min(availableText.implicitHeight, 200)
            PlainText {
                id: availableText
                objectName: "update-available-message"
                width: available.availableWidth
                wrapMode: Text.Wrap
                color: Theme.textSecondary
                text: dialogs.shell.updateMessage
            }
        }
        actions: [
            OutlinedButton {
                objectName: "update-later"
                visible: !available.required
                text: Texts.updateLater
                onClicked: available.answer(false)
            },
            FilledButton {
                objectName: "update-main"
                text: dialogs.shell.updateStoreAction ? Texts.updateGoToStore : Texts.updateDownloadAndInstall
                onClicked: available.answer(true)
            }
        ]
    }

    AppDialog {
        id: ready
        key: "update-ready-dialog"
        property bool answered: false
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onAboutToShow: answered = false
        onClosed: if (!answered) dialogs.shell.answerUpdateDialog(false)
        function answer(value) {
            answered = true
            close()
            dialogs.shell.answerUpdateDialog(value)
        }

        Heading {
            objectName: "update-ready-title"
            glyph: "download"
            title: Texts.updateReadyTitle(dialogs.shell.updateVersion)
        }
        PlainText {
            objectName: "update-ready-message"
            width: parent.width
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            text: dialogs.paragraphs(dialogs.shell.updateMessage, Texts.updateStaged)
        }
        actions: [
            OutlinedButton {
                objectName: "update-install-on-quit"
                text: Texts.updateInstallOnQuit
                onClicked: ready.answer(false)
            },
            FilledButton {
                objectName: "update-restart-now"
                text: Texts.updateRestartNow
                onClicked: ready.answer(true)
            }
        ]
    }
}
