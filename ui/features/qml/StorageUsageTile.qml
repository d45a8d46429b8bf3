// The storage row: the space the application's folders use ("Preparing"
// while a scan runs) and, from 10 MiB on, Diagnose and Clear cache (at the
// row's end from 420 wide, else on a line of their own under it). Clearing
// asks first; both buttons are disabled while it runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

ColumnLayout {
    id: tile
    property SettingsSeams seams
    property bool divider: true
    readonly property alias model: model
    readonly property bool wide: width >= 420
    // The scan's lines for the diagnostics dialog.
    signal diagnosticsReady(var lines)
    // A text for the page's snack bar.
    signal notice(string text)

    objectName: "settings-storage-usage"
    Layout.fillWidth: true
    spacing: 0

    StorageUsageModel {
        id: model
        seams: tile.seams
        catalogue: LocalizationScope.current
        onDiagnosticsReady: (lines) => tile.diagnosticsReady(lines)
        onCleared: (text) => tile.notice(text)
    }

    Component {
        id: storageActions
        Row {
            spacing: 4
            TextButton {
                objectName: "settings-diagnose"
                text: Texts.diagnose
                enabled: !model.clearing
                onClicked: model.diagnose()
            }
            TextButton {
                objectName: "settings-clear-cache"
                text: Texts.clearCache
                enabled: !model.clearing
                onClicked: confirm.open()
            }
        }
    }

    SettingsRow {
        objectName: "settings-storage-usage-row"
        divider: tile.divider
        icon: "storage"
        title: Texts.storageUsage
        subtitle: model.totalText
        Loader {
            active: model.showActions && tile.wide
            visible: active
            sourceComponent: storageActions
        }
    }
    Loader {
        active: model.showActions && !tile.wide
        visible: active
        Layout.alignment: Qt.AlignRight
        Layout.rightMargin: 8
        Layout.bottomMargin: 8
        sourceComponent: storageActions
    }

    AppDialog {
        id: confirm
        property bool answered: false
        key: "settings-clear-cache-dialog"
        heading: Texts.clearCacheTitle
        onAboutToShow: answered = false
        function answer(yes) {
            if (answered) return
            answered = true
            close()
            if (yes) model.clear()
        }
        PlainText {
            width: parent.width
            text: Texts.clearCacheConfirmMessage
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }
        actions: [
            OutlinedButton {
                objectName: "settings-clear-cache-cancel"
                text: Texts.cancel
                onClicked: confirm.answer(false)
            },
            FilledButton {
                objectName: "settings-clear-cache-confirm"
                text: Texts.clearCache
                enabled: !confirm.answered
                onClicked: confirm.answer(true)
            }
        ]
    }
}
