// Every text the UI shows. Names, file names and diagnostics come from
// other devices and the file system: they are drawn as plain text, never as
// markup (Qt's default would render "<img src=…>" in a peer's name).
import QtQuick
import Tarnuvo.App

Text {
    textFormat: Text.PlainText
    color: Theme.textPrimary
    // Read out as what it says.
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
