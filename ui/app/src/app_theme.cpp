#include "tarnuvo/ui/app/app_theme.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <qpa/qplatformtheme.h>

namespace tarnuvo::ui {

AppTheme::AppTheme(QObject* parent) : QObject(parent), theme_(buildTheme(Brightness::light)) {
  follow();
  if (qApp) qApp->installEventFilter(this);
}

bool AppTheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) follow();
  return QObject::eventFilter(watched, event);
}

namespace {

// Whether the palette tells a brightness: the application set its own, or a
// desktop's platform theme gave one other than Qt's built-in default (which
// is light whatever the desktop wants).
bool paletteSpeaks() {
  const QPalette current = QGuiApplication::palette();
  if (current.resolveMask() != 0) return true;
  const QPlatformTheme builtIn;
  const QPalette* fallback = builtIn.palette(QPlatformTheme::SystemPalette);
  return fallback == nullptr || !(*fallback == current);
}

}  // namespace

void AppTheme::setDesktopPreference(std::optional<Brightness> preference) {
  desktopPreference_ = preference;
  follow();
}

void AppTheme::follow() {
  const bool dark = paletteSpeaks() ? QGuiApplication::palette().color(QPalette::Window).lightness() < 128
                                    : desktopPreference_ == Brightness::dark;
  const Brightness brightness = dark ? Brightness::dark : Brightness::light;
  if (brightness == theme_.brightness && theme_.colors) return;
  theme_ = buildTheme(brightness);
  emit changed();
}

}  // namespace tarnuvo::ui
