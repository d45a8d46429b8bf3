// Text the user can select and copy, drawn as plain text.
import QtQuick
import Tarnuvo.App

TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    color: Theme.textPrimary
    selectionColor: Theme.brand
    selectedTextColor: Theme.onBrand
}
