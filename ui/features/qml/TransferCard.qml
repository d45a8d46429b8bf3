// One transfer record, sent or received: what, with whom, how far, how
// fast and why it failed, with the buttons that steer it. Keyed "task-"
// and the id. Commands go through the shell controller and are disabled
// while it runs one. A finished record has its menu (the three-dot button
// and, on desktop platforms, a secondary click); a tap opens its details,
// its text or its received file; the error details and the text open in
// dialogs of their own. Details and copying go out as signals to the shell.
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
    property string taskId
    // The window is wider than high: the peer joins the stats line.
    property bool landscape: true
    signal openTransferDetails(string taskId)
    signal copyReceivedItem(string taskId)

    readonly property var view: cardModel.view
    readonly property bool oneLine: view.singleLine === true || landscape
    readonly property string dot: "  \u00B7  "

    objectName: "task-" + taskId
    implicitWidth: 360
    implicitHeight: content.implicitHeight + 32 + Theme.cardGap

    function roleColor(role) {
        return role === "success" ? Theme.success : role === "error" ? Theme.error
             : role === "warning" ? Theme.warning : role === "muted" ? Theme.textMuted : Theme.brand
    }
    function act(command) {
        if (command === "details") card.openDialog(errorDialog)
        else if (command === "cancel") confirmCancel.open()
        else cardModel.run(command)
    }
    function tap() {
        if (view.tap === "details") card.openTransferDetails(card.taskId)
        else if (view.tap === "text") card.openDialog(textDialog)
        else if (view.tap === "open-file") cardModel.openFile()
    }
    // A dialog of this record, owned by the window's overlay so that it
    // outlives a card rebuilt meanwhile; gone once closed.
    function openDialog(component) {
        const dialog = component.createObject(Overlay.overlay, { seams: card.seams, taskId: card.taskId })
        dialog.closed.connect(() => dialog.destroy())
        dialog.open()
    }
    function openMenu(item, px, py) {
        recordMenu.entries = card.view.menu || []
        recordMenu.openAt(item, px, py)
    }
    function choose(entry) {
        if (entry === "details") card.openTransferDetails(card.taskId)
        else cardModel.chooseMenu(entry)
    }

    TransferCardModel {
        id: cardModel
        seams: card.seams
        taskId: card.taskId
        catalogue: LocalizationScope.current
    }

    Rectangle {
        width: parent.width
        height: parent.height - Theme.cardGap
        radius: Theme.cardRadius
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
        MouseArea {
            objectName: "task-area-" + card.taskId
            anchors.fill: parent
            cursorShape: card.view.tap ? Qt.PointingHandCursor : Qt.ArrowCursor
            // A record that opens something is a button named by its title.
            Accessible.role: Accessible.Button
            Accessible.name: card.view.title || ""
            Accessible.ignored: !card.view.tap
            Accessible.onPressAction: card.tap()
            // Only a finished record on a desktop platform takes the
            // secondary click, which opens its menu at the pointer.
            acceptedButtons: card.view.contextMenu === true ? (Qt.LeftButton | Qt.RightButton) : Qt.LeftButton
            onClicked: (mouse) => {
                if (mouse.button === Qt.RightButton) card.openMenu(this, mouse.x, mouse.y)
                else card.tap()
            }
        }
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            // The content's symbol with the status badge on its lower
            // trailing corner.
            Item {
                objectName: "task-icon-" + card.taskId
                Layout.alignment: Qt.AlignTop
                implicitWidth: 42
                implicitHeight: 42
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10)
                    FeatureIcon {
                        anchors.centerIn: parent
                        name: card.view.glyph || "insert_drive_file"
                        size: 22
                        color: Theme.brand
                    }
                }
                Rectangle {
                    objectName: "task-badge-" + card.taskId
                    readonly property string glyph: card.view.statusGlyph || ""
                    width: 18
                    height: 18
                    radius: 9
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.rightMargin: -4
                    anchors.bottomMargin: -4
                    color: card.roleColor(card.view.statusColor)
                    border.width: 2
                    border.color: Theme.surface
                    FeatureIcon {
                        anchors.centerIn: parent
                        name: parent.glyph
                        size: 10
                        color: Theme.onBrand
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                MiddleEllipsisText {
                    objectName: "task-title-" + card.taskId
                    visible: card.view.middle === true
                    Layout.fillWidth: true
                    text: card.view.title || ""
                    prefix: card.view.prefix || ""
                    suffix: card.view.suffix || ""
                    maximumLines: 2
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                PlainText {
                    horizontalAlignment: Text.AlignLeft
                    objectName: "task-plain-title-" + card.taskId
                    visible: card.view.middle !== true
                    Layout.fillWidth: true
                    text: card.view.title || ""
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    PlainText {
                        horizontalAlignment: Text.AlignLeft
                        objectName: "task-status-" + card.taskId
                        visible: (card.view.inlineStatus || "") !== ""
                        text: (card.view.inlineStatus || "") + card.dot
                        color: card.roleColor(card.view.statusColor)
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                    PlainText {
                        horizontalAlignment: Text.AlignLeft
                        objectName: "task-stats-" + card.taskId
                        Layout.fillWidth: true
                        text: (card.oneLine ? card.view.statsWithPeer : card.view.stats) || ""
                        color: Theme.textSecondary
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Loader {
                        active: card.oneLine && card.view.copyButton === true
                        visible: active
                        sourceComponent: copyButton
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    visible: !card.oneLine
                    spacing: 0
                    PlainText {
                        horizontalAlignment: Text.AlignLeft
                        objectName: "task-peer-" + card.taskId
                        Layout.fillWidth: true
                        text: card.view.peer || ""
                        color: Theme.textSecondary
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Loader {
                        active: !card.oneLine && card.view.copyButton === true
                        visible: active
                        sourceComponent: copyButton
                    }
                }
            }

            IconButton {
                id: menuButton
                objectName: "record-menu-" + card.taskId
                visible: card.view.finished === true
                Layout.alignment: Qt.AlignTop
                implicitWidth: 28
                implicitHeight: 28
                iconName: "more_vert"
                // Named by what the menu offers.
                tip: (card.view.menu || []).map((entry) => entry.label).join(", ")
                tint: Theme.textSecondary
                contentItem: FeatureIcon {
                    name: "more_vert"
                    size: 20
                    color: Theme.textSecondary
                }
                // Anchored under the button's lower edge.
                onClicked: card.openMenu(menuButton, Qt.application.layoutDirection === Qt.RightToLeft ? menuButton.width : 0,
                                         menuButton.height)
            }
        }

        PlainText {
            horizontalAlignment: Text.AlignLeft
            objectName: "task-failure-" + card.taskId
            visible: (card.view.failure || "") !== ""
            Layout.fillWidth: true
            text: card.view.failure || ""
            color: card.roleColor(card.view.failureColor)
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        PlainText {
            horizontalAlignment: Text.AlignLeft
            objectName: "task-symlinks-" + card.taskId
            visible: (card.view.symlinkText || "") !== ""
            Layout.fillWidth: true
            text: card.view.symlinkText || ""
            color: Theme.textSecondary
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }

        ProgressBar {
            id: bar
            objectName: "task-progress-" + card.taskId
            // Named by the record whose progress it shows.
            Accessible.name: card.view.title || ""
            visible: card.view.showProgress === true
            Layout.fillWidth: true
            from: 0
            to: 1
            // Moves to a new value in 180 ms on the UI clock.
            value: barGlide.shown
            indeterminate: card.view.indeterminate === true
            ProgressGlide {
                id: barGlide
                target: card.view.progress || 0
            }
            background: Rectangle {
                implicitHeight: 6
                radius: 3
                color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10)
            }
            contentItem: Item {
                implicitHeight: 6
                clip: true
                Rectangle {
                    anchors.left: parent.left
                    visible: !bar.indeterminate
                    height: parent.height
                    radius: 3
                    color: Theme.brand
                    width: parent.width * bar.visualPosition
                }
                // Without a known progress: a segment that runs across.
                Rectangle {
                    id: runner
                    visible: bar.indeterminate
                    height: parent.height
                    width: parent.width * 0.3
                    radius: 3
                    color: Theme.brand
                    XAnimator on x {
                        running: bar.indeterminate && bar.visible
                        from: -runner.width
                        to: bar.width
                        duration: 1200
                        loops: Animation.Infinite
                    }
                }
            }
        }

        Item {
            Layout.fillWidth: true
            visible: (card.view.failureActions || []).length > 0
            implicitHeight: failureFlow.implicitHeight
            // A press on a disabled button stops here, not at the card.
            MouseArea { anchors.fill: parent }
            Flow {
                id: failureFlow
                objectName: "task-failure-actions-" + card.taskId
                width: parent.width
                spacing: 4
                Repeater {
                    model: card.view.failureActions || []
                    RecordButton {}
                }
            }
        }
        Item {
            Layout.fillWidth: true
            visible: (card.view.controlActions || []).length > 0
            implicitHeight: controlFlow.implicitHeight
            // A press on a disabled button stops here, not at the card.
            MouseArea { anchors.fill: parent }
            Flow {
                id: controlFlow
                objectName: "task-control-actions-" + card.taskId
                width: parent.width
                spacing: 4
                Repeater {
                    model: card.view.controlActions || []
                    RecordButton {}
                }
            }
        }
    }

    component RecordButton: Button {
        id: button
        required property var modelData
        objectName: modelData.key
        enabled: modelData.enabled
        flat: true
        implicitHeight: 36
        leftPadding: 10
        rightPadding: 12
        Accessible.name: modelData.label
        onClicked: card.act(modelData.command)
        contentItem: Row {
            spacing: 6
            FeatureIcon {
                name: button.modelData.glyph
                size: 18
                color: button.enabled ? Theme.brand : Theme.textMuted
                height: parent.height
            }
            PlainText {
                horizontalAlignment: Text.AlignLeft
                text: button.modelData.label
                color: button.enabled ? Theme.brand : Theme.textMuted
                font.pixelSize: Theme.buttonTextSize
                font.weight: Font.DemiBold
                height: parent.height
                verticalAlignment: Text.AlignVCenter
            }
        }
        background: Rectangle {
            radius: height / 2
            color: button.down ? Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.12) : "transparent"
        }
    }

    Component {
        id: copyButton
        TextButton {
            objectName: "copy-task-" + card.taskId
            text: Texts.copy
            implicitHeight: 28
            onClicked: card.copyReceivedItem(card.taskId)
        }
    }

    RecordMenu {
        id: recordMenu
        onChosen: (entry) => card.choose(entry)
    }
    Component {
        id: errorDialog
        TransferErrorDialog {}
    }
    Component {
        id: textDialog
        TextContentDialog {}
    }

    ConfirmCancelTransfer {
        id: confirmCancel
        taskId: card.taskId
        onConfirmed: cardModel.run("cancel")
    }
}
