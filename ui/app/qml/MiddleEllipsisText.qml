// A text shortened in its middle to fit its width and `maximumLines`; its
// accessible name is always the full text.
import QtQuick
import Tarnuvo.App

Item {
    id: root
    property string text
    property string prefix
    property string suffix
    property int maximumLines: 1
    property font font
    property color color: Theme.textPrimary
    readonly property string fullText: prefix + text + suffix
    readonly property alias shownText: label.text
    readonly property alias layoutCount: shaper.lastLayoutCount

    implicitWidth: shaper.naturalWidth(fullText, font)
    implicitHeight: label.implicitHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: fullText

    MiddleEllipsisShaper { id: shaper }

    PlainText {
        id: label
        objectName: root.objectName.length > 0 ? root.objectName + "-text" : ""
        width: root.width
        font: root.font
        color: root.color
        // The start of the line in either direction (a mirrored layout
        // mirrors it), whatever the direction of the text itself.
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
        maximumLineCount: root.maximumLines
        clip: true
        text: shaper.shape(root.text, root.prefix, root.suffix, root.maximumLines, root.width, root.font)
        Accessible.ignored: true
    }
}
