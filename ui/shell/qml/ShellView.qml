// The home screen: the navigation (a side rail, or a bottom bar under the
// narrow rule), the app bar, the message banner and the selected tab's page.
// Its state is the ShellPage object's; this only draws it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features
import Tarnuvo.Receive

Item {
    id: view
    required property QtObject shell

    readonly property bool side: shell.sideNavigation(width)
    readonly property bool wideRail: shell.railWidthFor(width) === 240
    readonly property var tabs: [
        { name: "receive", glyph: "wifi_tethering" },
        { name: "send", glyph: "send" },
        { name: "settings", glyph: "settings" }
    ]
    function tabTitle(name) {
        return name === "receive" ? Texts.receive : name === "send" ? Texts.send : Texts.settings
    }

    // Side rail and its divider.
    Rectangle {
        id: rail
        objectName: "dashboard-side-navigation"
        visible: view.side
        width: view.side ? view.shell.railWidthFor(view.width) : 0
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        color: Theme.background
        Flickable {
            anchors.fill: parent
            contentHeight: railColumn.height + 24
            clip: true
            Column {
                id: railColumn
                anchors.horizontalCenter: parent.horizontalCenter
                y: 12
                width: rail.width - 24
                spacing: 8
                Repeater {
                    model: view.side ? view.tabs : []
                    NavDestination {
                        required property var modelData
                        width: railColumn.width
                        tab: modelData.name
                        glyph: modelData.glyph
                        text: view.tabTitle(modelData.name)
                        wide: view.wideRail
                        selected: view.shell.selectedTab === modelData.name
                        onClicked: view.shell.selectTab(modelData.name)
                    }
                }
            }
        }
        Rectangle {
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: 1
            color: Theme.outline
        }
    }

    ColumnLayout {
        id: content
        anchors.left: rail.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: bottomBar.top
        spacing: 0

        // The app bar: the tab's title and its actions.
        Item {
            objectName: "dashboard-app-bar"
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            PlainText {
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 24
                text: view.tabTitle(view.shell.selectedTab)
                font.pixelSize: view.side ? 22 : 26
                font.weight: Font.Bold
            }
            Row {
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                anchors.rightMargin: 16
                spacing: 4
                IconButton {
                    objectName: "choose-screenshot"
                    visible: view.side && view.shell.hasSnapshot
                    enabled: !view.shell.busy && !view.shell.capturingScreenshot && !view.shell.clipboardLoading
                    iconName: "screenshot"
                    tip: Texts.screenshot
                    onClicked: view.shell.captureScreenshot()
                }
                IconButton {
                    objectName: "open-diagnostics"
                    visible: view.shell.hasSnapshot && (view.side || view.shell.selectedTab !== "settings")
                    iconName: "insights"
                    tip: Texts.liveDiagnostics
                    onClicked: diagnostics.open()
                }
                IconButton {
                    objectName: "local-device-info"
                    visible: view.side ? view.shell.hasSnapshot && view.shell.selectedTab !== "settings"
                                       : view.shell.selectedTab !== "settings"
                    iconName: "devices"
                    tip: Texts.thisDeviceDetails
                    onClicked: {
                        connection.initialTab = "thisDevice"
                        connection.open()
                    }
                }
            }
        }

        // The body.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "dashboard-loading"
                anchors.centerIn: parent
                visible: view.shell.initializing
                running: visible
            }

            Column {
                objectName: "dashboard-failed"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                spacing: 16
                visible: !view.shell.initializing && !view.shell.hasSnapshot
                PlainText {
                    objectName: "dashboard-failed-text"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    text: view.shell.messageCode !== ""
                          ? MessageTexts.text(view.shell.messageCode, LocalizationScope.current)
                          : Texts.engineUnavailable
                }
                FilledButton {
                    objectName: "dashboard-retry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Texts.retry
                    onClicked: view.shell.retry()
                }
            }

            ColumnLayout {
                objectName: "dashboard-body"
                anchors.fill: parent
                anchors.leftMargin: 24
                anchors.rightMargin: 24
                visible: !view.shell.initializing && view.shell.hasSnapshot
                spacing: 8

                ReceiveSettings {
                    statusOnly: true
                    Layout.fillWidth: true
                }

                Rectangle {
                    objectName: "dashboard-message"
                    visible: view.shell.messageCode !== ""
                    Layout.fillWidth: true
                    implicitHeight: bannerRow.implicitHeight + 16
                    radius: Theme.cardRadius
                    color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.10)
                    RowLayout {
                        id: bannerRow
                        anchors.fill: parent
                        anchors.margins: 8
                        anchors.leftMargin: 16
                        PlainText {
                            objectName: "dashboard-message-text"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: MessageTexts.text(view.shell.messageCode, LocalizationScope.current)
                        }
                        CopyFeedback {
                            id: copyDetail
                            visible: view.shell.messageDetail !== ""
                            text: view.shell.messageDetail
                            TextButton {
                                objectName: "copy-message-diagnostic"
                                text: copyDetail.copied ? Texts.copied : Texts.copy
                                onClicked: copyDetail.copy()
                            }
                        }
                        TextButton {
                            objectName: "dismiss-message"
                            text: Texts.dismiss
                            onClicked: view.shell.dismissMessage()
                        }
                    }
                }

                ProgressBar {
                    objectName: "dashboard-busy"
                    visible: view.shell.busy
                    indeterminate: true
                    Layout.fillWidth: true
                }

                StandInPages {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    shell: view.shell
                    onInstallElsewhere: installElsewhere.open()
                    onManualConnection: {
                        connection.initialTab = "addDevice"
                        connection.open()
                    }
                }
            }
        }
    }

    // The bottom bar of the narrow rule.
    Rectangle {
        id: bottomBar
        visible: !view.side
        anchors.bottom: parent.bottom
        width: parent.width
        height: view.side ? 0 : 72
        color: Theme.surface
        Row {
            anchors.fill: parent
            Repeater {
                model: view.side ? [] : view.tabs
                NavDestination {
                    required property var modelData
                    width: bottomBar.width / 3
                    height: bottomBar.height
                    tab: modelData.name
                    glyph: modelData.glyph
                    text: view.tabTitle(modelData.name)
                    selected: view.shell.selectedTab === modelData.name
                    onClicked: view.shell.selectTab(modelData.name)
                }
            }
        }
    }

    PromptDialog {
        shell: view.shell
    }
    SendDialogs {
        shell: view.shell
    }
    UpdateDialogs {
        shell: view.shell
    }
    DiagnosticsDialog {
        id: diagnostics
        parent: Overlay.overlay
        seams: view.shell.dialogSeams
    }
    DeviceConnectionDialog {
        id: connection
        parent: Overlay.overlay
        seams: view.shell.dialogSeams
    }
    InstallElsewhereDialog {
        id: installElsewhere
        parent: Overlay.overlay
    }
}
