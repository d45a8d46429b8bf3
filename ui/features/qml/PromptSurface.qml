// The surface of a request card. In card form: a card with a 42-unit badge
// beside the title (bold 16) and the lines (2 apart), the actions 14 below;
// in dialog form: a centred 56-unit badge, a centred title (bold 18) and
// the lines (6 apart), the actions 22 below, on whatever panel holds it.
//
// The actions: more than two in less than 420 units of width stack in list
// order (the primary on top), each as wide as the area, 8 apart; otherwise
// they stand in one row of equal buttons, 10 apart, in reverse list order,
// so that the primary is at the trailing end.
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
    // Laid out in a column (see above).
    readonly property bool actionsStacked: actionArea.stacked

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
        spacing: 0

        // The badge and the texts (positioned, not laid out, so that a
        // wrapped title's height follows its width at once).
        Item {
            Layout.fillWidth: true
            implicitHeight: surface.dialogForm ? badge.height + 10 + texts.height
                                               : Math.max(badge.height, texts.height)

            Rectangle {
                id: badge
                readonly property int edge: surface.dialogForm ? 56 : 42
                anchors.horizontalCenter: surface.dialogForm ? parent.horizontalCenter : undefined
                anchors.left: surface.dialogForm ? undefined : parent.left
                width: edge
                height: edge
                radius: surface.badgeRadius
                color: surface.badgeColor
                FeatureIcon {
                    anchors.centerIn: parent
                    name: surface.glyph
                    size: parent.edge / 2
                    color: surface.accent
                }
            }

            Column {
                id: texts
                anchors.top: surface.dialogForm ? badge.bottom : parent.top
                anchors.topMargin: surface.dialogForm ? 10 : 0
                anchors.left: surface.dialogForm ? parent.left : badge.right
                anchors.leftMargin: surface.dialogForm ? 0 : 12
                anchors.right: parent.right
                spacing: surface.dialogForm ? 6 : 2
                PlainText {
                    objectName: surface.key + "-title"
                    width: parent.width
                    text: surface.title
                    font.pixelSize: surface.dialogForm ? 18 : 16
                    font.weight: Font.Bold
                    horizontalAlignment: surface.dialogForm ? Text.AlignHCenter : Text.AlignLeft
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    maximumLineCount: surface.titleLines
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                }
                Repeater {
                    model: surface.lines
                    PlainText {
                        required property var modelData
                        objectName: modelData.key || ""
                        width: parent.width
                        text: modelData.text
                        color: modelData.color || Theme.textSecondary
                        font.pixelSize: modelData.size || 13
                        lineHeight: 1.35
                        horizontalAlignment: surface.dialogForm ? Text.AlignHCenter : Text.AlignLeft
                        wrapMode: modelData.maxLines === 1 ? Text.NoWrap : Text.Wrap
                        maximumLineCount: modelData.maxLines || 1000
                        elide: modelData.maxLines ? Text.ElideRight : Text.ElideNone
                    }
                }
            }
        }

        GridLayout {
            id: actionArea
            objectName: surface.key + "-actions"
            readonly property bool stacked: surface.actions.length > 2 && width < 420
            readonly property int count: surface.actions.length
            Layout.fillWidth: true
            Layout.topMargin: surface.dialogForm ? 22 : 14
            visible: count > 0
            columns: stacked ? 1 : Math.max(count, 1)
            rowSpacing: 8
            columnSpacing: 10
            Repeater {
                model: actionArea.stacked ? surface.actions : surface.actions.slice().reverse()
                Loader {
                    required property var modelData
                    Layout.fillWidth: true
                    // Equal widths in a row.
                    Layout.preferredWidth: actionArea.stacked
                        ? actionArea.width
                        : (actionArea.width - actionArea.columnSpacing * (actionArea.count - 1)) / Math.max(actionArea.count, 1)
                    Layout.minimumWidth: 0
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
