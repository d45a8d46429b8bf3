// Joining two devices by hand, in two tabs: this device shows its
// addresses and its signed connection code (also as a QR code, until it
// expires), add device takes the other device's address or code. The
// details are fetched on opening whichever tab shows. A successful add
// closes the dialog; an already listed device closes it with `notice`;
// any other failure keeps the input and shows the message's text.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property ShellDialogSeams seams
    // "thisDevice" or "addDevice".
    property string initialTab: "thisDevice"
    property string initialInput: ""
    // A text for the window's snack bar, once this dialog has closed.
    signal notice(string text)
    signal finished()
    readonly property alias model: model

    key: "fallback-connection-dialog"
    readonly property bool addingDevice: model.tab === "addDevice"
    // Named for screen readers by the tab on show (it has no heading).
    title: addingDevice ? Texts.addDevice : Texts.thisDeviceInfo
    width: Math.min(parent ? parent.width - 32 : 608, 560 + leftPadding + rightPadding)
    closePolicy: model.connecting ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    onAboutToShow: {
        input.text = initialInput
        model.tab = initialTab
        model.start()
    }
    onClosed: {
        model.dismiss()
        finished()
    }

    DeviceConnectionModel {
        id: model
        seams: dialog.seams
        onAdded: dialog.close()
        onAlreadyListed: {
            const text = Texts.messageDeviceAlreadyListed
            dialog.close()
            dialog.notice(text)
        }
    }

    function connectDevice() { model.connectDevice(input.text) }

    // The tab bar: two equal tabs in a rounded tray, the selected one raised.
    Rectangle {
        id: tray
        width: parent.width
        height: 48
        radius: 14
        color: Theme.surfaceMuted
        enabled: !model.connecting
        opacity: enabled ? 1 : 0.6

        Row {
            anchors.fill: parent
            anchors.margins: 4
            Repeater {
                model: [
                    { name: "thisDevice", icon: "devices", label: Texts.thisDeviceInfo },
                    { name: "addDevice", icon: "add_link", label: Texts.addDevice }
                ]
                delegate: AbstractButton {
                    id: tab
                    required property var modelData
                    readonly property bool selected: dialog.model.tab === modelData.name
                    objectName: "device-dialog-tab-" + modelData.name
                    width: (tray.width - 8) / 2
                    height: tray.height - 8
                    Accessible.role: Accessible.PageTab
                    Accessible.name: modelData.label
                    onClicked: {
                        if (selected) return
                        // A half-typed input loses the focus before the tab changes.
                        tray.forceActiveFocus()
                        dialog.model.tab = modelData.name
                    }
                    background: Rectangle {
                        radius: 10
                        color: tab.selected ? Theme.surface : "transparent"
                        border.width: tab.selected ? 1 : 0
                        border.color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.12)
                    }
                    contentItem: Row {
                        spacing: 8
                        leftPadding: Math.max(0, (tab.width - implicitWidth) / 2)
                        FeatureIcon {
                            name: tab.modelData.icon
                            size: 18
                            anchors.verticalCenter: parent.verticalCenter
                            color: tab.selected ? Theme.brand : Theme.textSecondary
                        }
                        PlainText {
                            text: tab.modelData.label
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, tab.width - 40)
                            elide: Text.ElideRight
                            font.bold: tab.selected
                            color: tab.selected ? Theme.textPrimary : Theme.textSecondary
                        }
                    }
                }
            }
        }
    }

    PlainText {
        objectName: "fallback-dialog-title"
        width: parent.width
        visible: model.tab === "thisDevice"
        text: Texts.connectionDetailsHelp
        color: Theme.textSecondary
        wrapMode: Text.Wrap
    }

    Flickable {
        id: scroller
        objectName: "fallback-connection-scroll"
        width: parent.width
        readonly property real available: (dialog.parent ? dialog.parent.height : 720) - 260
        height: Math.min(contentHeight, Math.max(160, available))
        contentHeight: model.tab === "thisDevice" ? thisDevice.implicitHeight : addDevice.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // This device: its name and platform, then the share card.
        Column {
            id: thisDevice
            objectName: "this-device-tab-content"
            visible: model.tab === "thisDevice"
            width: scroller.width
            spacing: 12

            Row {
                width: parent.width
                spacing: 12
                Repeater {
                    model: [
                        { label: Texts.deviceName, value: dialog.model.localDeviceName, key: "local-device-name" },
                        { label: Texts.deviceType, value: dialog.model.deviceType, key: "local-device-type" }
                    ]
                    delegate: Column {
                        required property var modelData
                        width: (thisDevice.width - 12) / 2
                        spacing: 2
                        PlainText {
                            width: parent.width
                            text: modelData.label
                            horizontalAlignment: Text.AlignLeft
                            color: Theme.textMuted
                            font.pixelSize: 12
                            elide: Text.ElideRight
                        }
                        SelectableText {
                            objectName: modelData.key
                            width: parent.width
                            visible: modelData.value.length > 0
                            text: modelData.value
                            horizontalAlignment: TextEdit.AlignLeft
                            wrapMode: TextEdit.Wrap
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                        PlainText {
                            width: parent.width
                            visible: modelData.value.length === 0
                            text: Texts.unavailable
                            color: Theme.textMuted
                            font.pixelSize: 15
                        }
                    }
                }
            }

            Rectangle {
                objectName: "fallback-share-card"
                width: parent.width
                height: share.implicitHeight + 32
                radius: Theme.cardRadius
                color: Theme.surfaceMuted

                Column {
                    id: share
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12

                    Item {
                        width: parent.width
                        height: 40
                        PlainText {
                            anchors.left: parent.left
                            anchors.right: refresh.left
                            anchors.verticalCenter: parent.verticalCenter
                            text: Texts.ipAndPort
                            horizontalAlignment: Text.AlignLeft
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                        }
                        IconButton {
                            id: refresh
                            objectName: "refresh-fallback-details"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            enabled: !dialog.model.refreshing
                            iconName: "refresh"
                            tip: Texts.generateFreshDetails
                            onClicked: dialog.model.refresh()
                        }
                    }

                    AppProgressBar {
                        objectName: "fallback-details-loading"
                        Accessible.name: Texts.loading
                        width: parent.width
                        visible: dialog.model.detailsState === "loading"
                        indeterminate: true
                    }

                    PlainText {
                        objectName: "fallback-details-unavailable"
                        width: parent.width
                        visible: dialog.model.detailsState === "unavailable"
                        text: Texts.noUsableLocalAddress
                        color: Theme.textSecondary
                        wrapMode: Text.Wrap
                    }

                    FallbackQrRow {
                        width: parent.width
                        visible: dialog.model.detailsState === "ready"
                        connectionModel: dialog.model
                    }
                }
            }
        }

        // Add device: the other device's address or code.
        Column {
            id: addDevice
            objectName: "add-device-tab-content"
            visible: model.tab === "addDevice"
            width: scroller.width
            spacing: 12

            Row {
                width: parent.width
                spacing: 12
                FeatureIcon {
                    name: "keyboard"
                    size: 24
                    color: Theme.brand
                    anchors.verticalCenter: parent.verticalCenter
                }
                Column {
                    width: parent.width - 36
                    spacing: 2
                    PlainText {
                        width: parent.width
                        text: Texts.addByInputTitle
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    PlainText {
                        width: parent.width
                        text: Texts.fallbackConnectionHelp
                        color: Theme.textSecondary
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                }
            }

            AppTextField {
                id: input
                objectName: "fallback-connection-input"
                width: parent.width
                implicitHeight: 48
                leftPadding: 44
                maximumLength: 2048
                placeholderText: Texts.fallbackConnectionInput
                Accessible.name: Texts.addDevice
                onAccepted: dialog.connectDevice()
                FeatureIcon {
                    name: "link"
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                }
            }

            Rectangle {
                objectName: "fallback-connection-error"
                width: parent.width
                visible: dialog.model.errorCode.length > 0
                height: visible ? errorRow.implicitHeight + 24 : 0
                radius: 12
                color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.1)
                Row {
                    id: errorRow
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 8
                    FeatureIcon {
                        name: "error_outline"
                        color: Theme.error
                    }
                    PlainText {
                        objectName: "fallback-connection-error-text"
                        width: parent.width - 28
                        text: MessageTexts.text(dialog.model.errorCode, LocalizationScope.current)
                        color: Theme.error
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }

    actions: [
        Row {
            width: dialog.availableWidth
            spacing: 8
            visible: model.tab === "addDevice"
            OutlinedButton {
                objectName: "cancel-fallback"
                width: (parent.width - 8) / 2
                text: Texts.cancel
                enabled: !dialog.model.connecting
                onClicked: dialog.close()
            }
            FilledButton {
                objectName: "connect-fallback"
                width: (parent.width - 8) / 2
                text: Texts.addDevice
                enabled: !dialog.model.connecting
                onClicked: dialog.connectDevice()
            }
        },
        OutlinedButton {
            objectName: "close-fallback"
            width: dialog.availableWidth
            visible: model.tab === "thisDevice"
            text: Texts.close
            onClicked: dialog.close()
        }
    ]
}
