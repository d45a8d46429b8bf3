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
    // The controls' palette (the file and folder pickers', the combo boxes'
    // and their lists') is the theme's, given to the window when it shows.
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
