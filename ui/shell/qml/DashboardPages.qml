// The pages of the three tabs: the receive, send and settings pages, each
// made when its tab shows. Their notices, copies and requests for details
// and dialogs go to the shell.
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
        active: pages.shell.selectedTab === "receive" && pages.shell.hasSnapshot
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
        active: pages.shell.selectedTab === "send" && pages.shell.hasSnapshot
        sourceComponent: SendPage {
            seams: pages.shell.pageSeams
            onOpenTransferDetails: (taskId) => pages.shell.openTransferDetails(taskId)
            onCopyReceivedItem: (taskId) => pages.shell.copyReceivedItem(taskId)
            onManualConnection: pages.manualConnection()
            onInstallElsewhere: pages.installElsewhere()
        }
    }

    // Made each time its tab shows (its storage scan runs per showing).
    Loader {
        anchors.fill: parent
        active: pages.shell.selectedTab === "settings"
        sourceComponent: SettingsPage {
            seams: pages.shell.settingsSeams
            shortcuts: pages.shell
            hostShowsNotices: true
            onNotice: (text) => pages.shell.showNoticeText(text)
            onInstallElsewhere: pages.installElsewhere()
        }
    }
}
