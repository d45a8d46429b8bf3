// One row of a settings section: an optional symbol, the title, a subtitle
// and whatever the row ends in (its default children). A tap on the row
// runs `tapped` while `tappable`; `tapKey` names the tap area. The row draws
// a one-pixel divider above itself unless it is the first of its card.
import QtQuick
import QtQuick.Layouts
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: row
    property string icon
    property string title
    property string subtitle
    property int subtitleLines: 2
    property bool subtitleSelectable: false
    property bool tappable: false
    property string tapKey
    property bool divider: true
    property int minimumHeight: 56
    default property alias trailing: trailingRow.data
    signal tapped()

    Layout.fillWidth: true
    implicitHeight: Math.max(minimumHeight, content.implicitHeight + 20)

    Rectangle {
        visible: row.divider
        width: parent.width
        height: 1
        color: Theme.outline
    }
    MouseArea {
        objectName: row.tapKey
        anchors.fill: parent
        enabled: row.tappable
        cursorShape: row.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: row.tapped()
        // A row that can be tapped is a button named by its title.
        Accessible.role: Accessible.Button
        Accessible.name: row.title
        Accessible.description: row.subtitle
        Accessible.ignored: !row.tappable
        Accessible.onPressAction: if (row.tappable) row.tapped()
    }
    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12
        FeatureIcon {
            visible: row.icon !== ""
            name: row.icon
            size: 22
            color: Theme.brand
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            PlainText {
                objectName: row.objectName !== "" ? row.objectName + "-title" : ""
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: row.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            PlainText {
                objectName: row.objectName !== "" && !row.subtitleSelectable ? row.objectName + "-subtitle" : ""
                visible: row.subtitle !== "" && !row.subtitleSelectable
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignLeft
                text: row.subtitle
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
                maximumLineCount: row.subtitleLines
                elide: Text.ElideRight
            }
            SelectableText {
                objectName: row.objectName !== "" && row.subtitleSelectable ? row.objectName + "-subtitle" : ""
                visible: row.subtitleSelectable
                Layout.fillWidth: true
                text: row.subtitle
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: TextEdit.Wrap
            }
        }
        RowLayout {
            id: trailingRow
            spacing: 0
        }
    }
}
