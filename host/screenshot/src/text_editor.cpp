// The text tool's editor: opening it for a new or an existing text, its
// layout, and committing or discarding what was typed.
#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "tarnuvo/screenshot/overlay_text_editor.hpp"
#include "tarnuvo/screenshot/screenshot_overlay.hpp"
#include "tarnuvo/screenshot/text_layout.hpp"

namespace tarnuvo::screenshot {
namespace {

// The edit widget: keys and the input method's preedit reach the overlay.
class EditorWidget final : public QPlainTextEdit {
 public:
  // Neither pointer is owned. Both must stay valid until Detach clears them.
  EditorWidget(ScreenshotOverlay& overlay, OverlayTextEditor& editor, QWidget* parent)
      : QPlainTextEdit(parent), overlay_(&overlay), editor_(&editor) {}

  // After this, late key presses and input method events go to QPlainTextEdit alone, because both
  // handlers test the pointers.
  void Detach() {
    overlay_ = nullptr;
    editor_ = nullptr;
  }

 protected:
  // Escape cancels, Ctrl+Return or Ctrl+Enter commits, and other keys are ordinary typing, so a
  // plain Return inserts a line break.
  void keyPressEvent(QKeyEvent* event) override {
    // While the input method composes, its keys are its own.
    if (!overlay_ || !editor_ || !editor_->Preedit().isEmpty()) {
      QPlainTextEdit::keyPressEvent(event);
      return;
    }
    if (event->key() == Qt::Key_Escape) {
      event->accept();
      overlay_->CancelTextEditor();
      return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & Qt::ControlModifier)) {
      event->accept();
      // Committing destroys the OverlayTextEditor, whose destructor calls Detach and nulls
      // overlay_. The local copy keeps the overlay reachable for the focus change.
      ScreenshotOverlay* overlay = overlay_;
      overlay->CommitTextEditor();
      if (overlay->Surface()) overlay->Surface()->FocusWindow();
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
  }

  void inputMethodEvent(QInputMethodEvent* event) override {
    // The base class goes first, so text the input method has committed is in the document before
    // it is measured. The preedit is not part of toPlainText and is handed over separately.
    QPlainTextEdit::inputMethodEvent(event);
    if (!overlay_ || !editor_) return;
    editor_->SetPreedit(event->preeditString());
    overlay_->LayoutTextEditor();
  }

 private:
  ScreenshotOverlay* overlay_;
  OverlayTextEditor* editor_;
};

int Lround(float v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Makes the widget look like text painted straight on the overlay. Font and colours follow from
// ApplyStyle and the position from Place, so a new editor needs both.
OverlayTextEditor::OverlayTextEditor(ScreenshotOverlay& overlay, QWidget* parent, const QString& text) {
  auto* widget = new EditorWidget(overlay, *this, parent);
  widget_ = widget;
  widget->setObjectName(QStringLiteral("screenshotTextEditor"));
  widget->setFrameShape(QFrame::NoFrame);
  widget->document()->setDocumentMargin(0);
  widget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  widget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  widget->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // LineCount and LayoutOverlayText wrap in the same mode. Changing one alone would make the
  // measured lines differ from those shown.
  widget->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  widget->setContextMenuPolicy(Qt::NoContextMenu);
  widget->setAutoFillBackground(false);
  widget->viewport()->setAutoFillBackground(false);
  widget->setAttribute(Qt::WA_NoSystemBackground);
  widget->setPlainText(text);
  widget->moveCursor(QTextCursor::End);
  // Connected after setPlainText, so loading the initial text starts no layout while the
  // constructor is still running.
  QObject::connect(widget, &QPlainTextEdit::textChanged, widget, [&overlay] { overlay.LayoutTextEditor(); });
  widget->show();
}

// Can run inside the widget's own key handler, through CommitTextEditor or CancelTextEditor.
// Deleting the widget at once would destroy an object whose method is still on the stack, hence
// deleteLater.
OverlayTextEditor::~OverlayTextEditor() {
  if (!widget_) return;
  static_cast<EditorWidget*>(widget_.data())->Detach();
  QObject::disconnect(widget_, nullptr, nullptr, nullptr);
  widget_->hide();
  widget_->deleteLater();
}

QString OverlayTextEditor::Text() const {
  if (!widget_) return {};
  QString text = widget_->toPlainText();
  text.remove(QLatin1Char('\r'));
  return text;
}

// Keeps two sizes: pixelSize_ in capture pixels, which LineCount measures with, and the widget's
// font in Qt's units. Size 20 at scale 1.5 and ratio 1.5 gives pixelSize_ 30 and a widget font of
// 20. The floor of 0.01 prevents division by zero.
void OverlayTextEditor::ApplyStyle(float fontSize, const AnnotationColor& color, float scale, double qtPixelRatio) {
  if (!widget_) return;
  pixelSize_ = std::max(1, Lround(scale * fontSize));
  QFont font = OverlayFont(kOverlayFontFamily, 600, fontSize);
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize_ / std::max(qtPixelRatio, 0.01)))));
  widget_->setFont(font);
  QPalette palette = widget_->palette();
  const QColor text = QColor::fromRgbF(color.red, color.green, color.blue, 1.0f);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Base, Qt::transparent);
  palette.setColor(QPalette::Window, Qt::transparent);
  widget_->setPalette(palette);
  widget_->viewport()->update();
}

