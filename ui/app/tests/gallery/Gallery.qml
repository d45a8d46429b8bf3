// The gallery of the shared components (buttons, card, dialog, field,
// heading, shortened text) in the current theme and language, for
// screenshots and the component tests.
import QtQuick
import Tarnuvo.L10n
import Tarnuvo.App

Rectangle {
    id: root
    property string deviceName
    property string deviceId
    property string longName
    property alias dialog: confirm
    property int cleared: 0
    readonly property QtObject records: QtObject {
        function clearRecords(direction) { root.cleared += 1 }
    }
    color: Theme.background

    Column {
        x: 24
        width: root.width - 48
        spacing: 8

        SectionTitle { width: parent.width; title: Texts.settings; key: "gallery-title" }

        Flow {
            width: parent.width
            spacing: 8
            FilledButton { objectName: "gallery-filled"; text: Texts.send }
            OutlinedButton { objectName: "gallery-outlined"; text: Texts.cancel }
            TextButton { objectName: "gallery-text"; text: Texts.details }
            FilledButton { objectName: "gallery-disabled"; text: Texts.save; enabled: false }
            FilledButton { objectName: "gallery-clear"; text: Texts.clearRecords; danger: true; onClicked: confirm.open() }
        }

        Card {
            width: parent.width
            Column {
                width: parent.width
                spacing: 6
                PlainText {
                    objectName: "gallery-device-name"
                    text: Format.resolvedPeerName(root.deviceId, root.deviceName)
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                }
                PlainText {
                    text: Texts.deviceShortCode(Format.shortDeviceCode(root.deviceId))
                    color: Theme.textSecondary
                }
                MiddleEllipsisText {
                    objectName: "gallery-shortened"
                    width: parent.width
                    text: root.longName
                    color: Theme.textSecondary
                }
                Row {
                    spacing: 12
                    PlainText { text: Format.transferBytes(1536000); color: Theme.textMuted }
                    PlainText { text: Format.transferRate(2621440); color: Theme.textMuted }
                    PlainText { text: Format.friendlyDuration(65000); color: Theme.success }
                }
            }
        }

        AppTextField {
            objectName: "gallery-field"
            width: parent.width
            placeholderText: Texts.textEntryHint
        }
    }

    ConfirmClearRecords {
        id: confirm
        controller: root.records
        direction: "send"
    }
}
