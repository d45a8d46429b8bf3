// The sheet a watched transfer shows once when it completes: what was
// delivered, how large, how long and how fast, the first items, and the way
// out. A dialog on a desktop (a tap outside closes it), else a sheet along
// the bottom. `finished(result)`: true closes the details page as well.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

Popup {
    id: sheet
    property TransferDetailsModel model
    readonly property var view: model ? model.sheet : ({})
    readonly property bool asDialog: model ? model.desktop : true
    property var result: undefined
    signal finished(var result)
    signal revealRequested()

    function finish(value) {
        sheet.result = value
        sheet.close()
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: asDialog ? Math.min(parent ? parent.width - 48 : 480, 480) : (parent ? parent.width : 480)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? (asDialog ? Math.round((parent.height - height) / 2) : parent.height - height) : 0
    padding: 24
    onAboutToShow: sheet.result = undefined
    onClosed: sheet.finished(sheet.result)

    Overlay.modal: Rectangle { color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.3) }
    background: Rectangle {
        color: Theme.surface
        radius: 28
        border.width: 1
        border.color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.10)
        // The bottom-sheet form rounds only its top corners.
        Rectangle {
            visible: !sheet.asDialog
            anchors.bottom: parent.bottom
            width: parent.width
            height: 28
            color: Theme.surface
        }
    }

    contentItem: Flickable {
        // The sheet is a dialog to screen readers, named by its title (the
        // popup takes these).
        Accessible.role: Accessible.Dialog
        Accessible.name: Texts.transferCompletedTitle
        Accessible.ignored: true
        implicitHeight: body.implicitHeight
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: body
            objectName: "transfer-completed-sheet-" + (sheet.view.taskId || "")
            width: parent.width
            spacing: 12
            LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
            LayoutMirroring.childrenInherit: true

            Item {
                Layout.fillWidth: true
                implicitHeight: 32
                Rectangle {
                    visible: !sheet.asDialog
                    anchors.centerIn: parent
                    width: 36
                    height: 4
                    radius: 2
                    color: Theme.outline
                }
                IconButton {
                    objectName: "completed-sheet-close"
                    anchors.right: parent.right
                    implicitWidth: 32
                    implicitHeight: 32
                    iconName: "close"
                    tip: Texts.close
                    tint: Theme.textSecondary
                    onClicked: sheet.finish(true)
                }
            }
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 72
                implicitHeight: 72
                radius: 36
                color: Qt.rgba(Theme.success.r, Theme.success.g, Theme.success.b, 0.16)
                Rectangle {
                    anchors.centerIn: parent
                    width: 48
                    height: 48
                    radius: 24
                    color: Theme.success
                    FeatureIcon { anchors.centerIn: parent; name: "check"; size: 28; color: Theme.onBrand }
                }
            }
            PlainText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: Texts.transferCompletedTitle
                wrapMode: Text.Wrap
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }
            // The peer's name stands out in the sentence around it: the
            // words before it, the name, the words after it, all plain. A
            // screen reader reads the sentence whole.
            Row {
                id: subtitle
                objectName: "completed-sheet-subtitle"
                readonly property real room: body.width - before.implicitWidth - after.implicitWidth
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: body.width
                Accessible.role: Accessible.StaticText
                Accessible.name: before.text + peer.text + after.text
                PlainText {
                    id: before
                    text: sheet.view.subtitleBefore || ""
                    color: Theme.textSecondary
                    Accessible.ignored: true
                }
                PlainText {
                    id: peer
                    objectName: "completed-sheet-peer"
                    Accessible.ignored: true
                    width: Math.max(0, Math.min(implicitWidth, subtitle.room))
                    text: sheet.view.subtitlePeer || ""
                    elide: Text.ElideRight
                    color: Theme.brand
                    font.bold: true
                }
                PlainText {
                    id: after
                    text: sheet.view.subtitleAfter || ""
                    color: Theme.textSecondary
                    Accessible.ignored: true
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: stats.implicitHeight + 32
                radius: 20
                color: Theme.surfaceMuted
                ColumnLayout {
                    id: stats
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 2
                            PlainText { text: Texts.transferCompletedVolumeLabel; color: Theme.textSecondary; font.pixelSize: 12 }
                            Row {
                                spacing: 4
                                PlainText {
                                    objectName: "completed-sheet-size"
                                    text: sheet.view.sizeNumber || ""
                                    font.pixelSize: 24
                                    font.weight: Font.DemiBold
                                }
                                PlainText {
                                    anchors.baseline: parent.children[0].baseline
                                    text: sheet.view.sizeUnit || ""
                                    color: Theme.textSecondary
                                    font.pixelSize: 13
                                }
                            }
                            PlainText {
                                objectName: "completed-sheet-items"
                                text: sheet.view.items || ""
                                color: Theme.textSecondary
                                font.pixelSize: 12
                            }
                        }
                        Rectangle { implicitWidth: 1; Layout.fillHeight: true; color: Theme.outline }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            spacing: 2
                            PlainText { text: Texts.transferCompletedTimeRateLabel; color: Theme.textSecondary; font.pixelSize: 12 }
                            PlainText {
                                objectName: "completed-sheet-time"
                                Layout.fillWidth: true
                                text: sheet.view.time || ""
                                color: Theme.brand
                                fontSizeMode: Text.HorizontalFit
                                minimumPixelSize: 10
                                font.pixelSize: 22
                                font.weight: Font.DemiBold
                            }
                            PlainText {
                                objectName: "completed-sheet-rate"
                                visible: text.length > 0
                                Layout.fillWidth: true
                                text: sheet.view.rateLine || ""
                                color: Theme.textSecondary
                                wrapMode: Text.Wrap
                                font.pixelSize: 12
                            }
                        }
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.outline }
                    RowLayout {
                        Layout.fillWidth: true
                        Row {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 3
                            spacing: 4
                            FeatureIcon { name: "verified_user"; size: 16; color: Theme.success }
                            PlainText { text: Texts.transferCompletedIntegrity; color: Theme.success; font.pixelSize: 12 }
                        }
                        Row {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 2
                            spacing: 4
                            FeatureIcon { name: "lock"; size: 16; color: Theme.brand }
                            PlainText { text: Texts.transferCompletedEncrypted; color: Theme.brand; font.pixelSize: 12 }
                        }
                    }
                }
            }
            Rectangle {
                visible: (sheet.view.preview || []).length > 0
                Layout.fillWidth: true
                implicitHeight: previewColumn.implicitHeight + 24
                radius: 20
                color: Theme.surface
                border.width: 1
                border.color: Theme.surfaceMuted
                ColumnLayout {
                    id: previewColumn
                    x: 12
                    y: 12
                    width: parent.width - 24
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        PlainText {
                            Layout.fillWidth: true
                            text: Texts.transferCompletedContentList
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                        }
                        TextButton {
                            objectName: "completed-sheet-view-all"
                            visible: (sheet.view.viewAll || "").length > 0
                            text: sheet.view.viewAll || ""
                            onClicked: sheet.finish(false)
                        }
                    }
                    Repeater {
                        model: sheet.view.preview || []
                        RowLayout {
                            required property var modelData
                            required property int index
                            objectName: "completed-sheet-preview-" + index
                            Layout.fillWidth: true
                            spacing: 8
                            FeatureIcon { name: modelData.icon; size: 18; color: Theme.brand }
                            MiddleEllipsisText {
                                Layout.fillWidth: true
                                text: modelData.name
                            }
                            PlainText {
                                text: modelData.size
                                color: Theme.textSecondary
                            }
                        }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                FilledButton {
                    objectName: "completed-sheet-reveal"
                    visible: sheet.view.reveal === true
                    Layout.fillWidth: true
                    implicitHeight: 48
                    text: Texts.transferCompletedShowInFolder
                    // The reveal takes what it needs first: the page closes
                    // with the sheet.
                    onClicked: {
                        sheet.revealRequested()
                        sheet.finish(true)
                    }
                }
                FilledButton {
                    objectName: sheet.view.reveal !== true ? "completed-sheet-finish" : ""
                    visible: sheet.view.reveal !== true
                    Layout.fillWidth: true
                    implicitHeight: 48
                    text: Texts.transferDetailsDone
                    onClicked: sheet.finish(true)
                }
                OutlinedButton {
                    objectName: sheet.view.reveal === true ? "completed-sheet-finish" : ""
                    visible: sheet.view.reveal === true
                    Layout.fillWidth: true
                    implicitHeight: 48
                    text: Texts.transferDetailsDone
                    onClicked: sheet.finish(true)
                }
            }
        }
    }
}
