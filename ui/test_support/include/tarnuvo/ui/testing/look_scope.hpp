#pragma once
// The look a scene is shown in for its screenshots: the application
// palette the theme follows (a dark or a white window) and the layout
// direction of a right-to-left language; both restored when it goes.
#include <QColor>
#include <QGuiApplication>
#include <QPalette>

namespace tarnuvo::ui::testing {

class LookScope {
 public:
  LookScope(bool dark, bool rightToLeft)
      : palette_(QGuiApplication::palette()), direction_(QGuiApplication::layoutDirection()) {
    QPalette palette = palette_;
    palette.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x24) : QColor(Qt::white));
    QGuiApplication::setPalette(palette);
    QGuiApplication::setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
  }
  ~LookScope() {
    QGuiApplication::setPalette(palette_);
    QGuiApplication::setLayoutDirection(direction_);
  }
  LookScope(const LookScope&) = delete;
  LookScope& operator=(const LookScope&) = delete;

 private:
  QPalette palette_;
  Qt::LayoutDirection direction_;
};

}  // namespace tarnuvo::ui::testing
