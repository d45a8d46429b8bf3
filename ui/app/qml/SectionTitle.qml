// A section heading: the large title style, at most two lines, 20 above
// and 8 below; `key` names the title text.
import QtQuick
import Tarnuvo.App

Item {
    id: root
    property string title
    property string key
    implicitWidth: label.implicitWidth
    implicitHeight: 20 + label.implicitHeight + 8

    PlainText {
        id: label
        objectName: root.key
        y: 20
        width: root.width
        text: root.title
        font.pixelSize: Theme.titleTextSize
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
}
