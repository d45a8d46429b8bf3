// A modal dialog on the surface colour, corner radius 24, its heading 21
// bold in the primary text colour (none when empty). `key` names the dialog's content item,
// by which tests find it; `actions` holds its buttons, right-aligned.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

Dialog {
    id: dialog
    property string heading
    property string key
    default property alias body: bodyColumn.data
    property alias actions: actionRow.data

    parent: Overlay.overlay
    modal: true
    // The heading names the dialog for screen readers; it is drawn below.
    title: heading
    header: null
    footer: null
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 420)
    padding: 24

    Overlay.modal: Rectangle { color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.24) }
    background: Rectangle {
        color: Theme.surface
        radius: Theme.dialogRadius
        border.width: 1
        border.color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, 0.08)
    }

    contentItem: Column {
        objectName: dialog.key
        spacing: 16
        // A right-to-left language mirrors the whole dialog.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        PlainText {
            width: parent.width
            text: dialog.heading
            visible: text.length > 0
            font.pixelSize: Theme.dialogTitleSize
            font.bold: true
            wrapMode: Text.Wrap
        }
        Column {
            id: bodyColumn
            width: parent.width
            spacing: 8
        }
        Row {
            id: actionRow
            anchors.right: parent.right
            spacing: 8
        }
    }
}
