// The receive tab: this device's card (name, code, discovery status and,
// in landscape, its addresses), at most one notice, the incoming requests
// and file conflicts that wait for a decision, the received records and
// the receive folder. Everything the page does goes to the shell: through
// the controller in the seams, or out as the signals below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: page
    property PageSeams seams
    signal acceptIncoming(string offerId)
    signal copyReceivedItem(string taskId)
    signal openTransferDetails(string taskId)

    readonly property var view: pageModel.view
    readonly property bool busy: pageModel.busy
    readonly property bool landscape: Window.width > Window.height

    objectName: "page-receive"
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    function roleColor(role) {
        return role === "success" ? Theme.success : role === "error" ? Theme.error
             : role === "warning" ? Theme.warning : Theme.brand
    }

    ReceivePageModel {
        id: pageModel
        seams: page.seams
        catalogue: LocalizationScope.current
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroller.width
            spacing: 0

            // This device.
            Item {
                objectName: "receive-ready-card"
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.cardGap
                implicitHeight: Math.max(148, deviceRow.implicitHeight + 40)

                Rectangle {
                    id: hero
                    anchors.fill: parent
                    radius: Theme.cardRadius
                    color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, Theme.dark ? 0.16 : 0.08)
                    clip: true
                    ReceiveSignalPainter {
                        objectName: "receive-signal"
                        anchors.fill: parent
                        color: Theme.brand
                    }
                }

                RowLayout {
                    id: deviceRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 20
                    spacing: 18

                    Rectangle {
                        Layout.alignment: Qt.AlignVCenter
                        implicitWidth: 72
                        implicitHeight: 72
                        radius: 36
                        color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.14)
                        FeatureIcon {
                            anchors.centerIn: parent
                            name: page.view.platformGlyph || "devices"
                            size: 34
                            color: Theme.brand
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 6

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainText {
                                horizontalAlignment: Text.AlignLeft
                                objectName: "receive-device-name"
                                // Beside its edit button; shortened only when it does not fit.
                                Layout.fillWidth: implicitWidth > parent.width - 44
                                text: (page.view.deviceName || "") !== "" ? page.view.deviceName : Texts.preparing
                                font.pixelSize: 20
                                font.weight: Font.Bold
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            IconButton {
                                objectName: "receive-edit-device-name"
                                iconName: "edit"
                                tip: Texts.editDeviceName
                                enabled: (page.view.deviceName || "") !== "" && !page.busy
                                onClicked: page.openNameDialog()
                            }
                            Item { Layout.fillWidth: true }
                        }

                        CopyFeedback {
                            id: codeCopy
                            Layout.alignment: Qt.AlignLeft
                            text: page.view.code || ""
                            Button {
                                objectName: "copy-local-device-code"
                                flat: true
                                padding: 6
                                leftPadding: 12
                                rightPadding: 12
                                Accessible.name: Texts.copy
                                ToolTip.visible: hovered
                                ToolTip.text: Texts.copy
                                onClicked: codeCopy.copy()
                                contentItem: Row {
                                    spacing: 6
                                    PlainText {
                                        horizontalAlignment: Text.AlignLeft
                                        objectName: "receive-device-code"
                                        text: Texts.deviceShortCode(codeCopy.text)
                                        font.pixelSize: 13
                                        font.weight: Font.DemiBold
                                        color: Theme.textPrimary
                                    }
                                    FeatureIcon {
                                        name: codeCopy.copied ? "check" : "content_copy"
                                        size: 16
                                        color: codeCopy.copied ? Theme.success : Theme.textSecondary
                                    }
                                }
                                background: Rectangle {
                                    radius: height / 2
                                    color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, 0.85)
                                }
                            }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            Rectangle {
                                Layout.alignment: Qt.AlignTop
                                Layout.topMargin: 4
                                implicitWidth: 10
                                implicitHeight: 10
                                radius: 5
                                color: page.roleColor(page.view.statusColor)
                                // A soft glow of its own colour.
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 18
                                    height: 18
                                    radius: 9
                                    z: -1
                                    color: parent.color
                                    opacity: 0.22
                                }
                            }
                            PlainText {
                                horizontalAlignment: Text.AlignLeft
                                objectName: "receive-status"
                                Layout.fillWidth: true
                                text: page.view.statusText || ""
                                color: page.roleColor(page.view.statusColor)
                                font.pixelSize: 13
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }

                        PlainText {
                            horizontalAlignment: Text.AlignLeft
                            objectName: "receive-addresses"
                            visible: page.landscape
                            Layout.fillWidth: true
                            text: page.view.addresses || ""
                            color: Theme.textSecondary
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                }
            }

            // At most one notice.
            Item {
                objectName: page.view.notice || ""
                visible: (page.view.notice || "") !== ""
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.cardGap
                implicitHeight: noticeRow.implicitHeight + 32
                Rectangle {
                    anchors.fill: parent
                    radius: Theme.cardRadius
                    color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.08)
                    border.width: 1
                    border.color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.30)
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: pageModel.openNotice()
                }
                RowLayout {
                    id: noticeRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 16
                    spacing: 12
                    FeatureIcon {
                        name: page.view.noticeGlyph || "shield"
                        size: 24
                        color: Theme.error
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        PlainText {
                            horizontalAlignment: Text.AlignLeft
                            Layout.fillWidth: true
                            text: page.view.noticeTitle || ""
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            wrapMode: Text.Wrap
                        }
                        PlainText {
                            horizontalAlignment: Text.AlignLeft
                            Layout.fillWidth: true
                            text: page.view.noticeBody || ""
                            color: Theme.textSecondary
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                    }
                    FeatureIcon {
                        name: "open_in_new"
                        size: 20
                        color: Theme.textSecondary
                    }
                }
            }

            // Requests and conflicts that wait for a decision.
            SectionTitle {
                key: "incoming-requests-title"
                visible: pageModel.offers.count > 0
                Layout.fillWidth: true
                title: Texts.incomingRequests
            }
            Repeater {
                model: pageModel.offers
                OfferCard {
                    Layout.fillWidth: true
                    seams: page.seams
                    offerId: itemId
                    onAccept: (offerId) => page.acceptIncoming(offerId)
                }
            }
            SectionTitle {
                key: "file-conflicts-title"
                visible: pageModel.conflicts.count > 0
                Layout.fillWidth: true
                title: Texts.fileConflicts
            }
            Repeater {
                model: pageModel.conflicts
                ConflictCard {
                    Layout.fillWidth: true
                    seams: page.seams
                    conflictId: itemId
                }
            }

            // The received records.
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.bottomMargin: 8
                PlainText {
                    horizontalAlignment: Text.AlignLeft
                    objectName: "transfers-title"
                    Layout.fillWidth: true
                    text: Texts.receiveRecords
                    font.pixelSize: Theme.titleTextSize
                    elide: Text.ElideRight
                }
                IconButton {
                    objectName: "clear-records"
                    visible: page.view.showClear === true
                    enabled: !page.busy
                    iconName: "delete_sweep"
                    tip: Texts.clearRecords
                    onClicked: clearDialog.open()
                }
            }
            Repeater {
                model: pageModel.records
                TransferCard {
                    Layout.fillWidth: true
                    seams: page.seams
                    taskId: itemId
                    landscape: page.landscape
                    onOpenTransferDetails: (id) => page.openTransferDetails(id)
                    onCopyReceivedItem: (id) => page.copyReceivedItem(id)
                }
            }
            PlainText {
                objectName: "transfers-empty"
                visible: pageModel.records.count === 0
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 16
                text: Texts.noTransfers
                color: Theme.textMuted
                horizontalAlignment: Text.AlignHCenter
            }

            // Where received files land.
            Item {
                id: folderCard
                objectName: "receive-directory"
                readonly property bool tappable: page.view.folderTappable === true
                Layout.fillWidth: true
                implicitHeight: folderRow.implicitHeight + 32 + Theme.cardGap
                Rectangle {
                    width: parent.width
                    height: parent.height - Theme.cardGap
                    radius: Theme.cardRadius
                    color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: parent.tappable
                    cursorShape: parent.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: pageModel.openFolder()
                }
                RowLayout {
                    id: folderRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 16
                    spacing: 12
                    FeatureIcon {
                        name: "folder"
                        size: 24
                        color: Theme.brand
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        PlainText {
                            horizontalAlignment: Text.AlignLeft
                            objectName: "receive-directory-title"
                            Layout.fillWidth: true
                            text: folderCard.tappable ? Texts.viewReceivedFiles : Texts.receiveLocationTitle
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                        PlainText {
                            horizontalAlignment: Text.AlignLeft
                            objectName: "receive-directory-label"
                            Layout.fillWidth: true
                            text: (page.view.folderLabel || "") !== "" ? page.view.folderLabel : Texts.receiveFolderPreparing
                            color: Theme.textSecondary
                            font.pixelSize: 13
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                        }
                    }
                    FeatureIcon {
                        visible: folderCard.tappable
                        name: Qt.application.layoutDirection === Qt.RightToLeft ? "chevron_left" : "chevron_right"
                        size: 22
                        color: Theme.textSecondary
                    }
                }
            }
        }
    }

    ConfirmClearRecords {
        id: clearDialog
        controller: pageModel
        direction: "receive"
    }
    // The device name dialog, made for each opening and gone once closed.
    function openNameDialog() {
        const dialog = nameDialog.createObject(Overlay.overlay, { currentName: page.view.deviceName || "" })
        dialog.closed.connect(() => dialog.destroy())
        dialog.open()
    }
    Component {
        id: nameDialog
        DeviceNameDialog {
            seams: page.seams ? page.seams.dialogSeams : null
        }
    }
}
