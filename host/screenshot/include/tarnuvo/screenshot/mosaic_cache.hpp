#pragma once
// The pixelated copies of one monitor's capture that the mosaic tool shows:
// the capture divided into cells of about `cell` image pixels, each cell the
// mean colour of its block. Computed once per cell size; at most three
// sizes are kept.
#include <QImage>

#include <cstdint>
#include <map>
#include <vector>

#include "tarnuvo/screenshot/monitor_capture.hpp"

namespace tarnuvo::screenshot {

struct PixelatedImage {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> pixels;  // columns * rows, blue, green, red, alpha
  // A view of `pixels` for painting, made on first use and kept.
  QImage image;
};

// A view of a pixelated image's bytes (no copy; valid while they live).
QImage PixelatedView(const PixelatedImage& pixelated);

class MosaicCache {
 public:
  static constexpr std::size_t kMaxEntries = 3;

  // The capture must outlive the cache (both belong to one overlay).
  explicit MosaicCache(const MonitorCapture& capture) : capture_(&capture) {}

  // The image for cell max(2, cell), computed when missing; nullptr when
  // the capture has no pixels. Making a fourth size empties the cache
  // first. The pointer stays valid until the next call that computes.
  PixelatedImage* Get(int cell);

  std::size_t Size() const { return entries_.size(); }
  bool Holds(int cell) const { return entries_.contains(cell); }

 private:
  const MonitorCapture* capture_;
  std::map<int, PixelatedImage> entries_;
};

// The pixelation itself: `cell` as given (at least 2).
PixelatedImage Pixelate(const MonitorCapture& capture, int cell);

}  // namespace tarnuvo::screenshot
