// One nearby device on the send page: its name (the remark, else what it
// reports), tags (pinned, short code, verified), the send button while it
// is reachable or Reconnect while it is not, and on demand its details
// with the local settings: remark, pin and automatic receive.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: card
    property PageSeams seams
    property string deviceId
    property bool hasSelection: false
    property bool expanded: false
    signal sendTo(string deviceId)

    readonly property var view: cardModel.view
    readonly property bool busy: cardModel.busy

    objectName: "device-" + deviceId
    implicitWidth: 360
    implicitHeight: content.implicitHeight + 32 + Theme.cardGap

    DeviceCardModel {
        id: cardModel
        seams: card.seams
        deviceId: card.deviceId
        catalogue: LocalizationScope.current
    }

    Rectangle {
        width: parent.width
        height: parent.height - Theme.cardGap
        radius: Theme.cardRadius
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
        border.width: card.view.pinned ? 1 : 0
        border.color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.6)
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 52
                implicitHeight: 52
                radius: 16
                color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10)
                FeatureIcon {
                    anchors.centerIn: parent
                    name: card.view.glyph || "devices"
                    size: 26
                    color: Theme.brand
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                PlainText {
                    objectName: "device-name-" + card.deviceId
                    Layout.fillWidth: true
                    // Beside its icon in either direction, whatever script
                    // the name is written in.
                    horizontalAlignment: Text.AlignLeft
                    text: card.view.name || ""
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Rectangle {
                        objectName: "device-pinned-" + card.deviceId
                        visible: card.view.pinned === true
                        width: 26
                        height: 26
                        radius: 13
                        color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10)
                        ToolTip.visible: pinHover.hovered
                        ToolTip.text: Texts.pinnedDevice
                        HoverHandler { id: pinHover }
                        FeatureIcon { anchors.centerIn: parent; name: "push_pin"; size: 14; color: Theme.brand }
                    }
                    Rectangle {
                        objectName: "device-tag-" + card.deviceId
                        readonly property bool verified: card.view.verified === true
                        readonly property color tint: verified ? Theme.success : Theme.textPrimary
                        width: tagRow.implicitWidth + 16
                        height: 26
                        radius: 13
                        color: verified ? Qt.rgba(Theme.success.r, Theme.success.g, Theme.success.b, 0.12) : Theme.surfaceMuted
                        border.width: verified ? 1 : 0
                        border.color: Theme.success
                        Row {
                            id: tagRow
                            anchors.centerIn: parent
                            spacing: 4
                            FeatureIcon { name: "fingerprint"; size: 14; color: parent.parent.tint }
                            PlainText {
                                text: card.view.code || ""
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                                color: parent.parent.tint
                            }
                        }
                    }
                    IconButton {
                        objectName: "device-expand-" + card.deviceId
                        implicitWidth: 26
                        implicitHeight: 26
                        iconName: card.expanded ? "expand_less" : "expand_more"
                        tip: card.expanded ? Texts.hideDeviceDetails : Texts.showDeviceDetails
                        tint: Theme.textSecondary
                        onClicked: card.expanded = !card.expanded
                    }
                }
            }
            IconButton {
                objectName: "send-" + card.deviceId
                visible: card.view.reachable === true
                Layout.alignment: Qt.AlignVCenter
                iconName: "send"
                tip: card.hasSelection ? (card.view.sendTip || "") : Texts.selectFilesFirst
                tint: card.hasSelection ? Theme.brand : Theme.textMuted
                enabled: card.hasSelection && !card.busy
                onClicked: card.sendTo(card.deviceId)
            }
            IconButton {
                objectName: "reconnect-" + card.deviceId
                visible: card.view.reachable === false
                Layout.alignment: Qt.AlignVCenter
                iconName: "refresh"
                tip: Texts.reconnect
                onClicked: cardModel.reconnect()
            }
        }

        ColumnLayout {
            objectName: "device-details-" + card.deviceId
            visible: card.expanded
            Layout.fillWidth: true
            spacing: 8
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline }

            DetailRow {
                glyph: "devices"
                label: Texts.originalDeviceName
                value: card.view.originalName || ""
                selectable: true
                key: "original-name"
            }
            DetailRow {
                glyph: "edit_note"
                label: Texts.deviceRemark
                value: card.view.remarkValue || ""
                key: "remark"
                IconButton {
                    objectName: "edit-remark-" + card.deviceId
                    iconName: "edit"
                    tip: Texts.editDeviceRemark
                    enabled: card.view.hasKey === true
                    onClicked: remarkDialog.open()
                }
            }
            DetailRow {
                glyph: "lan"
                label: Texts.ipAndPort
                value: card.view.routes || ""
                selectable: true
                key: "routes"
            }
            DetailRow {
                glyph: "fingerprint"
                label: Texts.discoveryId
                value: card.view.id || ""
                selectable: true
                key: "id"
            }
            DetailRow {
                visible: (card.view.identity || "") !== ""
                glyph: "verified_user"
                label: Texts.fullDeviceIdentity
                value: card.view.identity || ""
                selectable: true
                key: "identity"
            }
            DetailRow {
                glyph: "push_pin"
                label: Texts.pinDevice
                value: card.view.pinHelp || ""
                key: "pin"
                AppSwitch {
                    objectName: "pin-switch-" + card.deviceId
                    scale: 0.82
                    Accessible.name: Texts.pinDevice
                    checked: card.view.pinned === true
                    enabled: card.view.hasKey === true
                    onToggled: cardModel.setPinned(checked)
                }
            }
            DetailRow {
                glyph: "checklist"
                label: Texts.autoReceive
                value: card.view.autoReceiveHelp || ""
                key: "auto-receive"
                AppSwitch {
                    objectName: "auto-receive-switch-" + card.deviceId
                    scale: 0.82
                    Accessible.name: Texts.autoReceive
                    checked: card.view.autoReceive === true
                    enabled: card.view.autoReceiveAllowed === true && !card.busy
                    onToggled: {
                        if (!cardModel.setAutoReceive(checked)) checked = Qt.binding(() => card.view.autoReceive === true)
                    }
                }
            }
        }
    }

    // One detail: symbol, label and value, with a control at the end. A
    // selectable value reads left to right in every language.
    component DetailRow: RowLayout {
        id: row
        property string glyph
        property string label
        property string value
        property string key
        property bool selectable: false
        default property alias control: controlSlot.data
        Layout.fillWidth: true
        spacing: 10
        FeatureIcon { Layout.alignment: Qt.AlignTop; name: row.glyph; size: 18 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                Layout.fillWidth: true
                text: row.label
                font.pixelSize: 12
                color: Theme.textSecondary
            }
            Loader {
                Layout.fillWidth: true
                sourceComponent: row.selectable ? selectableValue : plainValue
                Component {
                    id: selectableValue
                    SelectableText {
                        objectName: "device-" + row.key + "-" + card.deviceId
                        text: row.value
                        wrapMode: TextEdit.WrapAnywhere
                        font.pixelSize: 13
                        horizontalAlignment: TextEdit.AlignLeft
                        LayoutMirroring.enabled: false
                    }
                }
                Component {
                    id: plainValue
                    PlainText {
                        objectName: "device-" + row.key + "-" + card.deviceId
                        text: row.value
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                    }
                }
            }
        }
        Item {
            id: controlSlot
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }

    DeviceRemarkDialog {
        id: remarkDialog
        model: cardModel
        deviceId: card.deviceId
        originalName: card.view.originalName || ""
        currentRemark: card.view.remark || ""
    }
}
