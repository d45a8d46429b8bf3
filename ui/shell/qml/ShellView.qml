// The home screen: the navigation (a side rail, or a bottom bar under the
// narrow rule), the app bar, the message banner and the selected tab's page;
// over it the transfer details pages, each a full page, the newest on top.
// Every dialog it hosts is made for one opening and gone once closed, and
// every notice they give reaches the shell's notice bar. Its state is the
// ShellPage object's; this only draws it.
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

    // Makes a dialog for this opening, opens it and destroys it once closed;
    // its notices go to the shell's notice bar.
    function openDialog(component, properties) {
        const dialog = component.createObject(Overlay.overlay, properties || {})
        if (!dialog) return null
        dialog.closed.connect(() => dialog.destroy())
        if (typeof dialog.notice === "function") dialog.notice.connect((text) => view.shell.showNoticeText(text))
        dialog.open()
        return dialog
    }
    function openConnection(tab) { return view.openDialog(connectionDialog, { initialTab: tab }) }

    // The shell: navigation, app bar and body. Hidden (and out of reach of
    // the keyboard and assistive tools) while a details page covers it.
    Item {
        id: home
        objectName: "dashboard-home"
        anchors.fill: parent
        visible: view.shell.openDetailsIds.length === 0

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
                        onClicked: view.openDialog(diagnosticsDialog)
                    }
                    IconButton {
                        objectName: "local-device-info"
                        visible: view.side ? view.shell.hasSnapshot && view.shell.selectedTab !== "settings"
                                           : view.shell.selectedTab !== "settings"
                        iconName: "devices"
                        tip: Texts.thisDeviceDetails
                        onClicked: view.openConnection("thisDevice")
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
                            TextButton {
                                objectName: "dashboard-message-reconnect"
                                visible: view.shell.messageCode === "updates_stopped"
                                text: Texts.reconnect
                                onClicked: view.shell.refreshDashboard()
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

                    AppProgressBar {
                        objectName: "dashboard-busy"
                        Accessible.name: Texts.loading
                        visible: view.shell.busy
                        indeterminate: true
                        Layout.fillWidth: true
                    }

                    DashboardPages {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        shell: view.shell
                        onInstallElsewhere: view.openDialog(installElsewhereDialog)
                        onManualConnection: view.openConnection("addDevice")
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
    }

    // The details pages over the shell, one per transfer, in the order they
    // were opened; only the top one shows and takes the keyboard.
    Item {
        id: detailsLayer
        objectName: "details-layer"
        anchors.fill: parent
        visible: view.shell.openDetailsIds.length > 0
        property var open: ({})
        // The pages have a `view` of their own, so they reach the shell
        // through these.
        readonly property QtObject shell: view.shell
        function openErrorDialog(taskId) {
            view.openDialog(errorDialog, { seams: view.shell.pageSeams, taskId: taskId })
        }

        function push(id) {
            if (open[id]) return
            open[id] = detailsPage.createObject(detailsLayer, { transferId: id })
        }
        function remove(id) {
            const page = open[id]
            if (!page) return
            delete open[id]
            page.destroy()
        }

        // The mouse's back button and the back key close the top page.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.BackButton
            onClicked: view.shell.transferDetailsClosed(view.shell.openDetailsId)
        }
        // Keys the top page leaves unused come here.
        Keys.onPressed: (event) => {
            if (event.matches(StandardKey.Back)
                    || (event.key === Qt.Key_Left && event.modifiers === Qt.AltModifier)) {
                event.accepted = true
                view.shell.transferDetailsClosed(view.shell.openDetailsId)
            }
        }

        Connections {
            target: view.shell
            function onDetailsOpened(id) { detailsLayer.push(id) }
            function onDetailsClosed(id) { detailsLayer.remove(id) }
        }
        Component.onCompleted: {
            for (const id of view.shell.openDetailsIds) push(id)
        }
    }

    Component {
        id: detailsPage
        TransferDetailsPage {
            anchors.fill: parent
            seams: detailsLayer.shell.pageSeams
            visible: transferId === detailsLayer.shell.openDetailsId
            onVisibleChanged: if (visible) forceActiveFocus()
            onClosed: detailsLayer.shell.transferDetailsClosed(transferId)
            onShowErrorDetails: (taskId) => detailsLayer.openErrorDialog(taskId)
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
    Component {
        id: diagnosticsDialog
        DiagnosticsDialog {
            seams: view.shell.dialogSeams
        }
    }
    Component {
        id: connectionDialog
        DeviceConnectionDialog {
            seams: view.shell.dialogSeams
        }
    }
    Component {
        id: installElsewhereDialog
        InstallElsewhereDialog {}
    }
    Component {
        id: errorDialog
        TransferErrorDialog {}
    }
}
