// The confirmation before clearing the finished records of one direction.
// Only the Clear button clears, once; Cancel, Escape or a click outside
// close it and nothing happens.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App

AppDialog {
    id: dialog
    // Anything with clearRecords(direction).
    property var controller
    property var direction
    property bool answered: false

    key: "clear-records-dialog"
    heading: Texts.clearRecordsTitle
    onAboutToShow: answered = false

    function answer(confirmed) {
        if (answered)
            return
        answered = true
        close()
        if (confirmed && controller)
            controller.clearRecords(direction)
    }

    PlainText {
        width: parent.width
        text: Texts.clearRecordsMessage
        color: Theme.textSecondary
        wrapMode: Text.Wrap
    }

    actions: [
        OutlinedButton {
            objectName: "cancel-clear-records"
            text: Texts.cancel
            onClicked: dialog.answer(false)
        },
        FilledButton {
            objectName: "confirm-clear-records"
            text: Texts.clearRecords
            danger: true
            enabled: !dialog.answered
            onClicked: dialog.answer(true)
        }
    ]
}
