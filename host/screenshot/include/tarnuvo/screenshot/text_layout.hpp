#pragma once
// Text of text annotations: one layout rule for painting, bounds and hit
// tests, and the fonts of the overlay's readouts. Sizes are device-
// independent units; layouts are made for a 96-DPI device so one font unit
// is one unit of the overlay on every screen.
#include <QFont>
#include <QString>
#include <QTextLayout>

#include <memory>

#include "tarnuvo/screenshot/dip_geometry.hpp"

namespace tarnuvo::screenshot {

// The overlay's text faces: the proportional one (Noto Sans) and the
// monospaced one of numbers (DejaVu Sans Mono). Scripts they lack fall back
// through fontconfig.
inline constexpr const char* kOverlayFontFamily = "Noto Sans";
inline constexpr const char* kOverlayMonoFamily = "DejaVu Sans Mono";

// A font of `size` units (not points) and CSS weight `weight`.
QFont OverlayFont(const char* family, int weight, float size);

// A laid-out text with word wrap at `maxWidth`; line feeds break lines.
struct OverlayTextLayout {
  std::unique_ptr<QTextLayout> layout;
  float maxWidth = 0;
  // Widest line including its trailing white space, and the lines' height.
  float width = 0;
  float height = 0;
};

// Lays out `text` in `font`, wrapping at words (or anywhere in a word too
// long for a line) within `maxWidth`.
OverlayTextLayout LayoutOverlayText(const QString& text, const QFont& font, float maxWidth);

// The layout of a text annotation: Noto Sans weight 600 at `fontSize`,
// wrapping at max(24, wrapWidth).
OverlayTextLayout MakeAnnotationTextLayout(const QString& text, float fontSize, float wrapWidth);

// The box the text occupies from `origin`: at least 1 by 1, whole units.
DipRect TextAnnotationBounds(DipPoint origin, const QString& text, float fontSize, float wrapWidth);

// The text without its trailing carriage returns and line feeds.
QString WithoutTrailingLineBreaks(const QString& text);

}  // namespace tarnuvo::screenshot
