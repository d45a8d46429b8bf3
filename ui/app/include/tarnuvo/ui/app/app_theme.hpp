#pragma once
// The theme QML reads as the `Theme` singleton (Tarnuvo.App): the palette
// roles and the scheme colours of the light or dark theme, and the fixed
// measures of cards, dialogs, buttons and fields. Dark follows the
// platform's palette (a dark window colour), re-read when it changes, where
// a platform theme gives one or the application set one; elsewhere it
// follows the desktop's colour-scheme preference (`setDesktopPreference`,
// the settings portal's), light without one.
#include <QColor>
#include <QObject>

#include <optional>

#include "tarnuvo/ui/app/app_colors.hpp"

namespace tarnuvo::ui {

class AppTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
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

  const ThemeData& theme() const { return theme_; }
  bool dark() const { return theme_.brightness == Brightness::dark; }
  // The desktop's preference, used where the palette says nothing.
  void setDesktopPreference(std::optional<Brightness> preference);
  QColor textPrimary() const { return colorsOf(theme_).textPrimary; }
  QColor textSecondary() const { return colorsOf(theme_).textSecondary; }
  QColor textMuted() const { return colorsOf(theme_).textMuted; }
  QColor background() const { return colorsOf(theme_).background; }
  QColor surface() const { return colorsOf(theme_).surface; }
  QColor surfaceMuted() const { return colorsOf(theme_).surfaceMuted; }
  QColor outline() const { return colorsOf(theme_).outline; }
  QColor success() const { return colorsOf(theme_).success; }
  QColor warning() const { return colorsOf(theme_).warning; }
  QColor shadow() const { return colorsOf(theme_).shadow; }
  QColor brand() const { return brandOf(theme_); }
  QColor onBrand() const { return theme_.scheme.onPrimary; }
  QColor error() const { return theme_.scheme.error; }
  QColor onError() const { return theme_.scheme.onError; }

 signals:
  void changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();

  ThemeData theme_;
  std::optional<Brightness> desktopPreference_;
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
