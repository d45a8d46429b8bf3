// The full-screen view of one transfer: the header row, the peer and
// progress cards (the failure card in place of the progress card when it
// failed), the queue, the action bar along the bottom, and once, when a
// watched transfer completes, the completion sheet. Two columns from a
// width of 840 with more than two items. Everything it shows comes from
// `TransferDetailsModel`; `closed()` asks the shell to pop the page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

FocusScope {
    id: page
    property PageSeams seams
    property string transferId
    signal closed()
    signal showErrorDetails(string taskId)

    readonly property alias model: details
    readonly property var view: details.view
    readonly property var progress: details.progress
    readonly property bool twoColumns: width >= 840 && details.layoutItemCount > 2
    readonly property bool busy: page.seams ? page.seams.busy : false

    objectName: "transfer-details-page"
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true
    focus: true
    Component.onCompleted: forceActiveFocus()
    // The desktop branch: Escape without modifiers closes the page.
    Keys.onPressed: (event) => {
        if (details.desktop && event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier) {
            event.accepted = true
            page.closed()
        }
    }

    function roleColor(role) {
        return role === "success" ? Theme.success : role === "error" ? Theme.error
             : role === "warning" ? Theme.warning : role === "secondary" ? Theme.textSecondary
             : role === "muted" ? Theme.textMuted : role === "ink" ? Theme.textPrimary : Theme.brand
    }
    function tint(color, alpha) { return Qt.rgba(color.r, color.g, color.b, alpha) }
    function act(command) {
        if (command === "minimize" || command === "done" || command === "home") page.closed()
        else if (command === "cancel") confirmCancel.open()
        else if (command === "diagnostics") page.showErrorDetails(page.transferId)
        else details.run(command)
    }

    TransferDetailsModel {
        id: details
        seams: page.seams
        transferId: page.transferId
        catalogue: LocalizationScope.current
        onPresentCompletionSheet: sheet.open()
        onCloseRequested: page.closed()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.background
    }

    // No task: only the way back.
    FilledButton {
        objectName: "details-back-home"
        visible: !details.hasTask
        anchors.centerIn: parent
        implicitHeight: 48
        width: Math.max(88, implicitWidth)
        text: Texts.transferDetailsBackHome
        onClicked: page.closed()
    }

    // ---- the parts

    component HeaderRow: RowLayout {
        readonly property var header: page.view.header || ({})
        readonly property color iconColor: page.roleColor(header.badgeRole)
        spacing: 12
        Item {
            objectName: "details-status-badge"
            property string glyph: parent.header.badgeGlyph || ""
            implicitWidth: 44
            implicitHeight: 44
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: parent.parent.header.badgeRole === "secondary" ? Theme.surfaceMuted
                       : page.tint(parent.parent.iconColor, parent.parent.header.badgeFill || 0.1)
            }
            FeatureIcon {
                anchors.centerIn: parent
                name: parent.glyph
                size: 22
                color: parent.parent.iconColor
            }
            Rectangle {
                objectName: "details-live-dot"
                visible: parent.parent.header.live === true
                width: 10
                height: 10
                radius: 5
                anchors.right: parent.right
                anchors.top: parent.top
                color: page.roleColor(parent.parent.header.liveRole)
                border.width: 2
                border.color: Theme.background
            }
        }
        // The title takes the width it needs; the pill follows it on the
        // same line when there is room, else on the next. Only a title
        // wider than the whole row is cut.
        Flow {
            id: titleFlow
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 8
            PlainText {
                objectName: "details-header-title"
                width: Math.min(implicitWidth, titleFlow.width)
                text: titleFlow.parent.header.title || ""
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: page.roleColor(titleFlow.parent.header.titleRole)
            }
            Rectangle {
                objectName: "details-item-pill"
                readonly property string label: titleFlow.parent.header.pill || ""
                visible: label.length > 0
                width: pillText.implicitWidth + 16
                height: pillText.implicitHeight + 6
                radius: height / 2
                color: page.tint(titleFlow.parent.iconColor, 0.12)
                PlainText {
                    id: pillText
                    anchors.centerIn: parent
                    text: parent.label
                    color: titleFlow.parent.iconColor
                    font.pixelSize: 12
                }
            }
        }
        IconButton {
            objectName: "transfer-details-collapse"
            iconName: "expand_more"
            tip: parent.header.collapseTip || ""
            tint: Theme.textSecondary
            onClicked: page.closed()
        }
    }

    component PeerCard: Card {
        id: peerCard
        readonly property var peer: page.view.peer || ({})
        width: parent ? parent.width : 0
        RowLayout {
            width: parent.width
            spacing: 12
            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 12
                color: page.tint(Theme.brand, 0.10)
                FeatureIcon {
                    objectName: "details-peer-icon"
                    anchors.centerIn: parent
                    name: peerCard.peer.icon || "devices"
                    color: Theme.brand
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                // The name, cut at its end when it must be, and the status
                // dot right after it.
                Item {
                    Layout.fillWidth: true
                    implicitHeight: peerName.implicitHeight
                    PlainText {
                        id: peerName
                        objectName: "details-peer-name"
                        anchors.left: parent.left
                        width: Math.min(implicitWidth, parent.width - 14)
                        text: peerCard.peer.name || ""
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.weight: Font.DemiBold
                    }
                    Rectangle {
                        objectName: "details-peer-dot"
                        anchors.left: peerName.right
                        anchors.leftMargin: 6
                        anchors.verticalCenter: peerName.verticalCenter
                        width: 8
                        height: 8
                        radius: 4
                        color: page.roleColor(peerCard.peer.dotRole)
                    }
                }
                PlainText {
                    objectName: "details-peer-route"
                    visible: text.length > 0
                    Layout.fillWidth: true
                    text: peerCard.peer.route || ""
                    color: Theme.textSecondary
                    font.pixelSize: 12
                    // An address reads left to right in every language.
                    LayoutMirroring.enabled: false
                    horizontalAlignment: Text.AlignLeft
                    elide: Text.ElideRight
                }
            }
            Rectangle {
                objectName: "details-peer-code-chip"
                visible: (peerCard.peer.code || "").length > 0
                implicitWidth: chipRow.implicitWidth + 16
                implicitHeight: 28
                radius: 14
                color: page.tint(Theme.success, 0.12)
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 4
                    FeatureIcon { name: "verified_user"; size: 14; color: Theme.success }
                    PlainText {
                        objectName: "details-peer-code"
                        text: peerCard.peer.code || ""
                        color: Theme.success
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }

    component ProgressCard: Card {
        id: progressCard
        readonly property color accent: page.roleColor(page.progress.accentRole)
        // The ring and the bar draw the same gliding value, on the UI clock.
        readonly property ProgressGlide glide: ProgressGlide {
            objectName: "details-progress-glide"
            target: page.progress.progress || 0
        }
        objectName: "details-progress-card"
        width: parent ? parent.width : 0
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                spacing: 16
                Item {
                    implicitWidth: 68
                    implicitHeight: 68
                    ProgressRing {
                        objectName: "details-progress-ring"
                        anchors.fill: parent
                        color: progressCard.accent
                        trackColor: page.tint(Theme.brand, 0.10)
                        progress: progressCard.glide.shown
                    }
                    PlainText {
                        objectName: "details-percent"
                        anchors.centerIn: parent
                        width: parent.width - 16
                        horizontalAlignment: Text.AlignHCenter
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 9
                        text: page.progress.percent || ""
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                }
                ColumnLayout {
                    // Whatever room the ring and the sparkline leave; a long
                    // label is cut rather than pushing the sparkline out.
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 2
                    PlainText {
                        Layout.fillWidth: true
                        text: page.progress.speedLabel || ""
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.textSecondary
                        font.pixelSize: 12
                    }
                    Row {
                        objectName: "details-speed"
                        readonly property string shown: page.progress.speedNumber || ""
                        Layout.fillWidth: true
                        spacing: 4
                        PlainText {
                            text: page.progress.speedNumber || ""
                            font.pixelSize: 24
                            font.weight: Font.DemiBold
                            color: page.progress.hasSpeed ? Theme.textPrimary : Theme.textSecondary
                        }
                        PlainText {
                            anchors.baseline: parent.children[0].baseline
                            text: page.progress.speedUnit || ""
                            color: progressCard.accent
                            font.pixelSize: 13
                        }
                    }
                }
                ColumnLayout {
                    visible: page.progress.showSparkline === true
                    spacing: 2
                    SpeedSparkline {
                        objectName: "details-sparkline"
                        implicitWidth: 92
                        implicitHeight: 34
                        color: progressCard.accent
                        samples: details.samples
                    }
                    PlainText {
                        objectName: "details-peak"
                        text: page.progress.peak || ""
                        color: Theme.textMuted
                        font.pixelSize: 10
                    }
                }
            }
            ProgressBar {
                objectName: "details-progress-bar"
                // Named by the transfer whose progress it shows.
                Accessible.name: (page.view.header || {}).title || ""
                Layout.fillWidth: true
                indeterminate: page.progress.indeterminate === true
                value: progressCard.glide.shown
                background: Rectangle {
                    implicitHeight: 6
                    radius: 3
                    color: page.tint(Theme.brand, 0.10)
                }
                contentItem: Item {
                    implicitHeight: 6
                    Rectangle {
                        visible: !parent.parent.indeterminate
                        anchors.left: parent.left
                        width: parent.width * parent.parent.position
                        height: parent.height
                        radius: 3
                        color: progressCard.accent
                    }
                    Rectangle {
                        id: sweep
                        visible: parent.parent.indeterminate
                        width: parent.width * 0.3
                        height: parent.height
                        radius: 3
                        color: progressCard.accent
                        XAnimator on x {
                            running: sweep.visible
                            loops: Animation.Infinite
                            from: 0
                            to: sweep.parent.width * 0.7
                            duration: 900
                        }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 2
                    PlainText { text: page.progress.sizeLabel || ""; color: Theme.textSecondary; font.pixelSize: 12 }
                    PlainText {
                        objectName: "details-size"
                        Layout.fillWidth: true
                        text: page.progress.sizeText || ""
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 9
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                }
                Rectangle { implicitWidth: 1; Layout.fillHeight: true; color: Theme.outline }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 2
                    PlainText { text: page.progress.timeLabel || ""; color: Theme.textSecondary; font.pixelSize: 12 }
                    PlainText {
                        objectName: "details-time"
                        Layout.fillWidth: true
                        text: page.progress.timeText || ""
                        color: page.progress.timeKnown ? progressCard.accent : Theme.textSecondary
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 9
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }

    component FailureCard: Item {
        id: failureCard
        readonly property var failure: page.view.failure || ({})
        readonly property color tone: page.roleColor(failure.role)
        objectName: "details-failure-card"
        width: parent ? parent.width : 0
        implicitHeight: failureColumn.implicitHeight + 32 + Theme.cardGap
        Rectangle {
            width: parent.width
            height: parent.height - Theme.cardGap
            radius: Theme.cardRadius
            color: page.tint(failureCard.tone, 0.08)
            border.width: 1
            border.color: page.tint(failureCard.tone, 0.5)
        }
        ColumnLayout {
            id: failureColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                FeatureIcon {
                    objectName: "details-failure-icon"
                    Layout.alignment: Qt.AlignTop
                    name: failureCard.failure.glyph || "error"
                    color: failureCard.tone
                }
                PlainText {
                    objectName: "details-failure-title"
                    Layout.fillWidth: true
                    text: failureCard.failure.title || ""
                    color: failureCard.tone
                    wrapMode: Text.Wrap
                    font.weight: Font.DemiBold
                }
                TextButton {
                    objectName: "details-error-diagnostics-" + page.transferId
                    visible: failureCard.failure.diagnostics === true
                    text: failureCard.failure.diagnosticsLabel || ""
                    onClicked: page.showErrorDetails(page.transferId)
                }
            }
            PlainText {
                objectName: "details-failure-symlinks"
                visible: text.length > 0
                Layout.fillWidth: true
                text: failureCard.failure.symlinkText || ""
                wrapMode: Text.Wrap
                color: Theme.textSecondary
            }
            PlainText {
                objectName: "details-failure-saved"
                visible: text.length > 0
                Layout.fillWidth: true
                text: failureCard.failure.saved || ""
                wrapMode: Text.Wrap
            }
            PlainText {
                objectName: "details-failure-hint"
                visible: text.length > 0
                Layout.fillWidth: true
                text: failureCard.failure.hint || ""
                wrapMode: Text.Wrap
                color: Theme.textSecondary
            }
        }
    }

    component ConnectionNotice: Card {
        objectName: "details-connection-notice"
        width: parent ? parent.width : 0
        RowLayout {
            width: parent.width
            spacing: 10
            FeatureIcon { Layout.alignment: Qt.AlignTop; name: "info"; color: Theme.brand }
            PlainText {
                Layout.fillWidth: true
                text: Texts.transferDetailsConnectionNotice
                wrapMode: Text.Wrap
                color: Theme.textSecondary
                font.pixelSize: 13
            }
        }
    }

    component Summary: Column {
        spacing: 0
        HeaderRow { width: parent.width; height: implicitHeight + 12 }
        PeerCard {}
        ProgressCard { visible: !details.failed }
        FailureCard { visible: details.failed }
    }

    component QueueHeader: RowLayout {
        readonly property var header: page.view.queueHeader || ({})
        spacing: 8
        PlainText {
            objectName: "details-queue-title"
            text: parent.header.title || ""
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
        Rectangle {
            objectName: "details-queue-pill"
            visible: parent.header.counts === true
            implicitWidth: queuePill.implicitWidth + 14
            implicitHeight: queuePill.implicitHeight + 6
            radius: height / 2
            color: page.tint(Theme.brand, 0.10)
            PlainText {
                id: queuePill
                anchors.centerIn: parent
                text: parent.parent.header.pill || ""
                color: Theme.brand
                font.pixelSize: 12
            }
        }
        PlainText {
            objectName: "details-queue-summary"
            visible: parent.header.counts === true
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: parent.header.summary || ""
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.textMuted
            font.pixelSize: 12
        }
    }

    component QueuePlaceholder: Card {
        id: queuePlaceholder
        readonly property bool spinner: page.view.queueMode === "preparing"
        objectName: "details-queue-placeholder"
        visible: page.view.queueMode === "preparing" || page.view.queueMode === "resume"
        height: visible ? implicitHeight : 0
        RowLayout {
            width: parent.width
            spacing: 10
            BusyIndicator {
                visible: queuePlaceholder.spinner
                running: visible
                implicitWidth: 18
                implicitHeight: 18
                padding: 0
            }
            FeatureIcon { visible: !queuePlaceholder.spinner; name: "list"; size: 18 }
            PlainText {
                objectName: "details-queue-placeholder-text"
                Layout.fillWidth: true
                text: queuePlaceholder.spinner ? Texts.transferDetailsPreparingQueue : Texts.transferDetailsResumeForQueue
                wrapMode: Text.Wrap
                color: Theme.textSecondary
            }
        }
    }

    // One row of the queue: an item's card, or the note on the items left
    // out.
    component QueueRow: Item {
        id: row
        required property int index
        required property var item
        required property var note
        property real inset: 0
        readonly property bool isNote: note !== undefined && note !== null && String(note).length > 0
        readonly property var shown: item || ({})
        readonly property color tone: shown.state === "active" ? page.roleColor(shown.role)
                                     : shown.state === "completed" ? Theme.brand : Theme.textMuted
        objectName: isNote ? "details-queue-note" : "details-queue-item-" + index
        width: ListView.view ? ListView.view.width : (parent ? parent.width : 0)
        implicitHeight: isNote ? noteText.implicitHeight + 24 + 8 : itemColumn.implicitHeight + 24 + 8
        height: implicitHeight

        Rectangle {
            x: row.inset
            width: row.width - 2 * row.inset
            height: row.height - 8
            radius: 14
            color: row.isNote ? page.tint(Theme.surface, 0.6) : page.tint(Theme.surface, Theme.cardOpacity)
        }
        PlainText {
            id: noteText
            objectName: row.isNote ? "details-queue-note-text" : ""
            visible: row.isNote
            x: row.inset + 12
            y: 12
            width: row.width - 2 * row.inset - 24
            horizontalAlignment: Text.AlignHCenter
            text: row.isNote ? String(row.note) : ""
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            font.pixelSize: 12
        }
        ColumnLayout {
            id: itemColumn
            visible: !row.isNote
            x: row.inset + 12
            y: 12
            width: row.width - 2 * row.inset - 24
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 10
                    color: row.shown.state === "waiting" ? Theme.surfaceMuted : page.tint(Theme.brand, 0.10)
                    FeatureIcon {
                        objectName: "details-queue-icon-" + row.index
                        anchors.centerIn: parent
                        name: row.shown.icon || "description"
                        color: row.tone
                    }
                    Rectangle {
                        visible: row.shown.state === "active" && row.shown.isDirectory === true
                        width: 8
                        height: 8
                        radius: 4
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        color: row.tone
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        MiddleEllipsisText {
                            objectName: "details-queue-name-" + row.index
                            Layout.fillWidth: true
                            text: row.shown.name || ""
                            font.weight: Font.DemiBold
                        }
                        PlainText {
                            objectName: "details-queue-percent-" + row.index
                            visible: row.shown.state === "active"
                            text: row.shown.percent || ""
                            color: row.tone
                        }
                    }
                    Rectangle {
                        objectName: "details-queue-bar-" + row.index
                        readonly property real value: row.shown.progress || 0
                        visible: row.shown.state === "active"
                        Layout.fillWidth: true
                        implicitHeight: 4
                        radius: 2
                        color: page.tint(Theme.brand, 0.10)
                        Rectangle {
                            objectName: "details-queue-fill-" + row.index
                            anchors.left: parent.left
                            width: parent.width * parent.value
                            height: parent.height
                            radius: 2
                            color: row.tone
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        PlainText {
                            objectName: "details-queue-line-" + row.index
                            Layout.fillWidth: true
                            text: row.shown.line || ""
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            color: Theme.textSecondary
                            font.pixelSize: 12
                        }
                        PlainText {
                            objectName: "details-queue-speed-" + row.index
                            visible: text.length > 0
                            text: row.shown.speed || ""
                            color: row.tone
                            font.pixelSize: 12
                        }
                    }
                }
                Rectangle {
                    objectName: "details-queue-chip-" + row.index
                    readonly property string label: row.shown.chip || ""
                    visible: row.shown.state === "waiting" || row.shown.state === "completed"
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: chipContent.implicitWidth + 14
                    implicitHeight: 24
                    radius: 12
                    color: row.shown.state === "completed" ? page.tint(Theme.success, 0.12) : Theme.surfaceMuted
                    Row {
                        id: chipContent
                        readonly property bool done: row.shown.state === "completed"
                        anchors.centerIn: parent
                        spacing: 4
                        FeatureIcon {
                            name: chipContent.done ? "check_circle" : "hourglass_empty"
                            size: 13
                            color: row.shown.state === "completed" ? Theme.success : Theme.textSecondary
                        }
                        PlainText {
                            text: row.shown.chip || ""
                            font.pixelSize: 11
                            color: row.shown.state === "completed" ? Theme.success : Theme.textSecondary
                        }
                    }
                }
            }
            // The file inside a folder that moves now.
            RowLayout {
                visible: row.shown.child === true
                Layout.fillWidth: true
                Layout.leftMargin: 46
                spacing: 6
                FeatureIcon { name: "sync"; size: 14; color: row.tone }
                MiddleEllipsisText {
                    objectName: "details-queue-child-" + row.index
                    Layout.fillWidth: true
                    text: row.shown.childName || ""
                    prefix: row.shown.childMiddle ? (row.shown.childPrefix || "") : ""
                    suffix: row.shown.childMiddle ? (row.shown.childSuffix || "") : ""
                    color: Theme.textSecondary
                    font.pixelSize: 12
                }
                PlainText {
                    text: row.shown.childBytes || ""
                    color: Theme.textSecondary
                    font.pixelSize: 12
                }
            }
        }
    }

    // ---- the body

    Item {
        id: body
        visible: details.hasTask
        anchors.fill: parent

        // Only the layout in use exists, so each part is there once.
        Loader {
            id: content
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: actionBar.top
            sourceComponent: page.twoColumns ? twoColumnLayout : oneColumnLayout
        }

        // Two columns: the summary on the left (42 parts), the queue on the
        // right (58 parts).
        Component {
            id: twoColumnLayout
            RowLayout {
                objectName: "details-two-columns"
                spacing: 16
                Flickable {
                    Layout.fillHeight: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 42
                    Layout.topMargin: 16
                    Layout.leftMargin: 16
                    contentHeight: leftColumn.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    Column {
                        id: leftColumn
                        width: parent.width
                        Summary { width: parent.width }
                        Loader {
                            width: parent.width
                            active: details.active
                            sourceComponent: ConnectionNotice {}
                        }
                    }
                }
                ListView {
                    objectName: "details-queue-list"
                    Layout.fillHeight: true
                    Layout.fillWidth: true
                    Layout.preferredWidth: 58
                    Layout.topMargin: 16
                    Layout.rightMargin: 16
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: page.view.queueMode === "list" ? details.queue : null
                    header: Column {
                        width: ListView.view ? ListView.view.width : 0
                        bottomPadding: 8
                        QueueHeader { width: parent.width; height: implicitHeight + 12 }
                        QueuePlaceholder { width: parent.width }
                    }
                    delegate: QueueRow {}
                }
            }
        }

        // One column, at most 680 wide on a desktop.
        Component {
            id: oneColumnLayout
            ListView {
                id: single
                objectName: "details-queue-list"
                readonly property real limit: details.desktop ? 680 : width
                readonly property real columnWidth: Math.min(width, limit) - 32
                topMargin: 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: page.view.queueMode === "list" ? details.queue : null
                header: Item {
                    objectName: "details-one-column"
                    width: single.width
                    implicitHeight: oneColumn.implicitHeight
                    Column {
                        id: oneColumn
                        width: single.columnWidth
                        x: (single.width - width) / 2
                        Summary { width: parent.width }
                        QueueHeader { width: parent.width; height: implicitHeight + 12 }
                        QueuePlaceholder { width: parent.width }
                    }
                }
                delegate: Item {
                    required property int index
                    required property var item
                    required property var note
                    width: single.width
                    implicitHeight: queueRow.implicitHeight
                    height: implicitHeight
                    QueueRow {
                        id: queueRow
                        x: (single.width - width) / 2
                        width: single.columnWidth
                        index: parent.index
                        item: parent.item
                        note: parent.note
                    }
                }
                footer: Item {
                    width: single.width
                    implicitHeight: noticeLoader.item ? noticeLoader.item.implicitHeight + 8 : 8
                    Loader {
                        id: noticeLoader
                        y: 8
                        width: single.columnWidth
                        x: (single.width - width) / 2
                        active: details.active
                        sourceComponent: ConnectionNotice {}
                    }
                }
            }
        }

        // The action bar along the bottom.
        Rectangle {
            id: actionBar
            objectName: "details-action-bar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: barColumn.implicitHeight + 24
            color: Theme.surface
            Rectangle { width: parent.width; height: 1; color: Theme.surfaceMuted }
            Column {
                id: barColumn
                y: 12
                width: page.twoColumns || !details.desktop ? parent.width - 32 : Math.min(parent.width, 680) - 32
                x: (parent.width - width) / 2
                spacing: 8
                Repeater {
                    model: details.actions
                    Row {
                        id: barRow
                        required property var modelData
                        width: barColumn.width
                        spacing: 12
                        Repeater {
                            model: barRow.modelData
                            Item {
                                id: slot
                                required property var modelData
                                readonly property int count: barRow.modelData.length
                                width: modelData.look === "text" ? barRow.width
                                       : (barRow.width - (count - 1) * barRow.spacing) / count
                                height: 48
                                readonly property bool allowed: !modelData.engineCommand || !page.busy
                                FilledButton {
                                    objectName: slot.modelData.look === "filled" ? slot.modelData.key : ""
                                    visible: slot.modelData.look === "filled"
                                    anchors.fill: parent
                                    text: slot.modelData.label
                                    enabled: slot.allowed
                                    onClicked: page.act(slot.modelData.command)
                                }
                                OutlinedButton {
                                    objectName: slot.modelData.look === "outlined" ? slot.modelData.key : ""
                                    visible: slot.modelData.look === "outlined"
                                    anchors.fill: parent
                                    text: slot.modelData.label
                                    enabled: slot.allowed
                                    onClicked: page.act(slot.modelData.command)
                                }
                                TextButton {
                                    objectName: slot.modelData.look === "text" ? slot.modelData.key : ""
                                    visible: slot.modelData.look === "text"
                                    anchors.centerIn: parent
                                    text: slot.modelData.label
                                    enabled: slot.allowed
                                    onClicked: page.act(slot.modelData.command)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    ConfirmCancelTransfer {
        id: confirmCancel
        taskId: page.transferId
        onConfirmed: details.run("cancel")
    }

    TransferCompletedSheet {
        id: sheet
        model: details
        onFinished: (result) => details.completionSheetClosed(result)
        onRevealRequested: details.reveal()
    }
}
