// Capturing a 3840 x 2160 screen whose root shows ImageMagick's `plasma:`
// (a photo-like image), on an Xvfb of its own: the whole root copied by
// MIT-SHM `ShmGetImage` and by plain `GetImage` (each converted to BGRA as
// a capture does), and every monitor captured with its snap list, next to
// `xwd -root` writing the same screen to a file. Then the capture's PNG as
// the screenshot's answer encodes it (Qt's writer, RGB, zlib level 6 with
// adaptive filters, libpng's defaults) next to `convert rgb:- png:-` at the
// same level and filters (`-quality 65`) on the same pixels, the process
// included.
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_processes.hpp"
#include "x_display.hpp"
#include "tarnuvo/screenshot/screenshot_bridge.hpp"
#include "tarnuvo/screenshot/x11_capture.hpp"

namespace {

using namespace tarnuvo::screenshot;

constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

struct Bench {
  std::filesystem::path dir = tarnuvo::bench_support::work_dir("tarnuvo-capture-bench-");
  xcb_connection_t* connection = nullptr;
  std::vector<std::uint8_t> bgra;  // the root as captured
};

Bench* bench = nullptr;

// The root's background set to the RGB bytes of `rgbFile`, and the root
// cleared to it.
bool PaintRoot(xcb_connection_t* c, const std::filesystem::path& rgbFile) {
  std::ifstream in(rgbFile, std::ios::binary);
  std::vector<std::uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (rgb.size() != std::size_t{kWidth} * kHeight * 3) return false;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, kWidth, kHeight);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  constexpr std::uint32_t kBand = 16;
  std::vector<std::uint8_t> rows(std::size_t{kWidth} * 4 * kBand);
  for (std::uint32_t y0 = 0; y0 < kHeight; y0 += kBand) {
    const std::uint32_t n = std::min(kBand, kHeight - y0);
    for (std::uint32_t i = 0; i < std::size_t{kWidth} * n; ++i) {
      const std::uint8_t* s = rgb.data() + (std::size_t{y0} * kWidth + i) * 3;
      rows[i * 4 + 0] = s[2];
      rows[i * 4 + 1] = s[1];
      rows[i * 4 + 2] = s[0];
      rows[i * 4 + 3] = 0;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kWidth, static_cast<std::uint16_t>(n), 0,
                  static_cast<std::int16_t>(y0), 0, screen->root_depth, kWidth * 4 * n, rows.data());
  }
  const std::uint32_t background[] = {pixmap};
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, background);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, pixmap);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return true;
}

void CopyRoot(benchmark::State& state, bool useShm) {
  const MonitorRect all{0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)};
  for (auto _ : state) {
    auto pixels = CopyRootArea(bench->connection, 0, all, useShm);
    if (!pixels) {
      state.SkipWithError("the copy failed");
      return;
    }
    benchmark::DoNotOptimize(pixels->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

void BM_ShmGetImage(benchmark::State& state) { CopyRoot(state, true); }
void BM_GetImage(benchmark::State& state) { CopyRoot(state, false); }

// What startCapture's capture step does: monitors, pixels, snap lists.
void BM_CaptureScreens(benchmark::State& state) {
  for (auto _ : state) {
    auto captures = CaptureScreens(bench->connection, 0, CaptureOptions{});
    if (!captures || captures->size() != 1) {
      state.SkipWithError("the capture failed");
      return;
    }
    benchmark::DoNotOptimize(captures->front().pixels.data());
  }
}

void BM_XwdRoot(benchmark::State& state) {
  const std::string command = "xwd -root -silent > '" + (bench->dir / "root.xwd").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("xwd failed");
      return;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(bench->dir / "root.xwd"));
}

void BM_EncodePng(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = EncodeScreenshotPng(kWidth, kHeight, kWidth * 4, bench->bgra);
    if (!png) {
      state.SkipWithError("encoding failed");
      return;
    }
    size = png->size();
  }
  state.counters["png_bytes"] = static_cast<double>(size);
}

void BM_ConvertRgbToPng(benchmark::State& state) {
  // The same pixels as RGB, which the encoder writes too.
  const auto raw = bench->dir / "capture.rgb";
  {
    std::ofstream out(raw, std::ios::binary);
    for (std::size_t i = 0; i < bench->bgra.size(); i += 4) {
      const char rgb[3] = {static_cast<char>(bench->bgra[i + 2]), static_cast<char>(bench->bgra[i + 1]),
                           static_cast<char>(bench->bgra[i])};
      out.write(rgb, 3);
    }
  }
  const auto png = bench->dir / "convert.png";
  const std::string command = "convert -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                              " -depth 8 rgb:- -quality 65 png:- < '" + raw.string() + "' > '" + png.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("convert failed");
      return;
    }
  }
  state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(png));
}

BENCHMARK(BM_ShmGetImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetImage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptureScreens)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_XwdRoot)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_EncodePng)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConvertRgbToPng)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  tarnuvo::bench_support::Xvfb server(tarnuvo::bench_support::screenOf(kWidth, kHeight));
  int result = 1;
  if (!server.ready()) {
    std::fprintf(stderr, "screen_capture_bench: Xvfb did not start\n");
  } else {
    Bench state;
    bench = &state;
    const auto plasma = state.dir / "plasma.rgb";
    const std::string make = "convert -seed 7 -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                             " plasma: -depth 8 rgb:'" + plasma.string() + "'";
    state.connection = xcb_connect(server.display().c_str(), nullptr);
    if (std::system(make.c_str()) != 0 || xcb_connection_has_error(state.connection) ||
        !PaintRoot(state.connection, plasma)) {
      std::fprintf(stderr, "screen_capture_bench: the plasma root could not be made (ImageMagick, X)\n");
    } else if (auto captured = CopyRootArea(state.connection, 0, {0, 0, kWidth, kHeight}, true); !captured) {
      std::fprintf(stderr, "screen_capture_bench: the root cannot be captured\n");
    } else {
      state.bgra = std::move(*captured);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      result = 0;
    }
    xcb_disconnect(state.connection);
    std::filesystem::remove_all(state.dir);
    bench = nullptr;
  }
  return result;
}
