// Lines to read, copy and send with feedback: the live diagnostics of the
// latest snapshot, followed while the dialog is open, or the fixed lines an
// opener hands in (the storage report). Lines are plain monospace text,
// wrapped, never cut or joined. A feedback sent from here closes this
// dialog too and asks for the thank-you notice.
import QtQuick
import QtQuick.Controls
import Tarnuvo.L10n
import Tarnuvo.App
import Tarnuvo.Features

AppDialog {
    id: dialog
    property ShellDialogSeams seams
    // Lines to show instead of the live diagnostics; undefined for none.
    property var fixedLines: undefined
    // A text for the window's snack bar, once this dialog has closed.
    signal notice(string text)
    signal finished()
    readonly property alias model: model
    readonly property alias feedback: feedback

    key: "diagnostics-dialog"
    heading: model.fixed ? Texts.storageUsage : Texts.liveDiagnostics
    width: parent ? parent.width - 32 : 480
    onClosed: finished()

    DiagnosticsModel {
        id: model
        seams: dialog.seams
    }
    Component.onCompleted: if (fixedLines !== undefined) model.fixedLines = fixedLines
    onFixedLinesChanged: if (fixedLines !== undefined) model.fixedLines = fixedLines

    Item {
        width: parent.width
        height: Math.round((dialog.parent ? dialog.parent.height : 640) * 0.62)

        PlainText {
            objectName: "diagnostics-empty"
            anchors.centerIn: parent
            width: parent.width
            visible: model.lines.length === 0
            horizontalAlignment: Text.AlignHCenter
            text: Texts.noDiagnosticEvents
            color: Theme.textSecondary
            wrapMode: Text.Wrap
        }

        ListView {
            id: list
            objectName: "diagnostics-list"
            anchors.fill: parent
            visible: model.lines.length > 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: dialog.model.lines
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            delegate: Column {
                required property string modelData
                required property int index
                width: list.width
                Item {
                    width: parent.width
                    height: index > 0 ? 16 : 0
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        height: 1
                        visible: index > 0
                        color: Theme.outline
                    }
                }
                SelectableText {
                    objectName: "diagnostics-line-" + index
                    width: parent.width - 12
                    text: modelData
                    font.family: "monospace"
                    font.pixelSize: 12
                    wrapMode: TextEdit.Wrap
                    LayoutMirroring.enabled: false
                    horizontalAlignment: TextEdit.AlignLeft
                }
            }
        }
    }

    FeedbackDialog {
        id: feedback
        onClosedWith: (answer) => {
            if (answer === true && dialog.visible) {
                dialog.close()
                dialog.notice(Texts.feedbackSent)
            }
        }
    }

    actions: [
        OutlinedButton {
            objectName: "close-diagnostics"
            width: Math.max(72, implicitWidth)
            text: Texts.close
            onClicked: dialog.close()
        },
        CopyFeedback {
            id: copyLines
            // Copies the lines shown at the press.
            text: model.joinedLines
            OutlinedButton {
                objectName: "copy-diagnostics"
                text: copyLines.copied ? Texts.copied : Texts.copyAll
                onClicked: copyLines.canCopy ? copyLines.copy() : model.copyNothing()
            }
        },
        FilledButton {
            objectName: "send-feedback"
            text: Texts.sendFeedback
            onClicked: {
                feedback.logs = model.lines
                feedback.open()
            }
        }
    ]
}
