#pragma once
// A text shortened in its middle to fit a width and a number of lines.
//
// The full text is prefix + text + suffix. When it does not fit, the text's
// characters are joined by zero-width spaces (lines may then break
// anywhere); when that does not fit either, a binary search finds the most
// characters k (0 <= k < n) that fit as the first ceil(0.6 k) characters,
// "…" and the last k - ceil(0.6 k), joined by zero-width spaces. One text
// layout serves the whole search: at most 2 + ceil(log2 n) layouts.
#include <QFont>
#include <QObject>
#include <QString>
#include <QTextLayout>

namespace tarnuvo::ui {

class MiddleEllipsisShaper : public QObject {
  Q_OBJECT
  Q_PROPERTY(int lastLayoutCount READ lastLayoutCount NOTIFY shaped)

 public:
  explicit MiddleEllipsisShaper(QObject* parent = nullptr) : QObject(parent) {}

  // The text to show. A width of 0 or less is unbounded: the full text.
  Q_INVOKABLE QString shape(const QString& text, const QString& prefix, const QString& suffix, int maxLines,
                            qreal width, const QFont& font);
  // The width of the text on one line.
  Q_INVOKABLE qreal naturalWidth(const QString& text, const QFont& font) const;

  // Layouts the last shape made.
  int lastLayoutCount() const { return layouts_; }

 signals:
  void shaped();

 private:
  bool fits(QTextLayout& layout, const QString& text, int maxLines, qreal width);

  int layouts_ = 0;
};

}  // namespace tarnuvo::ui
