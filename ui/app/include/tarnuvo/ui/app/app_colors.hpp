#pragma once
// The UI's palette: ten colours chosen by role, light and dark, and the
// themes built on them. The brand colour is #3B7CF6 in both.
#include <QColor>
#include <optional>

namespace tarnuvo::ui {

struct AppColors {
  QColor textPrimary;    // main text, dialog titles
  QColor textSecondary;  // secondary text
  QColor textMuted;      // muted text, disabled button text
  QColor background;     // page background, colour-scheme surface
  QColor surface;        // cards and dialogs
  QColor surfaceMuted;   // input fill, outlined buttons
  QColor outline;        // borders, disabled buttons
  QColor success;        // success marks
  QColor warning;        // warnings
  QColor shadow;         // shadows and scrims, always with low opacity

  static const AppColors& light();
  static const AppColors& dark();

  // Each colour interpolated linearly towards `other` by `t`; with no
  // other palette, this palette.
  AppColors lerp(const AppColors* other, double t) const;

  bool operator==(const AppColors&) const = default;
};

inline const QColor kBrandColor{0x3B, 0x7C, 0xF6};

// `a` moved linearly towards `b` by `t` (0 gives a, 1 gives b), alpha too.
QColor lerpColor(const QColor& a, const QColor& b, double t);

enum class Brightness { light, dark };

// The colour roles of a theme besides the palette: one fixed table derived
// from the brand colour (Qt has no generated colour schemes).
struct ColorScheme {
  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor secondary;
  QColor error;
  QColor onError;
  QColor surface;
  QColor onSurface;
  bool operator==(const ColorScheme&) const = default;
};

struct ThemeData {
  Brightness brightness = Brightness::light;
  ColorScheme scheme;
  std::optional<AppColors> colors;  // the palette installed in the theme
  QColor pageBackground;
};

ThemeData buildTheme(Brightness brightness);

// The palette of a theme, the light one when the theme has none.
const AppColors& colorsOf(const ThemeData& theme);
// The primary colour of the theme's colour scheme.
QColor brandOf(const ThemeData& theme);

}  // namespace tarnuvo::ui
