// A section of the settings page: its title in bold above a rounded,
// bordered card that holds the rows one under another (each row draws the
// divider above it).
import QtQuick
import QtQuick.Layouts
import Tarnuvo.App

ColumnLayout {
    id: section
    property string title
    property string key
    default property alias rows: rowsColumn.data
    spacing: 8

    PlainText {
        objectName: section.key
        Layout.fillWidth: true
        Layout.topMargin: 16
        horizontalAlignment: Text.AlignLeft
        text: section.title
        font.pixelSize: 15
        font.bold: true
        wrapMode: Text.Wrap
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: rowsColumn.implicitHeight
        radius: Theme.cardRadius
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
        border.width: 1
        border.color: Theme.outline
        clip: true
        ColumnLayout {
            id: rowsColumn
            width: parent.width
            spacing: 0
        }
    }
}
