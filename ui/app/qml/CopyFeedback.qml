// A copy control: its children draw it from `copied` (on for 1500 ms after
// a copy) and call `copy()` when `canCopy`. Going away cancels the reset.
// A copy that did not reach the clipboard shows no copied state and
// signals `failed`.
import QtQuick
import Tarnuvo.App

Item {
    id: root
    property alias text: state.text
    readonly property alias copied: state.copied
    readonly property alias canCopy: state.canCopy
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height

    signal failed(string code)

    function copy() { state.copyText() }

    CopyFeedbackState {
        id: state
        onCopyFailed: (code) => root.failed(code)
    }
}
