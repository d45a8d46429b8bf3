// A message centred in the space it is given, 16 from its edges, with one
// filled button under it.
import QtQuick
import QtQuick.Layouts
import Tarnuvo.App

Item {
    id: root
    property string message
    property string actionLabel
    property string key
    signal triggered()

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 420)
        spacing: 16
        PlainText {
            objectName: root.key + "-text"
            Layout.fillWidth: true
            text: root.message
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.textSecondary
        }
        FilledButton {
            objectName: root.key + "-action"
            Layout.alignment: Qt.AlignHCenter
            text: root.actionLabel
            onClicked: root.triggered()
        }
    }
}
