// The leading badge of settings rows: a 34 by 34 square with corners of
// radius 9, filled with the muted surface and outlined, holding an 18 pixel
// icon in the primary text colour. `kind` "folderRule" draws a folder with
// a rule across it.
import QtQuick
import Tarnuvo.App

Rectangle {
    id: badge
    property string kind: "folderRule"
    width: 34
    height: 34
    radius: 9
    color: Theme.surfaceMuted
    border.width: 1
    border.color: Theme.outline

    Item {
        objectName: "settings-icon-glyph"
        width: 18
        height: 18
        anchors.centerIn: parent
        // The folder's tab and body.
        Rectangle {
            x: 1; y: 2; width: 7; height: 4; radius: 1.5
            color: "transparent"; border.width: 1.6; border.color: Theme.textPrimary
        }
        Rectangle {
            x: 1; y: 4; width: 16; height: 12; radius: 2
            color: "transparent"; border.width: 1.6; border.color: Theme.textPrimary
        }
        // The rule.
        Rectangle {
            visible: badge.kind === "folderRule"
            x: 5; y: 9.2; width: 8; height: 1.6; radius: 0.8
            color: Theme.textPrimary
        }
    }
}