// Wraps each paragraph at widthPx and adds up the lines. Needs an earlier ApplyStyle for
// pixelSize_. An empty paragraph counts as one line, so "a\n\nb" gives 3 if nothing wraps.
int OverlayTextEditor::LineCount(const QString& text, int widthPx) const {
  QFont font = OverlayFont(kOverlayFontFamily, 600, 10);
  font.setPixelSize(pixelSize_);
  int lines = 0;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(std::max(1, widthPx));
      ++count;
      if (count > 100000) break;
    }
    layout.endLayout();
    lines += std::max(1, count);
  }
  return lines;
}

// Takes capture pixels and divides by the ratio for Qt: at ratio 2, a width of 301 becomes 151.
void OverlayTextEditor::Place(int x, int y, int width, int height, double qtPixelRatio) {
  if (!widget_) return;
  const double r = std::max(qtPixelRatio, 0.01);
  widget_->setGeometry(static_cast<int>(std::lround(x / r)), static_cast<int>(std::lround(y / r)),
                       std::max(1, static_cast<int>(std::lround(width / r))),
                       std::max(1, static_cast<int>(std::lround(height / r))));
  // Following the cursor may have scrolled the text before the widget grew, which would leave the
  // first line out of view.
  widget_->verticalScrollBar()->setValue(0);
}

void OverlayTextEditor::Focus() {
  if (widget_) widget_->setFocus(Qt::OtherFocusReason);
}

// Only builds the editor; the caller still styles, lays out and focuses it. Without a parent
// widget it returns false and leaves editor_ as it was.
bool ScreenshotOverlay::OpenEditor(const QString& text) {
  QWidget* parent = surface_ ? surface_->EditorParent() : nullptr;
  if (!parent) return false;
  editor_ = std::make_unique<OverlayTextEditor>(*this, parent, text);
  if (!editor_->Widget()) {
    editor_.reset();
    return false;
  }
  return true;
}

void ScreenshotOverlay::CloseEditor() { editor_.reset(); }

