// The program's root window until the shell page and app root replace it:
// an empty application window over the theme's background. Hidden until the
// main program has placed it.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

ApplicationWindow {
  objectName: "appRoot"
  visible: false
  color: Theme.background

  Rectangle {
    objectName: "appRootBackground"
    anchors.fill: parent
    color: Theme.background
  }
}
