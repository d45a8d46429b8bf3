/*
 * Builds solid grey captures and paints one overlay frame over them into an image, so that tests
 * can read the pixels without opening a window.
 */
#pragma once
// Captures and frames shared by the painting tests.
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdint>

#include "tarnuvo/screenshot/overlay_paint.hpp"

namespace tarnuvo::screenshot::testing_support {

inline MonitorCapture GreyCapture(std::uint32_t width, std::uint32_t height, std::uint8_t grey, float scale = 1) {
  MonitorCapture capture;
  capture.monitor = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
  capture.width = width;
  capture.height = height;
  capture.scale = scale;
  // 96 dpi stands for scale 1, so a scale of 1.5 gives 144.
  capture.dpi = static_cast<std::uint32_t>(std::lround(96 * scale));
  capture.stride = width * 4;
  capture.pixels.assign(std::size_t{capture.stride} * height, grey);
  // The fill also set the alpha bytes to grey; offsets 3, 7, 11 and so on become opaque here.
  for (std::size_t i = 3; i < capture.pixels.size(); i += 4) capture.pixels[i] = 255;
  return capture;
}

// One frame of the overlay over `capture`.
inline QImage Render(const MonitorCapture& capture, const OverlayPaintState& state, MosaicCache& mosaics) {
  QImage frame = MakeOverlayFrame(capture);
  QImage backdrop = BackdropImage(capture);
  {
    // The painter's scope ends before the return, so painting on the frame is finished when it is
    // handed out.
    QPainter painter(&frame);
    PaintOverlay(painter, state, capture, backdrop, mosaics);
  }
  return frame;
}

inline QImage Render(const MonitorCapture& capture, const OverlayPaintState& state) {
  MosaicCache mosaics(capture);
  return Render(capture, state, mosaics);
}

}  // namespace tarnuvo::screenshot::testing_support
