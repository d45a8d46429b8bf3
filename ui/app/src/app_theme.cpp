/*
 * Keeps the program's light or dark colours in step with the palette and the desktop's preference,
 * and fades from one set to the other. A palette event or a new preference leads to follow(),
 * which builds the target theme and either shows it at once or lets step() move the colours
 * towards it by timer. Both ways end in show(), whose changed signal makes the dressed windows
 * take a fresh palette. So theme_ is the target, while the shown fields hold what is on screen at
 * the moment.
 */
#include "tarnuvo/ui/app/app_theme.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QWindow>
#include <QtQuick/private/qquickpalette_p.h>

#include <algorithm>

namespace tarnuvo::ui {
namespace {

// About one frame: how often the colours move while a change runs.
constexpr std::int64_t kChangeTickMs = 16;

// Whether anyone could see a change: a window of the program shows.
bool aWindowShows() {
  const QWindowList windows = QGuiApplication::topLevelWindows();
  return std::any_of(windows.begin(), windows.end(), [](const QWindow* w) { return w->isVisible() && w->isExposed(); });
}

// A nonzero resolve mask means some colour was set on the palette explicitly; that counts as the
// application's own choice and outranks the desktop's.
Brightness wanted(std::optional<Brightness> desktopPreference) {
  const QPalette palette = QGuiApplication::palette();
  return themeBrightness(palette, palette.resolveMask() != 0, desktopPreference);
}

}  // namespace

// Sources in falling rank: a palette the application set, the desktop preference, then the
// palette's own contrast. The first is judged by the window colour alone, so lightness 127 is dark
// and 128 light. In the last, window and text of equal lightness give light.
Brightness themeBrightness(const QPalette& palette, bool setByApplication,
                           std::optional<Brightness> desktopPreference) {
  if (setByApplication) {
    return palette.color(QPalette::Window).lightness() < 128 ? Brightness::dark : Brightness::light;
  }
  if (desktopPreference) return *desktopPreference;
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
             ? Brightness::dark
             : Brightness::light;
}

// No preference is known yet, so the palette alone decides. The show() call fills the shown
// fields, from which controlPalette() and a later fade start.
AppTheme::AppTheme(QObject* parent) : QObject(parent), theme_(buildTheme(wanted(std::nullopt))) {
  show(colorsOf(theme_), theme_.scheme.error, theme_.scheme.onError);
  if (qApp) qApp->installEventFilter(this);
}

AppTheme::~AppTheme() = default;

// Installed on the application object, this sees the events of other objects too, which is how
// windows are found when they first show. The property marks a window as dressed, so that hiding
// and showing it again adds no second connection.
bool AppTheme::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
    follow();
  } else if (event->type() == QEvent::Show) {
    if (auto* window = qobject_cast<QQuickWindow*>(watched); window && !window->property("tarnuvoDressed").toBool()) {
      window->setProperty("tarnuvoDressed", true);
      dress(*window);
    }
  }
  return QObject::eventFilter(watched, event);
}

void AppTheme::setDesktopPreference(std::optional<Brightness> preference) {
  desktopPreference_ = preference;
  follow();
}

void AppTheme::follow() {
  const Brightness brightness = wanted(desktopPreference_);
  // The comparison is with the target, not with the colours on screen: asking again for the same
  // brightness during a fade does not restart it.
  if (brightness == theme_.brightness) return;
  theme_ = buildTheme(brightness);
  if (!aWindowShows()) {
    // A tick left from an earlier fade would go on blending from the old starting colours over the
    // theme shown here.
    tick_.reset();
    show(colorsOf(theme_), theme_.scheme.error, theme_.scheme.onError);
    return;
  }
  // From what shows now, even halfway through another change.
  from_ = shown_;
  fromError_ = shownError_;
  fromOnError_ = shownOnError_;
  fromMs_ = UiClock::current().steadyMs();
  step();
}

void AppTheme::step() {
  // A negative difference counts as no time passed, which keeps t from 0 to just below 1.
  const std::int64_t elapsed = std::max<std::int64_t>(UiClock::current().steadyMs() - fromMs_, 0);
  if (elapsed >= kThemeChangeMs) {
    tick_.reset();
    show(colorsOf(theme_), theme_.scheme.error, theme_.scheme.onError);
    return;
  }
  const double t = static_cast<double>(elapsed) / kThemeChangeMs;
  // The last wait is cut to the time left: with 10 ms to go the timer is set for 10, not 16.
  const std::int64_t next = std::min(kChangeTickMs, kThemeChangeMs - elapsed);
  // Armed before show(), because a listener of changed may start another change, whose tick must
  // not be overwritten afterwards.
  tick_ = UiClock::current().singleShot(next, [this] { step(); });
  show(from_.lerp(&colorsOf(theme_), t), lerpColor(fromError_, theme_.scheme.error, t),
       lerpColor(fromOnError_, theme_.scheme.onError, t));
}

// All three values are stored before the signal goes out, so a listener that asks for
// controlPalette() gets the new set.
void AppTheme::show(const AppColors& colors, const QColor& error, const QColor& onError) {
  shown_ = colors;
  shownError_ = error;
  shownOnError_ = onError;
  emit changed();
}

// Most roles come from the shown colours and so move with a fade. The brand colour and BrightText
// are read from theme_, which already holds the target.
QPalette AppTheme::controlPalette() const {
  const AppColors& c = shown_;
  const QColor brand = brandOf(theme_);
  QPalette p;
  p.setColor(QPalette::Window, c.background);
  p.setColor(QPalette::WindowText, c.textPrimary);
  p.setColor(QPalette::Base, c.surface);
  p.setColor(QPalette::AlternateBase, c.surfaceMuted);
  p.setColor(QPalette::Text, c.textPrimary);
  p.setColor(QPalette::PlaceholderText, c.textMuted);
  p.setColor(QPalette::Button, c.surfaceMuted);
  p.setColor(QPalette::ButtonText, c.textPrimary);
  p.setColor(QPalette::BrightText, theme_.scheme.onPrimary);
  // The bevel tones, from the raised to the sunken.
  p.setColor(QPalette::Light, c.surfaceMuted);
  p.setColor(QPalette::Midlight, c.outline);
  p.setColor(QPalette::Mid, lerpColor(c.outline, c.textMuted, 0.5));
  p.setColor(QPalette::Dark, c.textMuted);
  p.setColor(QPalette::Shadow, c.shadow);
  // Lists and pickers draw a highlighted row on a pale tint of the
  // highlight, where the ordinary text reads better than white.
  p.setColor(QPalette::Highlight, brand);
  p.setColor(QPalette::HighlightedText, c.textPrimary);
  p.setColor(QPalette::Link, brand);
  p.setColor(QPalette::LinkVisited, brand);
  p.setColor(QPalette::ToolTipBase, c.surface);
  p.setColor(QPalette::ToolTipText, c.textPrimary);
  // This has to follow the calls above: setColor() without a group writes the disabled group as
  // well and would undo these.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, c.textMuted);
  }
  return p;
}

// Applies the palette now and again at each change. The window is the connection's context, so the
// connection ends with it, and a window without a QQuickPalette is left as it is.
void AppTheme::dress(QQuickWindow& window) {
  QPointer<QQuickWindow> guarded(&window);
  auto apply = [this, guarded] {
    if (!guarded) return;
    if (auto* palette = guarded->property("palette").value<QQuickPalette*>()) palette->fromQPalette(controlPalette());
  };
  apply();
  connect(this, &AppTheme::changed, &window, apply);
}

}  // namespace tarnuvo::ui