void ScreenshotOverlay::BeginNewText(DipPoint p, const DipRect& selection) {
  // Comes first because the fields set below still describe the text being edited, and committing
  // reads them.
  CommitTextEditor();
  DeselectAnnotation();
  const float f = static_cast<float>(toolbar_.CurrentSize());
  editorFontSize_ = f;
  editorColor_ = toolbar_.CurrentColor();
  // Moves a click near the right or bottom edge inward. With a selection from 100 to 500, a click
  // at x 480 starts the text at 420.
  editorOrigin_ = {std::min(p.x, std::max(selection.left, selection.right - 80)),
                   std::min(p.y, std::max(selection.top, selection.bottom - f - 10))};
  editorMaxHeight_ = std::max(f + 12, selection.bottom - editorOrigin_.y - 4);
  // Measured from the click, not the moved origin. In the same example 500 - 480 - 4 is raised to
  // 80, and less 8 that leaves 72.
  editorMaxWidth_ =
      std::max(48.0f, std::min(selection.Width() - 8, std::max(80.0f, selection.right - p.x - 4)) - 8);
  const float h = std::min(editorMaxHeight_, std::ceil(1.45f * f) + 6);
  editorFrame_ = {editorOrigin_.x - 4, editorOrigin_.y - 3, editorOrigin_.x - 4 + 110, editorOrigin_.y - 3 + h};
  editingExisting_ = false;
  editIndex_.reset();
  savedCopy_.reset();
  if (!OpenEditor(QString())) return;
  const double ratio = surface_->QtPixelRatio();
  editor_->ApplyStyle(editorFontSize_, editorColor_, capture_.EffectiveScale(), ratio);
  LayoutTextEditor();
  editor_->Focus();
  Repaint();
}

// The annotation stays in the list unchanged while it is edited, so cancelling has nothing to
// restore. An index out of range or of another tool is ignored.
void ScreenshotOverlay::BeginEditText(std::size_t index, const DipRect& selection) {
  const auto& items = annotations_.Items();
  if (index >= items.size() || items[index].tool != AnnotationTool::text) return;
  const Annotation& a = items[index];
  editIndex_ = index;
  editingExisting_ = true;
  savedCopy_ = a;
  editorOrigin_ = a.textOrigin;
  editorMaxWidth_ = std::max(48.0f, a.textWrapWidth);
  editorMaxHeight_ = std::max(a.size + 12, selection.bottom - editorOrigin_.y - 4);
  editorFontSize_ = a.size;
  editorColor_ = a.color;
  if (!OpenEditor(a.text)) {
    editingExisting_ = false;
    savedCopy_.reset();
    return;
  }
  const double ratio = surface_->QtPixelRatio();
  editor_->ApplyStyle(editorFontSize_, editorColor_, capture_.EffectiveScale(), ratio);
  LayoutTextEditor();
  editor_->Focus();
  Repaint();
}

// Sizes the editor to its text, within the maximum width and height. Sizes are worked out in
// overlay units, multiplied by s for pixels, and the final height is settled by counting wrapped
// lines.
void ScreenshotOverlay::LayoutTextEditor() {
  if (!editor_) return;
  const float s = capture_.EffectiveScale();
  const float f = editorFontSize_;
  const QString t = editor_->Text() + editor_->Preedit();
  const int maxWpx = std::max(1, static_cast<int>(std::ceil(editorMaxWidth_ * s)));
  const int maxHpx = std::max(1, static_cast<int>(std::floor(std::max(f, editorMaxHeight_ - 6) * s)));
  const DipRect b = TextAnnotationBounds(editorOrigin_, t, f, editorMaxWidth_);

  QFont font = OverlayFont(kOverlayFontFamily, 600, f);
  font.setPixelSize(std::max(1, Lround(s * f)));
  const QFontMetricsF metrics(font);
  const float lineHeight = std::max(1.0f, static_cast<float>(metrics.height() + metrics.leading()));
  float w1 = 0;
  float h1 = 0;
  if (!t.isEmpty()) {
    QString oneLine = t;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    w1 = static_cast<float>(metrics.horizontalAdvance(oneLine));
    h1 = static_cast<float>(metrics.boundingRect(QRectF(0, 0, maxWpx, 100000), Qt::TextWordWrap, t).height());
  }
  const float pad = std::max(f * 1.2f, 24.0f);
  // The width is the widest of a minimum, the wrapped text and the unwrapped text, capped at
  // editorMaxWidth_. For size 16 the minimum is 120 and the padding 24, so text 200 wide asks for
  // 224.
  const float u = std::min(std::max({std::min(std::max(4 * f, 120.0f), editorMaxWidth_), b.Width() + pad, w1 / s + pad}),
                           editorMaxWidth_);
  const float a = std::max({std::ceil(f * 1.4f), std::ceil(b.Height()) + 4, h1 / s + 4});
  float e = std::min(editorMaxHeight_, a + 6);
  const int x = Lround(s * editorOrigin_.x);
  const int y = Lround(s * editorOrigin_.y);
  const int wpx = std::max(1, Lround(u * s));
  const int hpx = std::min(maxHpx, std::max(1, Lround(std::max(std::ceil(f * 1.4f), e - 6) * s)));
  const int n = std::max(1, editor_->LineCount(t, wpx));
  int h2 = std::min(maxHpx, static_cast<int>(std::ceil(4 * s) + n * lineHeight));
  // The counted lines need more room than the estimate, so the frame height e is derived again
  // from the pixels. Otherwise the estimate stands.
  if (h2 > hpx) {
    e = std::min(editorMaxHeight_, static_cast<float>(h2) / s + 6);
  } else {
    h2 = hpx;
  }
  const double ratio = surface_ ? surface_->QtPixelRatio() : 1.0;
  editor_->ApplyStyle(f, editorColor_, s, ratio);
  editor_->Place(x, y, wpx, h2, ratio);
  editorFrame_ = {editorOrigin_.x - 4, editorOrigin_.y - 3, editorOrigin_.x - 4 + u + 8, editorOrigin_.y - 3 + e};
  Repaint();
}

