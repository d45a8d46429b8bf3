// The four conflict policies, in the order ask, rename, overwrite, skip,
// each with a radio mark (filled for `current`), its title and its help.
// Tapping one closes the dialog with it (`picked`); Cancel closes it with
// nothing.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App

AppDialog {
    id: dialog
    property string current: "ask"
    signal picked(string policy)

    key: "conflict-policy-dialog"
    heading: Texts.conflictPolicySetting
    width: Math.min(parent ? parent.width - 24 : 568, 568)

    readonly property var entries: [
        { name: "ask", title: Texts.ask, help: Texts.conflictPolicyAskHelp },
        { name: "rename", title: Texts.rename, help: Texts.conflictPolicyRenameHelp },
        { name: "overwrite", title: Texts.overwrite, help: Texts.conflictPolicyOverwriteHelp },
        { name: "skip", title: Texts.skip, help: Texts.conflictPolicySkipHelp }
    ]

    ScrollView {
        width: Math.min(parent.width, 520)
        height: Math.min(list.implicitHeight, dialog.parent ? dialog.parent.height - 220 : list.implicitHeight)
        contentWidth: availableWidth
        clip: true

        Column {
            id: list
            width: parent.width
            spacing: 4
            Repeater {
                model: dialog.entries
                delegate: ItemDelegate {
                    id: entry
                    required property var modelData
                    objectName: "conflict-policy-" + modelData.name
                    width: list.width
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData.title
                    Accessible.description: modelData.help
                    Accessible.checkable: true
                    Accessible.checked: modelData.name === dialog.current
                    padding: 8
                    background: Rectangle {
                        radius: 12
                        color: entry.down ? Theme.surfaceMuted : "transparent"
                    }
                    contentItem: Row {
                        spacing: 12
                        Rectangle {
                            objectName: "conflict-policy-mark-" + entry.modelData.name
                            readonly property bool filled: entry.modelData.name === dialog.current
                            width: 20
                            height: 20
                            radius: 10
                            y: 2
                            color: "transparent"
                            border.width: 2
                            border.color: filled ? Theme.brand : Theme.textMuted
                            Rectangle {
                                anchors.centerIn: parent
                                width: 10
                                height: 10
                                radius: 5
                                color: Theme.brand
                                visible: parent.filled
                            }
                        }
                        Column {
                            width: entry.availableWidth - 32
                            spacing: 2
                            PlainText {
                                width: parent.width
                                text: entry.modelData.title
                                font.pixelSize: 15
                                font.weight: Font.DemiBold
                                wrapMode: Text.Wrap
                            }
                            PlainText {
                                width: parent.width
                                text: entry.modelData.help
                                color: Theme.textSecondary
                                font.pixelSize: 13
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                    onClicked: {
                        dialog.close()
                        dialog.picked(entry.modelData.name)
                    }
                }
            }
        }
    }

    actions: [
        OutlinedButton {
            objectName: "conflict-policy-cancel"
            text: Texts.cancel
            onClicked: dialog.close()
        }
    ]
}
