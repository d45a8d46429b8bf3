// The settings tab: this device (name and code, language, screenshot
// shortcut, storage use), receiving (folder, conflict policy, automatic
// receive allowlist), security (blocked devices, the encryption note) and
// about and help. It keeps no state of its own beyond what its rows fold
// and unfold; every command goes through the shell controller.
//
// `shortcuts` is the shell's end of the global shortcut: its label
// (`screenshotHotkeyLabel`), `pauseScreenshotHotkey()`,
// `resumeScreenshotHotkey()` and `newScreenshotHotkeyModel()`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features
import Tarnuvo.Receive

Item {
    id: page
    property SettingsSeams seams
    property QtObject shortcuts
    signal installElsewhere()
    // Every notice of the page and its dialogs; the page shows it in its own
    // snack bar unless its host shows it (`hostShowsNotices`).
    signal notice(string text)
    property bool hostShowsNotices: false
    function say(text) {
        page.notice(text)
        if (!page.hostShowsNotices) snack.show(text)
    }

    readonly property var view: pageModel.view
    readonly property bool busy: pageModel.busy
    readonly property alias snackBar: snack

    objectName: "page-settings"
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    SettingsPageModel {
        id: pageModel
        seams: page.seams
        catalogue: LocalizationScope.current
        onOpenFailed: (key) => page.say(LocalizationScope.current.text(key))
        onInstallIdCopied: (text) => page.say(text)
        onCopyFailed: (key) => page.say(LocalizationScope.current.text(key))
    }

    function openDiagnostics(lines) {
        const dialog = diagnosticsDialog.createObject(page, lines === undefined ? {} : { fixedLines: lines })
        dialog.open()
    }

    // The device name dialog, made for each opening and gone once closed.
    function openNameDialog() {
        const dialog = nameDialog.createObject(Overlay.overlay, { currentName: page.view.deviceName || "" })
        dialog.closed.connect(() => dialog.destroy())
        dialog.open()
    }

    function openScreenshotHotkeyDialog() {
        if (!page.shortcuts) return
        // The shortcut in force is off while the dialog records.
        page.shortcuts.pauseScreenshotHotkey()
        hotkeyDialog.model = page.shortcuts.newScreenshotHotkeyModel()
        hotkeyDialog.open()
    }

    Flickable {
        id: scroller
        objectName: "settings-scroller"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroller.width
            spacing: 0

            SettingsSection {
                key: "settings-section-this-device"
                Layout.fillWidth: true
                title: Texts.thisDevice

                SettingsRow {
                    objectName: "settings-device-name"
                    tapKey: "settings-device-name-tap"
                    divider: false
                    icon: "badge"
                    title: Texts.deviceName
                    subtitle: page.view.deviceSubtitle || ""
                    tappable: page.view.nameKnown === true && !page.busy
                    onTapped: page.openNameDialog()
                    FeatureIcon {
                        visible: page.view.nameKnown === true
                        name: "edit"
                        size: 18
                    }
                }
                SettingsRow {
                    objectName: "settings-language"
                    icon: "translate"
                    title: Texts.language
                    ComboBox {
                        id: languageMenu
                        objectName: "settings-language-menu"
                        implicitWidth: 200
                        Accessible.name: Texts.language
                        Accessible.description: displayText
                        // The choice shown as text, not as a field.
                        contentItem: PlainText {
                            leftPadding: languageMenu.mirrored ? 36 : 12
                            rightPadding: languageMenu.mirrored ? 12 : 36
                            text: languageMenu.displayText
                            verticalAlignment: Text.AlignVCenter
                            horizontalAlignment: Text.AlignLeft
                            elide: Text.ElideRight
                            Accessible.ignored: true
                        }
                        model: page.view.languages || []
                        textRole: "name"
                        currentIndex: page.view.languageIndex || 0
                        onActivated: (index) => pageModel.chooseLanguage(index)
                        // The program's colours, not the desktop style's.
                        background: Rectangle {
                            implicitWidth: 200
                            implicitHeight: 40
                            radius: 12
                            color: Theme.surfaceMuted
                            border.width: languageMenu.visualFocus || languageMenu.popup.visible ? Theme.focusBorder : 0
                            border.color: Theme.brand
                        }
                        indicator: FeatureIcon {
                            x: languageMenu.mirrored ? 8 : languageMenu.width - width - 8
                            y: (languageMenu.height - height) / 2
                            name: "arrow_drop_down"
                            size: 22
                        }
                        // The languages' list, a list to screen readers.
                        popup: Popup {
                            y: languageMenu.height
                            width: languageMenu.width
                            height: Math.min(contentItem.implicitHeight + topPadding + bottomPadding,
                                             languageMenu.Window.height - topMargin - bottomMargin)
                            topMargin: 6
                            bottomMargin: 6
                            padding: 1
                            contentItem: ListView {
                                clip: true
                                implicitHeight: contentHeight
                                model: languageMenu.delegateModel
                                currentIndex: languageMenu.highlightedIndex
                                highlightMoveDuration: 0
                                Accessible.role: Accessible.List
                                Accessible.name: Texts.language
                                Accessible.ignored: true
                                ScrollIndicator.vertical: ScrollIndicator {}
                            }
                            background: Rectangle {
                                color: Theme.surface
                                border.color: Theme.outline
                                radius: 8
                            }
                        }
                        delegate: ItemDelegate {
                            id: languageOption
                            required property var modelData
                            required property int index
                            objectName: "language-option-" + index
                            width: languageMenu.width
                            highlighted: languageMenu.highlightedIndex === index
                            Accessible.name: modelData.name
                            background: Rectangle {
                                color: languageOption.down || languageOption.highlighted ? Theme.surfaceMuted : "transparent"
                            }
                            contentItem: PlainText {
                                Accessible.ignored: true
                                text: modelData.name
                                horizontalAlignment: Text.AlignLeft
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
                SettingsRow {
                    objectName: "settings-screenshot-hotkey"
                    tapKey: "open-screenshot-hotkey"
                    icon: "keyboard"
                    title: Texts.screenshotHotkey
                    subtitle: page.shortcuts && page.shortcuts.screenshotHotkeyLabel !== ""
                              ? page.shortcuts.screenshotHotkeyLabel : Texts.screenshotHotkeyDisabled
                    tappable: page.shortcuts !== null
                    onTapped: page.openScreenshotHotkeyDialog()
                }
                StorageUsageTile {
                    seams: page.seams
                    onDiagnosticsReady: (lines) => page.openDiagnostics(lines)
                    onNotice: (text) => page.say(text)
                }
            }

            SettingsSection {
                key: "settings-section-receiving"
                Layout.fillWidth: true
                title: Texts.receiving

                SettingsRow {
                    objectName: "settings-receive-directory"
                    tapKey: "settings-receive-directory-tap"
                    divider: false
                    icon: "folder"
                    title: Texts.receiveFolder
                    subtitle: page.view.receiveFolder || ""
                    subtitleSelectable: true
                    tappable: page.view.folderTappable === true
                    onTapped: pageModel.openReceiveFolder(false)
                    IconButton {
                        objectName: "settings-change-receive-folder"
                        visible: page.view.desktop === true
                        iconName: "edit"
                        tip: Texts.changeReceiveFolder
                        onClicked: pageModel.changeReceiveFolder()
                    }
                    IconButton {
                        objectName: "settings-open-receive-folder"
                        visible: page.view.desktop === true
                        iconName: "folder_open"
                        tip: Texts.receiveFolder
                        onClicked: pageModel.openReceiveFolder(true)
                    }
                }
                Item {
                    Layout.fillWidth: true
                    implicitHeight: receiveSettings.implicitHeight + 16
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.outline
                    }
                    ReceiveSettings {
                        id: receiveSettings
                        x: 16
                        y: 8
                        width: parent.width - 32
                        store: page.seams ? page.seams.receiveStore : ReceiveStore
                    }
                }
                // The automatic receive allowlist.
                ColumnLayout {
                    id: allowlist
                    property bool expanded: false
                    readonly property var rules: page.view.rules || []
                    objectName: "settings-auto-receive-allowlist"
                    Layout.fillWidth: true
                    spacing: 0
                    onRulesChanged: if (rules.length === 0) expanded = false
                    SettingsRow {
                        objectName: "settings-auto-receive-allowlist-row"
                        tapKey: "settings-auto-receive-allowlist-tap"
                        icon: "verified_user"
                        title: Texts.autoReceiveAllowlist
                        subtitle: page.view.rulesSummary || ""
                        tappable: allowlist.rules.length > 0
                        onTapped: allowlist.expanded = !allowlist.expanded
                        FeatureIcon {
                            objectName: "settings-auto-receive-allowlist-chevron"
                            visible: allowlist.rules.length > 0
                            name: allowlist.expanded ? "expand_less" : "expand_more"
                        }
                    }
                    Repeater {
                        model: allowlist.expanded ? allowlist.rules : []
                        SettingsRow {
                            required property var modelData
                            objectName: "settings-auto-receive-" + modelData.id
                            minimumHeight: 46
                            title: modelData.name
                            AppSwitch {
                                objectName: "settings-auto-receive-switch-" + modelData.id
                                scale: 0.82
                                Accessible.name: modelData.name
                                checked: modelData.enabled
                                enabled: !page.busy
                                onToggled: {
                                    pageModel.setAutoReceive(modelData.id, checked)
                                    // Shown as the snapshot says, once it arrives.
                                    checked = Qt.binding(() => modelData.enabled)
                                }
                            }
                        }
                    }
                }
            }

            SettingsSection {
                key: "settings-section-security"
                Layout.fillWidth: true
                title: Texts.security

                ColumnLayout {
                    id: blockedTile
                    property bool expanded: false
                    readonly property var devices: page.view.blocked || []
                    objectName: "settings-blocked-devices"
                    Layout.fillWidth: true
                    spacing: 0
                    onDevicesChanged: if (devices.length === 0) expanded = false
                    SettingsRow {
                        objectName: "settings-blocked-devices-row"
                        tapKey: "settings-blocked-devices-tap"
                        divider: false
                        icon: "block"
                        title: Texts.blockedDevices
                        subtitle: page.view.blockedSummary || ""
                        tappable: blockedTile.devices.length > 0
                        onTapped: blockedTile.expanded = !blockedTile.expanded
                        FeatureIcon {
                            objectName: "settings-blocked-devices-chevron"
                            visible: blockedTile.devices.length > 0
                            name: blockedTile.expanded ? "expand_less" : "expand_more"
                        }
                    }
                    Repeater {
                        model: blockedTile.expanded ? blockedTile.devices : []
                        SettingsRow {
                            required property var modelData
                            objectName: "settings-blocked-" + modelData.id
                            minimumHeight: 46
                            title: modelData.name
                            TextButton {
                                objectName: "settings-unblock-" + modelData.id
                                text: Texts.unblockDevice
                                enabled: !page.busy
                                onClicked: pageModel.unblock(modelData.id)
                            }
                        }
                    }
                }
                SettingsRow {
                    objectName: "settings-encrypted-transfers"
                    icon: "lock"
                    title: Texts.encryptedTransfers
                    subtitle: Texts.encryptedTransfersHelp
                }
            }

            SettingsSection {
                key: "settings-section-about"
                Layout.fillWidth: true
                title: Texts.aboutAndHelp

                SettingsRow {
                    objectName: "settings-install-elsewhere"
                    tapKey: "open-install-elsewhere"
                    divider: false
                    icon: "devices"
                    title: Texts.installOtherDevices
                    subtitle: Texts.installOtherDevicesDescription
                    tappable: true
                    onTapped: page.installElsewhere()
                }
                SettingsRow {
                    objectName: "settings-help"
                    tapKey: "settings-help-tap"
                    icon: "help_outline"
                    title: Texts.userHelp
                    subtitle: Texts.userHelpDescription
                    tappable: true
                    onTapped: pageModel.openHelp()
                    FeatureIcon { name: "open_in_new"; size: 18 }
                }
                SettingsRow {
                    objectName: "settings-privacy-policy"
                    tapKey: "settings-privacy-policy-tap"
                    icon: "privacy_tip"
                    title: Texts.privacyPolicy
                    tappable: true
                    onTapped: pageModel.openPrivacyPolicy()
                    FeatureIcon { name: "open_in_new"; size: 18 }
                }
                SettingsRow {
                    objectName: "settings-diagnostics"
                    tapKey: "settings-diagnostics-tap"
                    icon: "monitor_heart"
                    title: Texts.liveDiagnostics
                    subtitle: page.view.diagnosticsCount || ""
                    tappable: true
                    onTapped: page.openDiagnostics()
                }
                AboutTile {
                    seams: page.seams
                    versionLine: page.view.versionLine || ""
                    onNotice: (text) => page.say(text)
                    onVersionPressed: pageModel.copyInstallId()
                }
            }
        }
    }

    Component {
        id: diagnosticsDialog
        DiagnosticsDialog {
            seams: page.seams ? page.seams.dialogSeams : null
            onNotice: (text) => page.say(text)
            onFinished: destroy()
        }
    }
    Component {
        id: nameDialog
        DeviceNameDialog {
            seams: page.seams ? page.seams.dialogSeams : null
        }
    }
    ScreenshotHotkeyDialog {
        id: hotkeyDialog
        onFinished: (result) => {
            // Anything but an applied shortcut puts the one in force back.
            if (result !== true && page.shortcuts) page.shortcuts.resumeScreenshotHotkey()
        }
    }
    SnackBar { id: snack }
}
