#pragma once
// The text editor of the text tool: a child `QPlainTextEdit` of the overlay
// window placed where the text will appear, without frame, margin or
// background, in the annotation's font and colour, so the overlay's own
// painting shows through it. It grows with its text (and an input method's
// preedit), Control+Enter commits, Esc discards, Enter breaks the line.
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include "tarnuvo/screenshot/annotation.hpp"
#include "tarnuvo/screenshot/dip_geometry.hpp"

namespace tarnuvo::screenshot {

class ScreenshotOverlay;

class OverlayTextEditor {
 public:
  // The edit widget as a child of `parent` holding `text`, the caret at its
  // end.
  OverlayTextEditor(ScreenshotOverlay& overlay, QWidget* parent, const QString& text);
  // The widget is hidden at once and deleted later (a key handler of its
  // own may be what closes it).
  ~OverlayTextEditor();
  OverlayTextEditor(const OverlayTextEditor&) = delete;
  OverlayTextEditor& operator=(const OverlayTextEditor&) = delete;

  QPlainTextEdit* Widget() const { return widget_; }
  // The typed text, carriage returns dropped.
  QString Text() const;
  // The input method's text not yet committed.
  const QString& Preedit() const { return preedit_; }
  void SetPreedit(const QString& preedit) { preedit_ = preedit; }
  // Font of `fontSize` units at `scale`, and the colour.
  void ApplyStyle(float fontSize, const AnnotationColor& color, float scale, double qtPixelRatio);
  // Lines of `text` as the widget wraps it in `widthPx` physical pixels.
  int LineCount(const QString& text, int widthPx) const;
  // Placed at the physical pixels (x, y, w, h); the view back at the first line.
  void Place(int x, int y, int width, int height, double qtPixelRatio);
  void Focus();

 private:
  QPointer<QPlainTextEdit> widget_;
  QString preedit_;
  int pixelSize_ = 18;
};

}  // namespace tarnuvo::screenshot
