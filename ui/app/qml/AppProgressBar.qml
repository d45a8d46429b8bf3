// A progress bar in the program's colours whatever the controls' style: a
// thin track of the brand's tint, the part done in the brand colour, and,
// without a known progress, a segment that runs across.
import QtQuick
import QtQuick.Controls
import Tarnuvo.App

ProgressBar {
    id: bar
    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 6
        radius: 3
        color: Qt.rgba(Theme.brand.r, Theme.brand.g, Theme.brand.b, 0.10)
    }
    contentItem: Item {
        implicitHeight: 6
        clip: true
        Rectangle {
            anchors.left: parent.left
            visible: !bar.indeterminate
            width: parent.width * bar.visualPosition
            height: parent.height
            radius: 3
            color: Theme.brand
        }
        Rectangle {
            id: runner
            visible: bar.indeterminate
            width: parent.width * 0.3
            height: parent.height
            radius: 3
            color: Theme.brand
            XAnimator on x {
                running: bar.indeterminate && bar.visible
                from: -runner.width
                to: bar.width
                duration: 1200
                loops: Animation.Infinite
            }
        }
    }
}
