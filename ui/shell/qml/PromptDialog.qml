// The incoming prompt on screen: a modal panel over everything that only
// the prompt's actions and the shell close. It hosts the receive page's
// offer or conflict card in dialog form, keyed "prompt-", so a prompt reads
// and acts as the card does: every action closes the prompt first, then
// sends its decision. A card whose offer or conflict has already left the
// snapshot keeps its last content; one never found shows nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Dialog {
    id: prompt
    required property QtObject shell
    readonly property QtObject queue: shell.prompts
    // The prompt whose card is built (kept while the dialog closes).
    property string shownKey: ""
    property string shownKind: ""
    property string shownId: ""
    readonly property Item card: cardLoader.item
    readonly property bool hasContent: card !== null && card.view.title !== undefined

    function follow() {
        if (queue.activeKey === "" || queue.activeKey === shownKey) return
        cardLoader.sourceComponent = undefined
        shownKey = queue.activeKey
        shownKind = queue.activeKind
        shownId = queue.activeId
        cardLoader.sourceComponent = shownKind === "offer" ? offerCard : conflictCard
    }

    parent: Overlay.overlay
    modal: true
    closePolicy: Popup.NoAutoClose
    visible: queue.activeKey !== ""
    anchors.centerIn: parent
    width: Math.min(400, parent ? parent.width - 48 : 400)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: hasContent ? 24 : 0
    // The title names the dialog for screen readers; the card draws it.
    title: hasContent ? card.title : ""
    header: null
    footer: null

    Overlay.modal: Rectangle { color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.24) }
    // The elevated panel the card is drawn on.
    background: Item {
        visible: prompt.hasContent
        Rectangle {
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.leftMargin: -2
            anchors.rightMargin: -2
            anchors.bottomMargin: -8
            radius: 30
            color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.14)
        }
        Rectangle {
            anchors.fill: parent
            radius: 28
            color: Theme.surface
            border.width: 1
            border.color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.08)
        }
    }
    Component.onCompleted: follow()
    Connections {
        target: prompt.queue
        function onChanged() { prompt.follow() }
    }

    contentItem: Flickable {
        objectName: "incoming-prompt-" + prompt.shownKey
        implicitWidth: prompt.hasContent ? cardLoader.implicitWidth : 0
        implicitHeight: prompt.hasContent ? cardLoader.implicitHeight : 0
        contentHeight: cardLoader.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // The back key and Escape do not close the prompt.
        Keys.onBackPressed: (event) => event.accepted = true
        Keys.onEscapePressed: (event) => event.accepted = true
        // A right-to-left language mirrors the card.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true

        Loader {
            id: cardLoader
            width: parent.width
            visible: prompt.hasContent
        }
    }

    Component {
        id: offerCard
        OfferCard {
            dialogForm: true
            keyPrefix: "prompt-"
            seams: prompt.shell.pageSeams
            offerId: prompt.shownId
            onAccept: (offerId) => prompt.shell.acceptFromPrompt(offerId)
            onClosePrompt: prompt.queue.closeActive()
        }
    }
    Component {
        id: conflictCard
        ConflictCard {
            dialogForm: true
            keyPrefix: "prompt-"
            seams: prompt.shell.pageSeams
            conflictId: prompt.shownId
            onClosePrompt: prompt.queue.closeActive()
        }
    }
}
