// The surface of a request card. In card form: a card with a 42-unit badge
// beside the title (16) and the lines; in dialog form: a centred 56-unit
// badge, a centred title (18) and the lines, on whatever surface holds it.
// The actions follow below, leading first.
//
// `lines`: [{ text, key, maxLines, color, size }]; `actions`: [{ key,
// label, style ("filled", "outlined", "text"), enabled, run }].
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnuvo.App
import Tarnuvo.Features

Item {
    id: surface
    property bool dialogForm: false
    property string key
    property string glyph
    property color accent: Theme.brand
    property color badgeColor: Qt.rgba(accent.r, accent.g, accent.b, 0.10)
    property real badgeRadius: 12
    property string title
    property int titleLines: 2
    property var lines: []
    property var actions: []
    readonly property real padding: dialogForm ? 0 : 16

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 2 * padding + (dialogForm ? 0 : Theme.cardGap)

    Rectangle {
        visible: !surface.dialogForm
        width: parent.width
        height: parent.height - Theme.cardGap
        radius: Theme.cardRadius
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, Theme.cardOpacity)
    }

    ColumnLayout {
        id: column
        objectName: surface.key
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: surface.padding
        spacing: 10

        GridLayout {
            Layout.fillWidth: true
            columns: surface.dialogForm ? 1 : 2
            columnSpacing: 12
            rowSpacing: 10

            Rectangle {
                readonly property int edge: surface.dialogForm ? 56 : 42
                Layout.alignment: surface.dialogForm ? Qt.AlignHCenter : (Qt.AlignLeft | Qt.AlignTop)
                implicitWidth: edge
                implicitHeight: edge
                radius: surface.badgeRadius
                color: surface.badgeColor
                FeatureIcon {
                    anchors.centerIn: parent
                    name: surface.glyph
                    size: surface.dialogForm ? 28 : 22
                    color: surface.accent
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                PlainText {
                    objectName: surface.key + "-title"
                    Layout.fillWidth: true
                    text: surface.title
                    font.pixelSize: surface.dialogForm ? 18 : 16
                    font.weight: Font.DemiBold
                    horizontalAlignment: surface.dialogForm ? Text.AlignHCenter : Text.AlignLeft
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: surface.titleLines
                    elide: Text.ElideRight
                }
                Repeater {
                    model: surface.lines
                    PlainText {
                        required property var modelData
                        objectName: modelData.key || ""
                        Layout.fillWidth: true
                        text: modelData.text
                        color: modelData.color || Theme.textSecondary
                        font.pixelSize: modelData.size || 13
                        horizontalAlignment: surface.dialogForm ? Text.AlignHCenter : Text.AlignLeft
                        wrapMode: modelData.maxLines === 1 ? Text.NoWrap : Text.Wrap
                        maximumLineCount: modelData.maxLines || 3
                        elide: Text.ElideRight
                    }
                }
            }
        }

        Flow {
            Layout.fillWidth: true
            Layout.topMargin: surface.dialogForm ? 8 : 0
            spacing: 8
            visible: surface.actions.length > 0
            Repeater {
                model: surface.actions
                Loader {
                    required property var modelData
                    sourceComponent: modelData.style === "filled" ? filled
                                   : modelData.style === "outlined" ? outlined : plain
                    onLoaded: {
                        item.objectName = modelData.key
                        item.text = modelData.label
                        item.clicked.connect(modelData.run)
                    }
                    Binding { target: item; property: "enabled"; value: modelData.enabled !== false; when: item !== null }
                }
            }
        }
    }

    Component { id: filled; FilledButton {} }
    Component { id: outlined; OutlinedButton {} }
    Component { id: plain; TextButton {} }
}
