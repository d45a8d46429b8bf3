#include "tarnuvo/ui/app/app_theme.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace tarnuvo::ui {

AppTheme::AppTheme(QObject* parent) : QObject(parent), theme_(buildTheme(Brightness::light)) {
  follow();
  if (qApp) qApp->installEventFilter(this);
}

bool AppTheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) follow();
  return QObject::eventFilter(watched, event);
}

void AppTheme::follow() {
  const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  const Brightness brightness = dark ? Brightness::dark : Brightness::light;
  if (brightness == theme_.brightness && theme_.colors) return;
  theme_ = buildTheme(brightness);
  emit changed();
}

}  // namespace tarnuvo::ui
