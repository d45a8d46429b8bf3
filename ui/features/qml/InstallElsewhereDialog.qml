// How to get the app onto another device: the install landing page as a QR
// code and as a link to copy, and one entry per platform with the sources
// it installs from, each opening the landing page at that platform's
// section. The options are fixed when the dialog is made; a launcher that
// cannot open an address shows `installOpenFailed` and the dialog stays.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property var options: site.options()
    // Symbols drawn beside the words; they carry no language.
    readonly property string glyphDone: "\u2713"
    readonly property string glyphCopy: "\u2398"
    readonly property string glyphOpens: "\u2197"
    function withGlyph(glyph, words) { return glyph + " " + words }
    signal finished()

    key: "install-elsewhere-dialog"
    heading: Texts.installOtherDevices
    width: Math.min(parent ? parent.width - 32 : 468, 420 + leftPadding + rightPadding)
    onClosed: finished()

    InstallElsewhere { id: site }

    function sourceName(source) {
        switch (source) {
        case "appStore": return "App Store"
        case "macAppStore": return "Mac App Store"
        case "googlePlay": return "Google Play"
        default: return Texts.installSourceWebsite
        }
    }
    function symbolOf(platform) {
        switch (platform) {
        case "windows": return "\u{1F5A5}"
        case "mac": return "\u{1F4BB}"
        case "linux": return "\u{1F5B3}"
        case "iPhoneOrIPad": return "\u25AF"
        case "android": return "\u{1F581}"
        default: return "\u{1F5D7}"
        }
    }
    function openOption(uri) {
        if (!site.open(uri) && dialog.visible) notice.show(Texts.installOpenFailed)
    }

    Flickable {
        objectName: "install-elsewhere-scroll"
        width: parent.width
        height: Math.min(content.implicitHeight, Math.max(160, (dialog.parent ? dialog.parent.height : 640) - 200))
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: content
            width: parent.width
            spacing: 12

            PlainText {
                width: parent.width
                text: Texts.installOtherDevicesHelp
                color: Theme.textSecondary
                wrapMode: Text.Wrap
            }

            QrCode {
                objectName: "install-elsewhere-qr"
                anchors.horizontalCenter: parent.horizontalCenter
                width: site.handheld ? 150 : 200
                height: width
                border: 12
                text: site.address
                Accessible.role: Accessible.Graphic
                Accessible.name: Texts.installOtherDevices
            }

            // The address without its scheme; the copy carries the scheme.
            Item {
                width: parent.width
                height: 48
                PlainText {
                    objectName: "install-elsewhere-link"
                    anchors.left: parent.left
                    anchors.right: copyLink.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    LayoutMirroring.enabled: false
                    horizontalAlignment: Text.AlignLeft
                    text: site.shownAddress
                    font.bold: true
                    font.pixelSize: 16
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 8
                    maximumLineCount: 1
                }
                CopyFeedback {
                    id: copyLink
                    text: site.address
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    ToolButton {
                        objectName: "copy-install-link"
                        width: 40
                        height: 40
                        text: copyLink.copied ? dialog.glyphDone : dialog.glyphCopy
                        font.pixelSize: 18
                        ToolTip.visible: hovered
                        ToolTip.text: Texts.copy
                        Accessible.name: Texts.copy
                        onClicked: copyLink.copy()
                    }
                }
            }

            PlainText {
                objectName: "install-elsewhere-hint"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: site.handheld ? Texts.installTypeLinkHint : Texts.installScanHint
                color: Theme.textMuted
                wrapMode: Text.Wrap
            }

            Repeater {
                model: dialog.options
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "install-option-" + modelData.anchor
                    readonly property string title: modelData.titleKey ? Texts[modelData.titleKey] : modelData.title
                    readonly property string subtitle: modelData.sources.map(dialog.sourceName).join(" \u00B7 ")
                    width: content.width
                    height: 56
                    padding: 8
                    Accessible.name: title
                    Accessible.description: subtitle
                    onClicked: dialog.openOption(modelData.uri)
                    contentItem: Row {
                        spacing: 12
                        PlainText {
                            width: 32
                            anchors.verticalCenter: parent.verticalCenter
                            horizontalAlignment: Text.AlignHCenter
                            text: dialog.symbolOf(modelData.platform)
                            color: Theme.textSecondary
                            font.pixelSize: 22
                        }
                        Column {
                            width: parent.width - 32 - 24 - 2 * parent.spacing
                            anchors.verticalCenter: parent.verticalCenter
                            PlainText {
                                objectName: "install-option-title-" + modelData.anchor
                                width: parent.width
                                text: title
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                            }
                            PlainText {
                                objectName: "install-option-subtitle-" + modelData.anchor
                                width: parent.width
                                text: subtitle
                                color: Theme.textSecondary
                                font.pixelSize: 13
                                elide: Text.ElideRight
                            }
                        }
                        PlainText {
                            width: 24
                            anchors.verticalCenter: parent.verticalCenter
                            text: dialog.glyphOpens
                            color: Theme.textMuted
                            font.pixelSize: 18
                        }
                    }
                }
            }
        }
    }

    actions: [
        CopyFeedback {
            id: copyAll
            text: site.address
            OutlinedButton {
                objectName: "copy-install-link-button"
                text: copyAll.copied ? dialog.withGlyph(dialog.glyphDone, Texts.copied) : dialog.withGlyph(dialog.glyphCopy, Texts.copyLink)
                onClicked: copyAll.copy()
            }
        },
        OutlinedButton {
            objectName: "close-install-elsewhere"
            text: Texts.close
            onClicked: dialog.close()
        }
    ]

    // The snack bar of this dialog's notices, over the dialog.
    Popup {
        id: notice
        parent: Overlay.overlay
        modal: false
        focus: false
        closePolicy: Popup.NoAutoClose
        width: Math.min(parent ? parent.width - 32 : 400, 480)
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? parent.height - height - 16 : 0
        padding: 14
        function show(message) {
            noticeText.text = message
            open()
            hideTimer.restart()
        }
        background: Rectangle {
            radius: 8
            color: Theme.dark ? "#E6E1E5" : "#323033"
        }
        contentItem: PlainText {
            id: noticeText
            objectName: "install-open-failed"
            wrapMode: Text.Wrap
            color: Theme.dark ? "#1C1B1F" : "#F4EFF4"
        }
        Timer { id: hideTimer; interval: 4000; onTriggered: notice.close() }
    }
}
