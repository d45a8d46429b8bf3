// The receiving settings of the receive preferences store: unless
// `statusOnly`, the conflict-policy row (enabled while no change is being
// saved); and, when the last change failed, a status row with its text.
import QtQuick
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Receive

Column {
    id: settings
    property bool statusOnly: false
    // The store (ReceivePreferences); the process's own by default.
    property var store: ReceiveStore

    objectName: "receive-settings"
    spacing: 8

    // Made only for the full settings, so that the row's key is unique.
    Loader {
        active: !settings.statusOnly
        visible: active
        width: settings.width
        sourceComponent: ConflictPolicySettingTile {
            width: settings.width
            policy: settings.store.conflictPolicy
            enabled: !settings.store.busy
            onChosen: (name) => settings.store.changeConflictPolicy(name)
        }
    }

    Rectangle {
        objectName: "receive-settings-status"
        visible: settings.store.errorCode !== ""
        width: settings.width
        height: visible ? status.implicitHeight + 20 : 0
        radius: 12
        color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.12)
        PlainText {
            id: status
            objectName: "receive-settings-status-text"
            x: 12
            width: parent.width - 24
            anchors.verticalCenter: parent.verticalCenter
            wrapMode: Text.Wrap
            color: Theme.error
            font.pixelSize: 13
            // The store's error code picks the message.
            function messageFor(code) {
                if (code === "settings") return Texts.messageFolderOpenFailed
                if (code === "conflict_settings") return Texts.messageConflictPolicySaveFailed
                return Texts.receiveSaveFailure
            }
            text: messageFor(settings.store.errorCode)
        }
    }
}
