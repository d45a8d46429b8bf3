// The store update gate around the shell: on a store build whose update is
// required, the update-required page covers the whole window (dialogs
// included) and the shell under it stays in place but takes no pointer
// input or keyboard focus and is hidden from assistive tools. This build's
// channel is the website's, so here the gate never closes.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: gate
    required property QtObject shell
    default property alias content: holder.data
    readonly property bool closed: shell.storeGateClosed
    // Joins the title and the version the store requires.
    readonly property string separator: " \u00B7 "

    Item {
        id: holder
        objectName: "store-gate-content"
        anchors.fill: parent
        enabled: !gate.closed
        Accessible.ignored: gate.closed
        // Whatever held the keyboard gives it up when the page covers it.
        onEnabledChanged: if (!enabled) page.forceActiveFocus()
    }

    Popup {
        id: page
        parent: Overlay.overlay
        x: 0
        y: 0
        z: 1000
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        focus: true
        closePolicy: Popup.NoAutoClose
        visible: gate.closed
        padding: 0
        Overlay.modal: Rectangle { color: Theme.background }
        background: Rectangle { color: Theme.background }

        contentItem: Flickable {
            id: scroller
            objectName: "force-update-page"
            contentHeight: Math.max(column.implicitHeight + 48, height)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
            LayoutMirroring.childrenInherit: true

            Column {
                id: column
                width: Math.min(scroller.width - 48, 420)
                x: Math.round((scroller.width - width) / 2)
                y: Math.max(24, Math.round((scroller.height - implicitHeight) / 2))
                spacing: 16

                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 72
                    height: 72
                    radius: 20
                    color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.14)
                    FeatureIcon {
                        anchors.centerIn: parent
                        name: "send"
                        size: 50
                        color: Theme.brand
                    }
                }
                PlainText {
                    objectName: "force-update-title"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    font.pixelSize: 22
                    font.bold: true
                    text: Texts.updateRequired + gate.separator + gate.shell.updateVersion
                }
                PlainText {
                    objectName: "force-update-body"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    text: gate.shell.updateMessage !== "" ? gate.shell.updateMessage : Texts.updateRequiredBody
                }
                FilledButton {
                    objectName: "force-update-store"
                    anchors.horizontalCenter: parent.horizontalCenter
                    focus: true
                    leftPadding: 40
                    text: Texts.updateGoToStore
                    onClicked: gate.shell.openUpdateStore()
                    FeatureIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        name: "open_in_new"
                        size: 18
                        color: Theme.onBrand
                    }
                }
                PlainText {
                    objectName: "force-update-failed"
                    width: parent.width
                    visible: gate.shell.updateStoreOpenFailed
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.error
                    text: Texts.updateStoreOpenFailed
                }
            }
        }
    }
}
