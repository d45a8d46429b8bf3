// The transient notice at the bottom of the window: `show(text)` replaces
// the one on screen; it hides by itself after its time (on the UI clock).
import QtQuick
import QtQuick.Controls
import Tarnuvo.App
import Tarnuvo.Features

Popup {
    id: bar
    function show(message) { state.show(message) }
    readonly property alias text: state.text

    parent: Overlay.overlay
    modal: false
    focus: false
    closePolicy: Popup.NoAutoClose
    visible: state.shown
    width: Math.min(parent ? parent.width - 32 : 400, 480)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? parent.height - height - 16 : 0
    padding: 14

    SnackBarState { id: state }

    background: Rectangle {
        radius: 8
        color: Theme.dark ? "#E6E1E5" : "#323033"
    }
    contentItem: PlainText {
        objectName: "snack-bar-text"
        text: state.text
        wrapMode: Text.Wrap
        color: Theme.dark ? "#1C1B1F" : "#F4EFF4"
    }
}
