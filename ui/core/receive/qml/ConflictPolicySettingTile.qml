// The conflict-policy row: badge, title, the current policy as subtitle and
// a chevron. Tapping it, when enabled, opens the policy dialog; a chosen
// policy goes to `chosen`, a dismissed dialog changes nothing.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Receive

ItemDelegate {
    id: tile
    // "ask", "rename", "overwrite" or "skip".
    property string policy: "ask"
    signal chosen(string policy)

    objectName: "settings-conflict-policy"
    implicitHeight: 64
    Accessible.name: Texts.conflictPolicySetting
    Accessible.description: policyTitle(policy)
    padding: 12
    opacity: enabled ? 1 : 0.6

    function policyTitle(name) {
        switch (name) {
        case "rename": return Texts.rename
        case "overwrite": return Texts.overwrite
        case "skip": return Texts.skip
        default: return Texts.ask
        }
    }

    background: Rectangle {
        radius: 12
        color: tile.down ? Theme.surfaceMuted : "transparent"
    }
    contentItem: Item {
        implicitHeight: Math.max(icon.height, texts.implicitHeight)
        SettingsIcon {
            id: icon
            // Anchored, so that a right-to-left layout mirrors it with the texts.
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: texts
            anchors.left: icon.right
            anchors.leftMargin: 12
            anchors.right: chevron.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            PlainText {
                width: parent.width
                text: Texts.conflictPolicySetting
                font.pixelSize: 15
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            PlainText {
                objectName: "settings-conflict-policy-value"
                width: parent.width
                text: tile.policyTitle(tile.policy)
                color: Theme.textSecondary
                font.pixelSize: 13
                elide: Text.ElideRight
            }
        }
        PlainText {
            id: chevron
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            // A glyph that points onwards, not a text.
            readonly property string glyph: LayoutMirroring.enabled ? "\u2039" : "\u203A"
            text: glyph
            color: Theme.textMuted
            font.pixelSize: 22
        }
    }

    onClicked: {
        if (!enabled)
            return
        dialog.current = tile.policy
        dialog.open()
    }

    ConflictPolicyDialog {
        id: dialog
        onPicked: (name) => tile.chosen(name)
    }
}
