// The incoming prompt on screen: a modal panel over everything that only
// the prompt's actions and the shell close. It shows the offer or conflict
// the queue names from the latest snapshot, and keeps its last content when
// that has already left the snapshot. Offer and conflict actions are
// disabled while another command runs, so a decision is never dropped.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Popup {
    id: prompt
    required property QtObject shell
    readonly property QtObject queue: shell.prompts
    // The content last found in a snapshot.
    property var shown: ({})
    readonly property bool isOffer: shown.kind === "offer"
    readonly property var actions: isOffer
        ? [{ key: "prompt-accept", label: Texts.accept, filled: true, run: function() { prompt.shell.acceptFromPrompt(prompt.shown.id) } },
           { key: "prompt-reject", label: Texts.reject, filled: false, run: function() { prompt.shell.decideOffer(prompt.shown.id, "reject") } },
           { key: "prompt-block", label: Texts.blockDevice, filled: false, run: function() { confirmBlock.open() } }]
        : shown.kind === "conflict"
          ? (shown.unreadable ? [] : [{ key: "prompt-overwrite", label: Texts.overwrite, filled: true, run: function() { prompt.shell.decideConflict(prompt.shown.id, "overwrite") } }])
            .concat([{ key: "prompt-keep-both", label: Texts.keepBothConflict, filled: shown.unreadable === true, run: function() { prompt.shell.decideConflict(prompt.shown.id, "rename") } },
                     { key: "prompt-skip", label: Texts.skip, filled: false, run: function() { prompt.shell.decideConflict(prompt.shown.id, "skip") } }])
          : []

    function refresh() {
        if (queue.activeKey === "") return
        const found = shell.promptContent(queue.activeKind, queue.activeId)
        if (found.found) shown = found
    }

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: queue.activeKey !== ""
    anchors.centerIn: parent
    width: Math.min(400, parent ? parent.width - 48 : 400)
    padding: 24
    background: Rectangle {
        radius: 28
        color: Theme.surface
        border.color: Theme.outline
        border.width: 1
    }
    onVisibleChanged: { shown = ({}); refresh() }
    Connections {
        target: prompt.shell
        function onChanged() { prompt.refresh() }
    }
    Connections {
        target: prompt.queue
        function onChanged() { prompt.shown = ({}); prompt.refresh() }
    }

    contentItem: Item {
        objectName: "incoming-prompt-" + prompt.queue.activeKey
        implicitHeight: column.implicitHeight
        implicitWidth: column.implicitWidth
        // The back key does not close the prompt.
        Keys.onBackPressed: (event) => event.accepted = true
        Keys.onEscapePressed: (event) => event.accepted = true

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 6
            visible: prompt.shown.kind !== undefined

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 56
                height: 56
                radius: 28
                color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.14)
                FeatureIcon {
                    anchors.centerIn: parent
                    size: 28
                    color: Theme.brand
                    name: prompt.isOffer ? "download" : "file_copy"
                }
            }
            PlainText {
                objectName: "prompt-title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 18
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                text: prompt.isOffer ? Texts.incomingRequests : Texts.fileConflicts
            }
            PlainText {
                objectName: "prompt-line"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                lineHeight: 1.35
                color: Theme.textSecondary
                text: prompt.isOffer
                      ? Texts.offerFrom(Format.resolvedPeerName(prompt.shown.peerId || "", prompt.shown.peerName || ""))
                      : (prompt.shown.fileName || "")
            }

            // More than two actions stack under 420 pixels (primary on
            // top); otherwise one row with the primary at the trailing end.
            GridLayout {
                id: actionArea
                objectName: "prompt-actions"
                readonly property bool stacked: prompt.actions.length > 2 && width < 420
                Layout.fillWidth: true
                Layout.topMargin: 16
                columns: stacked ? 1 : Math.max(prompt.actions.length, 1)
                rowSpacing: 8
                columnSpacing: 10
                visible: prompt.actions.length > 0
                Repeater {
                    model: actionArea.stacked ? prompt.actions : prompt.actions.slice().reverse()
                    delegate: Loader {
                        required property var modelData
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        sourceComponent: modelData.filled ? filledAction : outlinedAction
                        onLoaded: {
                            item.objectName = modelData.key
                            item.text = modelData.label
                            item.clicked.connect(modelData.run)
                        }
                        Binding { target: item; property: "enabled"; value: !prompt.shell.busy; when: item !== null }
                    }
                }
            }
        }
    }

    Component { id: filledAction; FilledButton {} }
    Component { id: outlinedAction; OutlinedButton {} }

    AppDialog {
        id: confirmBlock
        key: "block-device-confirmation"
        parent: Overlay.overlay
        heading: Texts.blockDeviceTitle
        PlainText {
            width: 320
            wrapMode: Text.Wrap
            color: Theme.textSecondary
            text: Texts.blockDeviceMessage(Format.resolvedPeerName(prompt.shown.peerId || "", prompt.shown.peerName || ""))
        }
        actions: [
            TextButton { text: Texts.cancel; onClicked: confirmBlock.close() },
            FilledButton {
                objectName: "confirm-block-device"
                danger: true
                text: Texts.blockDevice
                enabled: !prompt.shell.busy
                onClicked: { confirmBlock.close(); prompt.shell.decideOffer(prompt.shown.id, "block") }
            }
        ]
    }
}
