/*
 * Builds the two fixed colour palettes, blends one palette into another and assembles a whole
 * theme for a brightness. buildTheme copies the chosen palette into the theme and fills the other
 * scheme roles with literals; colorsOf reads that palette back, or the light one where a theme
 * carries none. Both palettes are function-local statics, built on first use and shared by
 * reference afterwards.
 */
#include "tarnuvo/ui/app/app_colors.hpp"

#include <cmath>

namespace tarnuvo::ui {
namespace {

// Takes 0xRRGGBB: 0x08A458 gives red 0x08, green 0xA4 and blue 0x58, fully opaque.
QColor hex(unsigned rgb) { return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

QColor mix(const QColor& a, const QColor& b, double t) { return lerpColor(a, b, t); }

}  // namespace

QColor lerpColor(const QColor& a, const QColor& b, double t) {
  // t is not clamped: 0 yields a, 1 yields b, and 0.5 between 0.2 and 0.6 yields 0.4.
  auto channel = [t](float x, float y) { return x + (y - x) * static_cast<float>(t); };
  QColor out;
  out.setRgbF(channel(a.redF(), b.redF()), channel(a.greenF(), b.greenF()), channel(a.blueF(), b.blueF()),
              channel(a.alphaF(), b.alphaF()));
  return out;
}

const AppColors& AppColors::light() {
  // The values are positional, in the same order as the fields in lerp.
  static const AppColors palette{hex(0x0B1026), hex(0x687493), hex(0x8A93A6), hex(0xF6F7F9), hex(0xFFFFFF),
                                 hex(0xF1F3F7), hex(0xDCE2EE), hex(0x08A458), hex(0xB17814), hex(0x0E2B6D)};
  return palette;
}

const AppColors& AppColors::dark() {
  static const AppColors palette{hex(0xF1F3F7), hex(0xA3ABBD), hex(0x7C8496), hex(0x121419), hex(0x1E2129),
                                 hex(0x282C36), hex(0x363B47), hex(0x2FC77A), hex(0xE0A440), hex(0x000000)};
  return palette;
}

AppColors AppColors::lerp(const AppColors* other, double t) const {
  // Without a palette to blend towards, this one comes back unchanged whatever t is.
  if (!other) return *this;
  return AppColors{mix(textPrimary, other->textPrimary, t),   mix(textSecondary, other->textSecondary, t),
                   mix(textMuted, other->textMuted, t),       mix(background, other->background, t),
                   mix(surface, other->surface, t),           mix(surfaceMuted, other->surfaceMuted, t),
                   mix(outline, other->outline, t),           mix(success, other->success, t),
                   mix(warning, other->warning, t),           mix(shadow, other->shadow, t)};
}

ThemeData buildTheme(Brightness brightness) {
  const bool dark = brightness == Brightness::dark;
  const AppColors& palette = dark ? AppColors::dark() : AppColors::light();
  ThemeData theme;
  theme.brightness = brightness;
  theme.colors = palette;
  theme.pageBackground = palette.background;
  // Tones of the brand hue for the roles the palette does not name.
  theme.scheme = ColorScheme{
      kBrandColor,
      hex(0xFFFFFF),
      dark ? hex(0x00429B) : hex(0xDAE2FF),
      dark ? hex(0xDAE2FF) : hex(0x001946),
      dark ? hex(0xBFC6DC) : hex(0x575E71),
      dark ? hex(0xFFB4AB) : hex(0xBA1A1A),
      dark ? hex(0x690005) : hex(0xFFFFFF),
      palette.background,
      palette.textPrimary,
  };
  return theme;
}

// The reference may point into the theme itself, so it must not outlive it.
const AppColors& colorsOf(const ThemeData& theme) { return theme.colors ? *theme.colors : AppColors::light(); }

QColor brandOf(const ThemeData& theme) { return theme.scheme.primary; }

}  // namespace tarnuvo::ui
