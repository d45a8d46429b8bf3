#pragma once
// The theme QML reads as the `Theme` singleton (Tarnuvo.App): the palette
// roles and the scheme colours of the light or dark theme, and the fixed
// measures of cards, dialogs, buttons and fields.
//
// Which theme applies, first that speaks: a palette the application set
// itself (a dark window colour); the desktop's colour-scheme preference
// (`setDesktopPreference`, the settings portal's); the platform theme's
// palette (a window darker than its text, as a dark GTK theme gives); else
// light. Each is followed as it changes.
//
// A change while a window shows moves every colour from the old theme to
// the new one in 200 ms on `UiClock`; with no window showing it is taken at
// once. Every Qt Quick window, once shown, takes the colours shown as its
// palette, so the controls' own parts (a combo box, its list, a scroll bar,
// a tooltip) draw in the program's colours rather than the desktop's.
#include <QColor>
#include <QObject>
#include <QPalette>

#include <cstdint>
#include <memory>
#include <optional>

#include "tarnuvo/ui/app/app_colors.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

class QQuickWindow;

namespace tarnuvo::ui {

inline constexpr std::int64_t kThemeChangeMs = 200;

// The theme the application's palette and the desktop's preference ask for,
// first that speaks: a palette the application set itself by its window
// colour; the preference; a platform theme's palette by whether its window
// is darker than its text (Qt's built-in palette is light).
Brightness themeBrightness(const QPalette& palette, bool setByApplication,
                           std::optional<Brightness> desktopPreference);

class AppTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  Q_PROPERTY(bool changing READ changing NOTIFY changed)
  Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
  Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
  Q_PROPERTY(QColor textMuted READ textMuted NOTIFY changed)
  Q_PROPERTY(QColor background READ background NOTIFY changed)
  Q_PROPERTY(QColor surface READ surface NOTIFY changed)
  Q_PROPERTY(QColor surfaceMuted READ surfaceMuted NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(QColor success READ success NOTIFY changed)
  Q_PROPERTY(QColor warning READ warning NOTIFY changed)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
  Q_PROPERTY(QColor brand READ brand NOTIFY changed)
  Q_PROPERTY(QColor onBrand READ onBrand NOTIFY changed)
  Q_PROPERTY(QColor error READ error NOTIFY changed)
  Q_PROPERTY(QColor onError READ onError NOTIFY changed)
  Q_PROPERTY(int buttonTextSize MEMBER kButtonTextSize CONSTANT)
  Q_PROPERTY(int titleTextSize MEMBER kTitleTextSize CONSTANT)
  Q_PROPERTY(int dialogTitleSize MEMBER kDialogTitleSize CONSTANT)
  Q_PROPERTY(int cardRadius MEMBER kCardRadius CONSTANT)
  Q_PROPERTY(int cardGap MEMBER kCardGap CONSTANT)
  Q_PROPERTY(double cardOpacity MEMBER kCardOpacity CONSTANT)
  Q_PROPERTY(int dialogRadius MEMBER kDialogRadius CONSTANT)
  Q_PROPERTY(double focusBorder MEMBER kFocusBorder CONSTANT)

 public:
  explicit AppTheme(QObject* parent = nullptr);

  ~AppTheme() override;

  // The theme in force (during a change, the one it moves to).
  const ThemeData& theme() const { return theme_; }
  bool dark() const { return theme_.brightness == Brightness::dark; }
  // True while a change moves the colours.
  bool changing() const { return tick_ != nullptr; }
  // The desktop's preference: below a palette the application set, above
  // the platform theme's.
  void setDesktopPreference(std::optional<Brightness> preference);
  // The colours shown now.
  QColor textPrimary() const { return shown_.textPrimary; }
  QColor textSecondary() const { return shown_.textSecondary; }
  QColor textMuted() const { return shown_.textMuted; }
  QColor background() const { return shown_.background; }
  QColor surface() const { return shown_.surface; }
  QColor surfaceMuted() const { return shown_.surfaceMuted; }
  QColor outline() const { return shown_.outline; }
  QColor success() const { return shown_.success; }
  QColor warning() const { return shown_.warning; }
  QColor shadow() const { return shown_.shadow; }
  QColor brand() const { return brandOf(theme_); }
  QColor onBrand() const { return theme_.scheme.onPrimary; }
  QColor error() const { return shownError_; }
  QColor onError() const { return shownOnError_; }

  // The shown colours in Qt's palette roles, what the controls draw with.
  QPalette controlPalette() const;
  // Gives `window` the control palette now and at every step of a change
  // (each Qt Quick window gets it when it first shows).
  void dress(QQuickWindow& window);

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();
  void step();
  void show(const AppColors& colors, const QColor& error, const QColor& onError);

  ThemeData theme_;
  std::optional<Brightness> desktopPreference_;
  // What shows now, and where a change started from and when.
  AppColors shown_;
  QColor shownError_;
  QColor shownOnError_;
  AppColors from_;
  QColor fromError_;
  QColor fromOnError_;
  std::int64_t fromMs_ = 0;
  std::unique_ptr<UiTimer> tick_;
  int kButtonTextSize = 14;
  int kTitleTextSize = 22;
  int kDialogTitleSize = 21;
  int kCardRadius = 20;
  int kCardGap = 10;
  double kCardOpacity = 0.94;
  int kDialogRadius = 24;
  double kFocusBorder = 1.5;
};

}  // namespace tarnuvo::ui
