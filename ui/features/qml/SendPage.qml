// The send tab: how to pick what to send, the selection, the devices that
// can take it and the records of past sends. The shell owns the selection
// and does the work behind every choice (through the seams' sources);
// details, copying a record, the connection and install dialogs go out as
// signals.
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
    signal openTransferDetails(string taskId)
    signal copyReceivedItem(string taskId)
    signal manualConnection()
    signal installElsewhere()

    readonly property var view: pageModel.view
    readonly property bool busy: pageModel.busy
    readonly property bool landscape: Window.width > Window.height
    // Below 600 of width the choice tiles are compact.
    readonly property bool compact: scroller.width < 600

    objectName: "page-send"
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    SendPageModel {
        id: pageModel
        seams: page.seams
        catalogue: LocalizationScope.current
    }

    // One view over the page: what stands above the records is its header,
    // what follows them its footer, and only the records on screen (and a
    // little beyond) have cards, however many are stored.
    ListView {
        id: scroller
        objectName: "send-list"
        anchors.fill: parent
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        model: pageModel.records
        // No current record: a current item would be kept alive off screen.
        currentIndex: -1
        // The header grows as its parts arrive; a view that stands at its
        // top stays there instead of keeping the first record in place.
        property bool pinnedTop: true
        // (The origin of a view of cards of different heights is an
        // estimate: the top is where the header and the first card are.)
        onContentYChanged: pinnedTop = count === 0 ? atYBeginning
                                       : headerItem !== null && itemAtIndex(0) !== null && contentY <= headerItem.y + 0.5
        onOriginYChanged: if (pinnedTop) positionViewAtBeginning()
        Connections {
            target: scroller.headerItem
            function onHeightChanged() { if (scroller.pinnedTop) scroller.positionViewAtBeginning() }
        }

        header: ColumnLayout {
            width: scroller.width
            spacing: 0

            PlainText {
                horizontalAlignment: Text.AlignLeft
                objectName: "send-help"
                Layout.fillWidth: true
                Layout.bottomMargin: 12
                text: page.view.help || ""
                color: Theme.textSecondary
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }

            // The choices, in equal tiles.
            RowLayout {
                objectName: "send-choices"
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.cardGap
                spacing: 10
                SendChoice {
                    key: "choose-files"
                    glyph: "insert_drive_file"
                    label: Texts.files
                    enabled: !page.busy
                    onClicked: pageModel.chooseFiles()
                }
                SendChoice {
                    key: "choose-folder"
                    glyph: "folder"
                    label: Texts.folder
                    enabled: !page.busy
                    onClicked: pageModel.chooseFolder()
                }
                SendChoice {
                    key: "choose-text"
                    glyph: "text_fields"
                    label: Texts.textTransfer
                    enabled: !page.busy
                    onClicked: pageModel.chooseText()
                }
                SendChoice {
                    key: "choose-clipboard"
                    glyph: "content_paste"
                    label: page.view.clipboardReading === true ? Texts.loading : Texts.clipboard
                    enabled: !page.busy && page.view.clipboardReading !== true
                    onClicked: pageModel.chooseClipboard()
                }
            }

            // The selection.
            Item {
                objectName: "send-selection"
                visible: page.view.hasSelection === true
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.cardGap
                implicitHeight: visible ? selectionColumn.implicitHeight + 24 : 0
                Rectangle {
                    anchors.fill: parent
                    radius: Theme.cardRadius
                    color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
                }
                ColumnLayout {
                    id: selectionColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 12
                    anchors.leftMargin: 16
                    spacing: 4

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        PlainText {
                            horizontalAlignment: Text.AlignLeft
                            objectName: "send-selection-summary"
                            Layout.fillWidth: true
                            text: page.view.header || ""
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        TextButton {
                            objectName: "clear-send-selection"
                            text: Texts.clearSelection
                            onClicked: pageModel.clearSelection()
                        }
                    }
                    Repeater {
                        model: page.view.rows || []
                        RowLayout {
                            id: row
                            required property var modelData
                            objectName: "send-selection-row-" + modelData.key
                            Layout.fillWidth: true
                            spacing: 10
                            FeatureIcon {
                                objectName: "send-selection-glyph-" + row.modelData.key
                                visible: row.modelData.glyph !== ""
                                name: row.modelData.glyph
                                size: 20
                                color: Theme.brand
                            }
                            MiddleEllipsisText {
                                objectName: "send-selection-label-" + row.modelData.key
                                Layout.fillWidth: true
                                text: row.modelData.label
                                maximumLines: 2
                                font.pixelSize: 14
                            }
                            PlainText {
                                objectName: "send-selection-size-" + row.modelData.key
                                visible: row.modelData.size !== ""
                                text: row.modelData.size
                                color: Theme.textSecondary
                                font.pixelSize: 13
                            }
                            IconButton {
                                objectName: "remove-send-selection-" + row.modelData.key
                                implicitWidth: 32
                                implicitHeight: 32
                                iconName: "close"
                                tint: Theme.textSecondary
                                tip: Texts.removeSelectedFile
                                onClicked: pageModel.removeGroup(row.modelData.key)
                            }
                        }
                    }
                    Button {
                        id: toggle
                        objectName: "toggle-send-selection"
                        visible: (page.view.more || 0) > 0
                        Layout.fillWidth: true
                        flat: true
                        onClicked: pageModel.toggleExpanded()
                        contentItem: Item {
                            implicitWidth: toggleIcon.width + 6 + toggleText.implicitWidth
                            implicitHeight: 24
                            FeatureIcon {
                                id: toggleIcon
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                name: page.view.expanded === true ? "expand_less" : "expand_more"
                                size: 20
                                width: 20
                                color: Theme.brand
                            }
                            PlainText {
                                id: toggleText
                                objectName: "toggle-send-selection-text"
                                anchors.left: toggleIcon.right
                                anchors.leftMargin: 6
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.view.toggleText || ""
                                color: Theme.brand
                                font.pixelSize: Theme.buttonTextSize
                                font.weight: Font.DemiBold
                            }
                        }
                        background: Rectangle {
                            radius: 10
                            color: toggle.down ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10) : "transparent"
                        }
                    }
                }
            }

            // Nearby devices.
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.bottomMargin: 8
                spacing: 8
                PlainText {
                    horizontalAlignment: Text.AlignLeft
                    objectName: "nearby-devices-title"
                    text: Texts.nearbyDevices
                    font.pixelSize: Theme.titleTextSize
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.maximumWidth: scroller.width * 0.5
                }
                PlainText {
                    horizontalAlignment: Text.AlignLeft
                    objectName: "nearby-device-count"
                    Layout.fillWidth: true
                    text: page.view.deviceCount || ""
                    color: Theme.textSecondary
                    font.pixelSize: 13
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                IconButton {
                    objectName: "refresh-devices"
                    iconName: "refresh"
                    tip: Texts.refreshDevices
                    enabled: !page.busy
                    onClicked: pageModel.refresh()
                }
                IconButton {
                    objectName: "add-fallback-connection"
                    iconName: "link"
                    tip: Texts.manualConnection
                    enabled: !page.busy
                    onClicked: page.manualConnection()
                }
            }

            AppProgressBar {
                objectName: "discovery-loading"
                Accessible.name: Texts.discoveryLoading
                visible: page.view.discovery === "loading"
                indeterminate: true
                Layout.fillWidth: true
                Layout.bottomMargin: Theme.cardGap
            }
            ActionMessage {
                key: "discovery-denied"
                objectName: key
                implicitHeight: visible ? 150 : 0
                visible: page.view.discovery === "denied"
                Layout.fillWidth: true
                message: Texts.discoveryDenied
                actionLabel: Texts.retry
                onTriggered: pageModel.refresh()
            }
            ActionMessage {
                key: "wireless-data-denied"
                objectName: key
                implicitHeight: visible ? 150 : 0
                visible: page.view.discovery === "wirelessDataDenied"
                Layout.fillWidth: true
                message: Texts.wirelessDataRequired
                actionLabel: Texts.openSystemSettings
            }
            ColumnLayout {
                visible: page.view.discovery === "ready" && pageModel.devices.count === 0
                Layout.fillWidth: true
                spacing: 4
                PlainText {
                    objectName: "devices-empty"
                    Layout.fillWidth: true
                    text: Texts.noDevices
                    color: Theme.textSecondary
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }
                InstallButton {
                    key: "devices-empty-install-elsewhere"
                    glyph: "get_app"
                    label: Texts.installOtherDeviceMissing
                }
            }
            Repeater {
                model: page.view.discovery === "ready" ? pageModel.devices : null
                DeviceCard {
                    Layout.fillWidth: true
                    seams: page.seams
                    deviceId: itemId
                    hasSelection: page.view.hasSelection === true
                    onSendTo: (deviceId) => pageModel.sendTo(deviceId)
                }
            }
            InstallButton {
                visible: page.view.discovery === "ready" && pageModel.devices.count > 0
                key: "devices-install-elsewhere"
                glyph: "add"
                label: Texts.installOtherDevices
            }

            // The send records.
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.bottomMargin: 8
                PlainText {
                    horizontalAlignment: Text.AlignLeft
                    objectName: "transfers-title"
                    Layout.fillWidth: true
                    text: Texts.sendRecords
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
        }

        delegate: TransferCard {
            width: ListView.view ? ListView.view.width : 0
            seams: page.seams
            taskId: itemId
            landscape: page.landscape
            onOpenTransferDetails: (id) => page.openTransferDetails(id)
            onCopyReceivedItem: (id) => page.copyReceivedItem(id)
        }

        footer: ColumnLayout {
            width: scroller.width
            spacing: 0
            ColumnLayout {
                objectName: "transfers-empty"
                visible: pageModel.records.count === 0
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 16
                spacing: 6
                FeatureIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "unarchive"
                    size: 32
                    color: Theme.textMuted
                }
                PlainText {
                    Layout.fillWidth: true
                    text: Texts.noTransfers
                    color: Theme.textMuted
                    horizontalAlignment: Text.AlignHCenter
                }
            }
            Item { implicitHeight: 24 }
        }
    }

    ConfirmClearRecords {
        id: clearDialog
        controller: pageModel
        direction: "send"
    }

    // One choice tile: a symbol above a one-line label.
    component SendChoice: Button {
        id: tile
        property string key
        property string glyph
        property string label
        objectName: key
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: page.compact ? 64 : 84
        Accessible.name: label
        contentItem: Column {
            spacing: page.compact ? 2 : 6
            topPadding: page.compact ? 8 : 14
            FeatureIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: tile.glyph
                size: page.compact ? 22 : 28
                color: tile.enabled ? Theme.brand : Theme.textMuted
            }
            PlainText {
                objectName: tile.key + "-label"
                width: parent.width
                text: tile.label
                horizontalAlignment: Text.AlignHCenter
                color: tile.enabled ? Theme.textPrimary : Theme.textMuted
                font.pixelSize: page.compact ? 12 : 14
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        background: Rectangle {
            radius: Theme.cardRadius
            color: tile.down ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12)
                             : Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
        }
    }

    // A text button with a symbol that opens the install-elsewhere dialog.
    component InstallButton: Button {
        id: install
        property string key
        property string glyph
        property string label
        objectName: key
        flat: true
        Layout.alignment: Qt.AlignHCenter
        Accessible.name: label
        onClicked: page.installElsewhere()
        contentItem: Item {
            implicitWidth: installIcon.width + 6 + installText.implicitWidth
            implicitHeight: 24
            FeatureIcon {
                id: installIcon
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                name: install.glyph
                size: 18
                width: 18
                color: Theme.brand
            }
            PlainText {
                id: installText
                anchors.left: installIcon.right
                anchors.leftMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: install.label
                color: Theme.brand
                font.pixelSize: Theme.buttonTextSize
                font.weight: Font.DemiBold
            }
        }
        background: Rectangle {
            radius: height / 2
            color: install.down ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12) : "transparent"
        }
    }
}
