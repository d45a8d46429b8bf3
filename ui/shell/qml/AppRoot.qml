// The program's window: the shell as its only screen, behind the store
// update gate, in the language's font and reading direction and the theme's
// colours. Hidden until the main
// program has placed it.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

ApplicationWindow {
    id: window
    required property QtObject shell
    required property QtObject appRoot

    objectName: "appRoot"
    visible: false
    color: Theme.background
    font: appRoot.font
    // The file and folder pickers (Qt's own, in this window) and the other
    // Basic-style lists draw a highlighted row on a pale tint of the
    // highlight colour; its text takes the ordinary text colour, which
    // reads on it (about 9:1), rather than white, which does not (1.3:1).
    // Set once: a binding to the same palette would loop.
    Component.onCompleted: palette.highlightedText = palette.text
    LayoutMirroring.enabled: appRoot.rightToLeft
    LayoutMirroring.childrenInherit: true

    StoreUpdateGate {
        anchors.fill: parent
        shell: window.shell
        ShellView {
            anchors.fill: parent
            shell: window.shell
        }
    }
}
