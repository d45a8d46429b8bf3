// The pages of the three tabs and the transfer details page: the receive
// and settings pages, and stand-ins with their element keys until the
// other pages take their place.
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

    // Two texts that each come from Texts or the engine, side by side; the
    // separator carries no word.
    function besides(first, second) { return first + " \u00b7 " + second }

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

    Column {
        objectName: "page-send"
        visible: pages.shell.selectedTab === "send" && pages.shell.openDetailsId === ""
        width: parent.width
        spacing: 8
        SectionTitle { title: Texts.send }
        PlainText {
            objectName: "page-send-device-name"
            text: pages.shell.localDeviceName
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        PlainText {
            objectName: "page-send-count"
            color: Theme.textSecondary
            text: pages.shell.sendTransferCount
        }
        // The sources.
        Flow {
            width: parent.width
            spacing: 8
            OutlinedButton {
                objectName: "choose-files"
                text: Texts.files
                enabled: !pages.shell.busy
                onClicked: pages.shell.chooseFiles()
            }
            OutlinedButton {
                objectName: "choose-folder"
                text: Texts.folder
                enabled: !pages.shell.busy
                onClicked: pages.shell.chooseDirectory()
            }
            OutlinedButton {
                objectName: "choose-text"
                text: Texts.textTransfer
                enabled: !pages.shell.busy
                onClicked: pages.shell.chooseText()
            }
            OutlinedButton {
                objectName: "choose-clipboard"
                text: Texts.clipboard
                enabled: !pages.shell.busy && !pages.shell.clipboardLoading
                onClicked: pages.shell.chooseClipboard()
            }
        }
        // The selection.
        Column {
            objectName: "send-selection"
            visible: pages.shell.selection.length > 0
            width: parent.width
            spacing: 4
            Row {
                spacing: 8
                PlainText {
                    objectName: "send-selection-count"
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.textSecondary
                    text: Texts.itemsSelected(pages.shell.selection.length)
                }
                TextButton {
                    objectName: "clear-selection"
                    text: Texts.clearSelection
                    onClicked: pages.shell.clearSelection()
                }
            }
            Repeater {
                model: pages.shell.selection
                Rectangle {
                    required property var modelData
                    required property int index
                    objectName: "send-selection-item-" + index
                    width: parent.width
                    height: itemRow.implicitHeight + 16
                    radius: Theme.cardRadius
                    color: Theme.surface
                    RowLayout {
                        id: itemRow
                        anchors.fill: parent
                        anchors.margins: 8
                        anchors.leftMargin: 16
                        FeatureIcon {
                            name: modelData.isText ? "notes"
                                  : modelData.isClipboard ? "content_paste"
                                  : modelData.isDirectory ? "folder" : "description"
                        }
                        PlainText {
                            Layout.fillWidth: true
                            elide: Text.ElideMiddle
                            text: modelData.isText && modelData.isClipboard ? Texts.clipboardText
                                  : modelData.isClipboard ? Texts.clipboardImage
                                  : modelData.title
                        }
                        TextButton {
                            objectName: "remove-selection-item-" + index
                            text: Texts.removeSelectedFile
                            onClicked: pages.shell.removeSelectionItem(index)
                        }
                    }
                }
            }
        }
        // The devices to send to.
        Repeater {
            model: pages.shell.devices
            OutlinedButton {
                required property var modelData
                objectName: "send-to-" + modelData.id
                text: pages.besides(Texts.send, modelData.name)
                enabled: !pages.shell.busy && pages.shell.selection.length > 0
                onClicked: pages.shell.sendTo(modelData.id)
            }
        }
    }

    // Made each time its tab shows (its storage scan runs per showing).
    Loader {
        anchors.fill: parent
        active: pages.shell.selectedTab === "settings" && pages.shell.openDetailsId === ""
        sourceComponent: SettingsPage {
            seams: pages.shell.settingsSeams
            shortcuts: pages.shell
            onInstallElsewhere: pages.installElsewhere()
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
