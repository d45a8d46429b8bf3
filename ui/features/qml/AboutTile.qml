// The about tile: the application's symbol, name and version line, and the
// update controller's state with its actions. "Check for updates" ends the
// header while no update is under way; an update under way shows its status,
// the download's progress, the notice's message and the buttons (at the
// header's end from 520 wide, else under the status). A long press on the
// version line copies the install id.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

ColumnLayout {
    id: tile
    property SettingsSeams seams
    property string versionLine
    property bool divider: true
    readonly property var view: model.view
    readonly property bool active: view.active === true
    readonly property bool wide: width >= 520
    signal notice(string text)
    signal versionPressed()

    objectName: "settings-about"
    Layout.fillWidth: true
    spacing: 0

    AboutTileModel {
        id: model
        seams: tile.seams
        catalogue: LocalizationScope.current
        onNotice: (text) => tile.notice(text)
    }

    function iconColor(glyph) {
        return glyph === "error" ? Theme.error : glyph === "new_releases" ? Theme.brand
             : glyph === "check_circle" ? Theme.success : Theme.textMuted
    }

    // One button of the tile by its style.
    Component {
        id: updateButton
        Loader {
            id: slot
            required property var modelData
            sourceComponent: modelData.style === "filled" ? filledButton
                           : modelData.style === "outlined" ? outlinedButton : textButton
            Component {
                id: textButton
                TextButton {
                    objectName: slot.modelData.key
                    text: slot.modelData.label
                    onClicked: model.run(slot.modelData.command)
                }
            }
            Component {
                id: filledButton
                FilledButton {
                    objectName: slot.modelData.key
                    text: slot.modelData.label
                    onClicked: model.run(slot.modelData.command)
                }
            }
            Component {
                id: outlinedButton
                OutlinedButton {
                    objectName: slot.modelData.key
                    text: slot.modelData.label
                    onClicked: model.run(slot.modelData.command)
                }
            }
        }
    }

    // The rating link, on store builds only, with its own divider above.
    SettingsRow {
        objectName: "settings-rate-app"
        tapKey: "settings-rate-app-tap"
        visible: tile.view.rateShown === true
        icon: "star"
        title: Texts.rateApp
        subtitle: Texts.rateAppDescription
        tappable: true
        onTapped: model.rate()
    }

    Rectangle {
        visible: tile.divider
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.outline
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.margins: 16
        Layout.bottomMargin: tile.active ? 8 : 16
        spacing: 12

        Rectangle {
            implicitWidth: 36
            implicitHeight: 36
            radius: 10
            color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.14)
            FeatureIcon {
                anchors.centerIn: parent
                name: "send"
                size: 24
                color: Theme.brand
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                objectName: "settings-app-name"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: Texts.appName
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            PlainText {
                objectName: "engine-version"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: tile.versionLine
                color: Theme.textSecondary
                font.pixelSize: 13
                MouseArea {
                    objectName: "engine-version-press"
                    anchors.fill: parent
                    onPressAndHold: tile.versionPressed()
                }
            }
        }
        Row {
            objectName: "update-buttons-header"
            visible: tile.active && tile.wide
            spacing: 8
            Repeater {
                model: tile.active && tile.wide ? (tile.view.buttons || []) : []
                delegate: updateButton
            }
        }
        TextButton {
            objectName: "check-updates"
            visible: tile.view.showCheck === true
            enabled: tile.view.checkEnabled === true
            text: Texts.checkUpdates
            onClicked: model.check()
        }
    }

    ColumnLayout {
        objectName: "update-status-block"
        visible: tile.active
        Layout.fillWidth: true
        Layout.leftMargin: 64
        Layout.rightMargin: 16
        Layout.bottomMargin: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            FeatureIcon {
                objectName: "update-status-icon"
                visible: (tile.view.statusIcon || "") !== ""
                name: tile.view.statusIcon || ""
                size: 18
                color: tile.iconColor(tile.view.statusIcon)
            }
            PlainText {
                objectName: "update-status"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: tile.view.statusText || ""
                color: tile.view.statusError === true ? Theme.error : Theme.textMuted
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            PlainText {
                objectName: "update-progress"
                visible: (tile.view.progressText || "") !== ""
                text: tile.view.progressText || ""
                color: Theme.textSecondary
                font.pixelSize: 13
            }
        }
        AppProgressBar {
            objectName: "update-progress-bar"
            Accessible.name: Texts.updateDownloading
            visible: tile.view.showProgressBar === true
            Layout.fillWidth: true
            indeterminate: tile.view.indeterminate === true
            value: tile.view.fraction || 0
        }
        Rectangle {
            objectName: "update-message"
            visible: (tile.view.message || "") !== ""
            Layout.fillWidth: true
            implicitHeight: messageText.implicitHeight + 16
            radius: 8
            color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.08)
            PlainText {
                id: messageText
                x: 8
                y: 8
                width: parent.width - 16
                horizontalAlignment: Text.AlignLeft
                text: tile.view.message || ""
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
        }
        // Aligned to the end and wrapping: filled from the end, so the
        // buttons are listed the other way round.
        Flow {
            objectName: "update-buttons-below"
            visible: tile.active && !tile.wide
            Layout.fillWidth: true
            layoutDirection: Qt.RightToLeft
            spacing: 8
            Repeater {
                model: tile.active && !tile.wide ? (tile.view.buttons || []).slice().reverse() : []
                delegate: updateButton
            }
        }
    }
}
