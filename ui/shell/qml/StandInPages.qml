// The pages of the three tabs and the transfer details page: the receive
// and send pages, and stand-ins with their element keys until the other
// pages take their place. The
// settings page holds the receiving settings and the entry that shows how
// to install the app elsewhere.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features
import Tarnuvo.Receive

Item {
    id: pages
    required property QtObject shell
    signal installElsewhere()
    // The device connection dialog on its add-device tab.
    signal manualConnection()

    // Made each time the tab is shown (it asks for this device's
    // addresses once per showing).
    Loader {
        anchors.fill: parent
        active: pages.shell.selectedTab === "receive" && pages.shell.openDetailsId === "" && pages.shell.hasSnapshot
        sourceComponent: ReceivePage {
            seams: pages.shell.pageSeams
            onAcceptIncoming: (offerId) => pages.shell.acceptFromPrompt(offerId)
            onOpenTransferDetails: (taskId) => pages.shell.openTransferDetails(taskId)
            onCopyReceivedItem: (taskId) => pages.shell.copyReceivedItem(taskId)
        }
    }

    // Made each time its tab shows, like the receive page.
    Loader {
        anchors.fill: parent
        active: pages.shell.selectedTab === "send" && pages.shell.openDetailsId === "" && pages.shell.hasSnapshot
        sourceComponent: SendPage {
            seams: pages.shell.pageSeams
            onOpenTransferDetails: (taskId) => pages.shell.openTransferDetails(taskId)
            onCopyReceivedItem: (taskId) => pages.shell.copyReceivedItem(taskId)
            onManualConnection: pages.manualConnection()
            onInstallElsewhere: pages.installElsewhere()
        }
    }

    Flickable {
        objectName: "page-settings"
        visible: pages.shell.selectedTab === "settings" && pages.shell.openDetailsId === ""
        anchors.fill: parent
        contentHeight: settingsColumn.height
        clip: true
        Column {
            id: settingsColumn
            width: parent.width
            spacing: 12
            ReceiveSettings { width: parent.width }
            OutlinedButton {
                objectName: "open-screenshot-hotkey"
                text: Texts.screenshotHotkey + (pages.shell.screenshotHotkeyLabel !== ""
                                                ? " · " + pages.shell.screenshotHotkeyLabel
                                                : " · " + Texts.screenshotHotkeyDisabled)
                onClicked: {
                    // The shortcut in force is off while the dialog records.
                    pages.shell.pauseScreenshotHotkey()
                    hotkeyDialog.model = pages.shell.newScreenshotHotkeyModel()
                    hotkeyDialog.open()
                }
            }
            OutlinedButton {
                objectName: "open-install-elsewhere"
                text: Texts.installOtherDevices
                onClicked: pages.installElsewhere()
            }
            PlainText {
                objectName: "settings-engine-version"
                color: Theme.textMuted
                text: pages.shell.engineVersion
            }
        }
    }

    ScreenshotHotkeyDialog {
        id: hotkeyDialog
        parent: Overlay.overlay
        onFinished: (result) => {
            if (result !== true) pages.shell.resumeScreenshotHotkey()
        }
    }

    Column {
        objectName: "transfer-details-page"
        visible: pages.shell.openDetailsId !== ""
        width: parent.width
        spacing: 8
        TextButton {
            objectName: "transfer-details-back"
            text: Texts.close
            onClicked: pages.shell.transferDetailsClosed(pages.shell.openDetailsId)
        }
        PlainText {
            objectName: "transfer-details-id"
            color: Theme.textSecondary
            text: pages.shell.openDetailsId
        }
    }
}
