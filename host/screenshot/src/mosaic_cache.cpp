/*
 * Averages a capture into coarse cells for the mosaic tool and keeps the results by cell size. Get
 * computes a size on first request and later returns the stored image; PixelatedView wraps such an
 * image for Qt without copying it.
 */
#include "tarnuvo/screenshot/mosaic_cache.hpp"

#include <algorithm>
#include <cmath>

namespace tarnuvo::screenshot {

QImage PixelatedView(const PixelatedImage& pixelated) {
  // The view borrows the pixels, so the PixelatedImage must outlive it and keep its buffer.
  return QImage(pixelated.pixels.data(), static_cast<int>(pixelated.columns), static_cast<int>(pixelated.rows),
                static_cast<qsizetype>(pixelated.columns) * 4, QImage::Format_RGB32);
}

PixelatedImage Pixelate(const MonitorCapture& capture, int cell) {
  PixelatedImage out;
  const std::uint64_t width = capture.width;
  const std::uint64_t height = capture.height;
  // A cell of at least 2 also rules out dividing by zero.
  const double c = std::max(2, cell);
  out.columns = static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(width) / c)));
  out.rows = static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(height) / c)));
  out.pixels.resize(std::size_t{out.columns} * out.rows * 4);
  std::vector<std::uint64_t> sums(std::size_t{out.columns} * 3);
  std::vector<std::uint64_t> x_begin(out.columns);
  std::vector<std::uint64_t> x_end(out.columns);
  for (std::uint64_t j = 0; j < out.columns; ++j) {
    // Cells spread evenly over the width, leaving no narrow remainder: 100 pixels at cell 30 make
    // 3 columns, 0 to 33, 33 to 66 and 66 to 100.
    x_begin[j] = j * width / out.columns;
    x_end[j] = std::min(width, std::max(x_begin[j] + 1, (j + 1) * width / out.columns));
  }
  for (std::uint64_t i = 0; i < out.rows; ++i) {
    std::uint64_t y0 = i * height / out.rows;
    std::uint64_t y1 = std::min(height, std::max(y0 + 1, (i + 1) * height / out.rows));
    // The sums cover one row of cells and must start again at zero for the next.
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint64_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = capture.pixels.data() + y * capture.stride;
      for (std::uint64_t j = 0; j < out.columns; ++j) {
        std::uint64_t b = 0, g = 0, r = 0;
        for (std::uint64_t x = x_begin[j]; x < x_end[j]; ++x) {
          b += row[x * 4];
          g += row[x * 4 + 1];
          r += row[x * 4 + 2];
        }
        sums[j * 3] += b;
        sums[j * 3 + 1] += g;
        sums[j * 3 + 2] += r;
      }
    }
    for (std::uint64_t j = 0; j < out.columns; ++j) {
      // Never zero for a capture with pixels, since each cell spans at least one; Get checks for
      // pixels before calling.
      std::uint64_t count = (y1 - y0) * (x_end[j] - x_begin[j]);
      std::uint8_t* pixel = out.pixels.data() + (i * out.columns + j) * 4;
      pixel[0] = static_cast<std::uint8_t>(sums[j * 3] / count);
      pixel[1] = static_cast<std::uint8_t>(sums[j * 3 + 1] / count);
      pixel[2] = static_cast<std::uint8_t>(sums[j * 3 + 2] / count);
      pixel[3] = 255;
    }
  }
  return out;
}

PixelatedImage* MosaicCache::Get(int cell) {
  // Raised before the lookup, so 0, 1 and 2 share one entry.
  cell = std::max(2, cell);
  if (auto found = entries_.find(cell); found != entries_.end()) return &found->second;
  if (!capture_->HasPixels()) return nullptr;
  PixelatedImage made = Pixelate(*capture_, cell);
  // A full cache is emptied as a whole, which ends the life of images returned earlier; callers
  // must not hold such a pointer across a later Get.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  return &entries_.emplace(cell, std::move(made)).first->second;
}

}  // namespace tarnuvo::screenshot
