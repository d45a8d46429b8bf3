// The text tool's editor as a real child widget: where it opens, how it
// grows with words, lines and an input method's preedit, its keys, and what
// a commit or a cancel does to the annotations and their undo steps.
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "overlay_harness.hpp"
#include "tarnuvo/screenshot/overlay_text_editor.hpp"

namespace tarnuvo::screenshot {
namespace {

using testing_support::OverlayHarness;
using testing_support::PatternCapture;

QPlainTextEdit* Editor(OverlayHarness& h) {
  return h.overlay().TextEditor() ? h.overlay().TextEditor()->Widget() : nullptr;
}

// A selection (100, 100)–(500, 400) with the text tool chosen.
void TextTool(OverlayHarness& h, DipRect selection = {100, 100, 500, 400}) {
  h.Drag({selection.left, selection.top}, {selection.right, selection.bottom});
  h.Tool(AnnotationTool::text);
}

void Type(OverlayHarness& h, const QString& text) {
  ASSERT_TRUE(Editor(h));
  QTest::keyClicks(Editor(h), text);
}

void CtrlEnter(OverlayHarness& h) { QTest::keyClick(Editor(h), Qt::Key_Return, Qt::ControlModifier); }

// A committed text "Note" at (150, 150); returns its index.
std::size_t CommittedText(OverlayHarness& h) {
  TextTool(h);
  h.Press(150, 150);
  Type(h, QStringLiteral("Note"));
  CtrlEnter(h);
  EXPECT_FALSE(Editor(h));
  EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
  h.Tool(AnnotationTool::text);  // no tool
  return 0;
}

// Opens the editor on the text at (150, 150) by a double click.
void EditExisting(OverlayHarness& h) {
  h.Press(155, 160, true);
  ASSERT_TRUE(Editor(h));
  ASSERT_EQ(h.overlay().EditingIndex(), 0u);
}

TEST(TextEditor, OpensInsideTheSelectionNearItsRightEdge) {
  struct Case {
    const char* name;
    DipRect selection;
    DipPoint press;
    float originX;
    float wrap;
  };
  const Case cases[] = {
      {"80 left of the edge", {100, 100, 500, 400}, {489, 150}, 420, 72},
      {"never left of the selection", {100, 100, 150, 400}, {140, 150}, 100, 48},
      {"room to the right", {100, 100, 500, 400}, {200, 150}, 200, 288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OverlayHarness h;
    TextTool(h, c.selection);
    h.Press(c.press.x, c.press.y);
    ASSERT_TRUE(Editor(h));
    EXPECT_FALSE(Editor(h)->isHidden());
    EXPECT_EQ(h.overlay().EditorFrame()->left, c.originX - 4);
    Type(h, QStringLiteral("x"));
    h.Key(OverlayKey::enter);  // Done commits the editor first
    ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
    const Annotation& a = h.overlay().Annotations().Items()[0];
    EXPECT_EQ(a.textOrigin.x, c.originX);
    EXPECT_EQ(a.textWrapWidth, c.wrap);
    EXPECT_GE(a.textWrapWidth, 48);
  }
}

TEST(TextEditor, GrowsWithWordsThenWrapsDownwardKeepingTheFirstLine) {
  OverlayHarness h(PatternCapture(800, 600, 1.5f));
  TextTool(h, {100, 100, 500, 400});
  h.Press(200, 150);
  QPlainTextEdit* editor = Editor(h);
  ASSERT_TRUE(editor);
  const int startWidth = editor->width();
  const int startHeight = editor->height();
  Type(h, QStringLiteral("Screenshots"));
  const int wordWidth = editor->width();
  EXPECT_GE(wordWidth, startWidth);
  Type(h, QStringLiteral("AndMoreLettersThanTheLineHolds"));
  // Up to the wrap width: 500 - 200 - 4 - 8 = 288 units, 432 pixels.
  EXPECT_GT(editor->width(), wordWidth);
  EXPECT_EQ(editor->width(), 432);
  for (int i = 0; i < 4; ++i) Type(h, QStringLiteral(" words wrap onto further lines"));
  EXPECT_GT(editor->height(), startHeight);
  EXPECT_EQ(editor->verticalScrollBar()->value(), 0);
  const float frameHeight = h.overlay().EditorFrame()->Height();
  // Enter breaks the line and the editor grows further.
  QTest::keyClick(editor, Qt::Key_Return);
  Type(h, QStringLiteral("end"));
  EXPECT_GE(h.overlay().EditorFrame()->Height(), frameHeight);
  EXPECT_TRUE(editor->toPlainText().contains(QLatin1Char('\n')));
  CtrlEnter(h);
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  EXPECT_TRUE(h.overlay().Annotations().Items()[0].text.endsWith(QStringLiteral("\nend")));
}

TEST(TextEditor, BlanksAddNothingAndCarriageReturnsAreDropped) {
  OverlayHarness h;
  TextTool(h);
  h.Press(150, 150);
  Type(h, QStringLiteral("  \t "));
  QTest::keyClick(Editor(h), Qt::Key_Return);
  CtrlEnter(h);
  EXPECT_TRUE(h.overlay().Annotations().Items().empty());
  EXPECT_FALSE(h.overlay().Annotations().CanUndo());

  h.Press(150, 150);
  Editor(h)->setPlainText(QStringLiteral(" a\r\nb \r"));
  CtrlEnter(h);
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  const QString text = h.overlay().Annotations().Items()[0].text;
  EXPECT_FALSE(text.contains(QLatin1Char('\r')));
  EXPECT_TRUE(text.startsWith(QStringLiteral(" a")));  // leading blanks kept
}

TEST(TextEditor, EditingExistingTexts) {
  {
    // Unchanged: no step, still selected.
    OverlayHarness h;
    CommittedText(h);
    const std::size_t steps = h.overlay().Annotations().SnapshotCount();
    EditExisting(h);
    CtrlEnter(h);
    EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps);
    EXPECT_EQ(h.overlay().SelectedIndex(), 0u);
  }
  {
    // Emptied: deleted, one step.
    OverlayHarness h;
    CommittedText(h);
    const std::size_t steps = h.overlay().Annotations().SnapshotCount();
    EditExisting(h);
    Editor(h)->selectAll();
    QTest::keyClick(Editor(h), Qt::Key_Backspace);
    Type(h, QStringLiteral("  "));
    CtrlEnter(h);
    EXPECT_TRUE(h.overlay().Annotations().Items().empty());
    EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps + 1);
    h.Key(OverlayKey::undo);
    EXPECT_EQ(h.overlay().Annotations().Items().size(), 1u);
  }
  {
    // Only the colour changed (a swatch while editing): one step.
    OverlayHarness h;
    CommittedText(h);
    const std::size_t steps = h.overlay().Annotations().SnapshotCount();
    EditExisting(h);
    const DipRect swatch = h.overlay().Toolbar().Swatches()[3];
    h.Press((swatch.left + swatch.right) / 2, (swatch.top + swatch.bottom) / 2);
    h.Release((swatch.left + swatch.right) / 2, (swatch.top + swatch.bottom) / 2);
    ASSERT_TRUE(Editor(h));  // the swatch restyles the open editor
    CtrlEnter(h);
    ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
    EXPECT_EQ(PaletteIndexOf(h.overlay().Annotations().Items()[0].color), 3);
    EXPECT_EQ(h.overlay().Annotations().SnapshotCount(), steps + 1);
    h.Key(OverlayKey::undo);
    EXPECT_EQ(PaletteIndexOf(h.overlay().Annotations().Items()[0].color), 0);
  }
  {
    // Cancel: the old text, shown again.
    OverlayHarness h;
    CommittedText(h);
    EditExisting(h);
    EXPECT_FALSE(h.overlay().PaintState().editingIndex != 0u);
    Type(h, QStringLiteral(" more"));
    QTest::keyClick(Editor(h), Qt::Key_Escape);
    EXPECT_FALSE(Editor(h));
    EXPECT_FALSE(h.overlay().EditingIndex());
    EXPECT_EQ(h.overlay().Annotations().Items()[0].text, QStringLiteral("Note"));
    EXPECT_TRUE(h.outcomes.empty());  // Esc in the editor ends nothing else
  }
}

TEST(TextEditor, APreeditGrowsTheEditorAndKeepsItsKeys) {
  OverlayHarness h;
  TextTool(h);
  h.Press(150, 150);
  QPlainTextEdit* editor = Editor(h);
  ASSERT_TRUE(editor);
  const float frameWidth = h.overlay().EditorFrame()->Width();
  QInputMethodEvent preedit(QStringLiteral("かなかなかなかなかなかな"), {});
  QCoreApplication::sendEvent(editor, &preedit);
  EXPECT_GT(h.overlay().EditorFrame()->Width(), frameWidth);
  EXPECT_TRUE(editor->toPlainText().isEmpty());
  // Esc and Control+Enter belong to the input method while it composes.
  QTest::keyClick(editor, Qt::Key_Escape);
  CtrlEnter(h);
  ASSERT_TRUE(Editor(h));
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("かな"));
  QCoreApplication::sendEvent(editor, &commit);
  EXPECT_EQ(h.overlay().TextEditor()->Preedit(), QString());
  CtrlEnter(h);
  ASSERT_EQ(h.overlay().Annotations().Items().size(), 1u);
  EXPECT_EQ(h.overlay().Annotations().Items()[0].text, QStringLiteral("かな"));
}

}  // namespace
}  // namespace tarnuvo::screenshot
