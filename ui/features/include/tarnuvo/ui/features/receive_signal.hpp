#pragma once
// The this-device card's background: three quarter arcs (radius 56, 92 and
// 128, stroke 26, the colour at 11 % opacity) around a point just past the
// lower trailing corner, opening towards the upper leading side. Setting
// the colour it already has draws nothing again.
#include <QColor>
#include <QQuickPaintedItem>

namespace tarnuvo::ui {

class ReceiveSignalPainter : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)

 public:
  explicit ReceiveSignalPainter(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  int paintCount() const { return paints_; }

  void paint(QPainter* painter) override;

 signals:
  void colorChanged();
  void painted();

 private:
  QColor color_;
  int paints_ = 0;
};

}  // namespace tarnuvo::ui