// Ends editing and stores the result: new text is added, changed text replaces its annotation, and
// existing text left blank is removed.
void ScreenshotOverlay::CommitTextEditor() {
  if (!editor_) return;
  // Read before CloseEditor, which destroys the widget holding it.
  const QString text = editor_->Text();
  CloseEditor();
  const std::optional<std::size_t> index = editIndex_;
  const bool existing = editingExisting_ && savedCopy_ && savedCopy_->tool == AnnotationTool::text;
  const std::optional<Annotation> saved = std::move(savedCopy_);
  editingExisting_ = false;
  // A moved-from optional still counts as holding a value, so it has to be reset.
  savedCopy_.reset();
  editIndex_.reset();

  const bool empty = std::all_of(text.begin(), text.end(), [](QChar c) {
                       return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
                              c == QLatin1Char('\n');
                     });
  if (!existing || !index) {
    if (empty) return;
    annotations_.Add(MakeTextAnnotation(editorOrigin_, text, editorColor_, editorFontSize_, editorMaxWidth_));
  } else if (!empty) {
    Annotation updated = MakeTextAnnotation(editorOrigin_, text, editorColor_, editorFontSize_, editorMaxWidth_);
    const std::optional<int> before = PaletteIndexOf(saved->color);
    const std::optional<int> after = PaletteIndexOf(updated.color);
    // Colours are compared by palette index; moving between a palette colour and one outside it
    // also counts as a change.
    const bool colorDiffers = (before && after && *before != *after) || (before.has_value() != after.has_value());
    const bool differs =
        text != saved->text || std::abs(updated.size - saved->size) > 0.25f || colorDiffers;
    // Unchanged text adds no undo step. The snapshot must precede ReplaceAt to hold the old
    // annotation.
    if (differs) {
      annotations_.PushUndoSnapshot(annotations_.Items());
      annotations_.ReplaceAt(*index, std::move(updated));
    }
    SelectAnnotation(*index);
  } else {
    annotations_.RemoveAt(*index);
    DeselectAnnotation();
  }
  RefreshUndo();
  Repaint();
}

void ScreenshotOverlay::CancelTextEditor() {
  if (!editor_) return;
  CloseEditor();
  editingExisting_ = false;
  savedCopy_.reset();
  editIndex_.reset();
  // Selects the annotation again, if one was selected, now that the editor no longer covers it.
  if (selectedIndex_) SelectAnnotation(*selectedIndex_);
  FocusWindow();
  Repaint();
}

}  // namespace tarnuvo::screenshot
