// A symbol from the Material Icons font, named by its ligature ("refresh",
// "content_copy"); the name never shows as words where the font has it.
import QtQuick
import Tarnuvo.App

PlainText {
    property string name
    property int size: 20
    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    color: Theme.textSecondary
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    Accessible.ignored: true
}
