#pragma once
// The pixel magnifier beside the pointer: 15 by 15 image pixels around the
// one under the pointer, enlarged, with that pixel's position and colour.
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstdint>

#include "tarnuvo/screenshot/dip_geometry.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"

namespace tarnuvo::screenshot {

struct Magnifier {
  static constexpr float kWidth = 136;
  static constexpr float kHeight = 176;

  bool visible = false;
  DipRect panel;
  std::int32_t pixelX = 0;
  std::int32_t pixelY = 0;
  std::uint32_t imageWidth = 0;
  std::uint32_t imageHeight = 0;
  float scale = 1;
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  void Hide() { visible = false; }
  // "812, 40"
  QString PositionText() const;
  // "#FF0000"
  QString ColorText() const;
  // `backdrop` is the capture's pixels as an image (BackdropImage).
  void Draw(QPainter& painter, const QImage& backdrop) const;
};

// Follows the pointer at `p`; hides the magnifier when the bounds or the
// capture are empty.
void UpdateMagnifier(Magnifier& magnifier, const MonitorCapture& capture, DipPoint p, const DipRect& bounds);

}  // namespace tarnuvo::screenshot
