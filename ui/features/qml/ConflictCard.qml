// A received item whose name is taken in the receive folder: overwrite it
// (not when the existing file cannot be read), keep both, or skip it. The
// buttons are disabled while the shell runs a command. In dialog form
// `closePrompt` runs before the decision is sent.
import QtQuick
import Tarnuvo.L10n
import Tarnuvo.L10n.Scope
import Tarnuvo.App
import Tarnuvo.Features

PromptSurface {
    id: card
    property PageSeams seams
    property string conflictId
    property string keyPrefix: ""
    signal closePrompt()
    readonly property var view: cardModel.view
    readonly property bool busy: cardModel.busy

    function decide(decision) {
        if (busy) return
        if (dialogForm) closePrompt()
        cardModel.decide(decision)
    }

    ConflictCardModel {
        id: cardModel
        seams: card.seams
        conflictId: card.conflictId
        catalogue: LocalizationScope.current
    }

    key: keyPrefix + "conflict-request-" + conflictId
    glyph: "difference"
    accent: Theme.error
    badgeColor: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.10)
    badgeRadius: (dialogForm ? 56 : 42) / 2
    title: view.title || ""
    titleLines: dialogForm ? 2 : 1
    lines: [{ text: view.help || "", key: keyPrefix + "conflict-help-" + conflictId, maxLines: 6, size: 13 }]
    actions: (view.canOverwrite === false ? [] : [
                  { key: keyPrefix + "overwrite-conflict-" + conflictId, label: Texts.overwrite, style: "filled",
                    enabled: !busy, run: function() { card.decide("overwrite") } }])
             .concat([
                  { key: keyPrefix + "rename-conflict-" + conflictId, label: Texts.keepBothConflict, style: "outlined",
                    enabled: !busy, run: function() { card.decide("rename") } },
                  { key: keyPrefix + "skip-conflict-" + conflictId, label: Texts.skip, style: "text",
                    enabled: !busy, run: function() { card.decide("skip") } }])
}
