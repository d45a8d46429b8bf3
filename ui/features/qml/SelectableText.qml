// Text the user can select and copy, drawn as plain text. Screen readers
// read it as the text it shows (a read-only text edit is otherwise left
// out of the accessibility tree).
import QtQuick
import Tarnuvo.App

TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    color: Theme.textPrimary
    selectionColor: Theme.brand
    selectedTextColor: Theme.onBrand
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
