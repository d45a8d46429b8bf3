// One transfer record, sent or received: what, with whom, how far, how
// fast and why it failed, with the buttons that steer it. Keyed "task-"
// and the id. Commands go through the shell controller and are disabled
// while it runs one; the rest goes out as signals to the shell.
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
    signal showText(string taskId)
    signal openReceivedFile(string taskId)
    signal showErrorDetails(string taskId)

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
        if (command === "details") card.showErrorDetails(card.taskId)
        else if (command === "cancel") confirmCancel.open()
        else cardModel.run(command)
    }
    function tap() {
        if (view.tap === "details") card.openTransferDetails(card.taskId)
        else if (view.tap === "text") card.showText(card.taskId)
        else if (view.tap === "open-file") card.openReceivedFile(card.taskId)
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
            anchors.fill: parent
            cursorShape: card.view.tap ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: card.tap()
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
                        text: (card.view.stats || "") + (card.oneLine ? card.dot + (card.view.peer || "") : "")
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
            visible: card.view.showProgress === true
            Layout.fillWidth: true
            from: 0
            to: 1
            value: card.view.progress || 0
            indeterminate: card.view.indeterminate === true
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
                    Behavior on width { NumberAnimation { duration: 180 } }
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

    ConfirmCancelTransfer {
        id: confirmCancel
        taskId: card.taskId
        onConfirmed: cardModel.run("cancel")
    }
}
