// One overlay frame on a 3840 x 2160 monitor: with 100 annotations (20 of
// them mosaics in three cell sizes) against the backdrop alone, and the first
// frame that needs a new cell size (the pixelation of the whole capture).
// Each repetition times one frame; the median and the 99th percentile are
// reported over the repetitions.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnuvo/screenshot/overlay_paint.hpp"

namespace {

using namespace tarnuvo::screenshot;

MonitorCapture MakeCapture() {
  MonitorCapture capture;
  capture.width = 3840;
  capture.height = 2160;
  capture.monitor = {0, 0, 3840, 2160};
  capture.stride = capture.width * 4;
  capture.pixels.resize(std::size_t{capture.stride} * capture.height);
  std::mt19937 random(3);
  // One 32-bit draw per pixel supplies the three colour bytes, and the fixed seed repeats them on
  // every run. Alpha is set to 255, so the capture is opaque.
  for (std::size_t i = 0; i < capture.pixels.size(); i += 4) {
    std::uint32_t v = random();
    capture.pixels[i] = static_cast<std::uint8_t>(v);
    capture.pixels[i + 1] = static_cast<std::uint8_t>(v >> 8);
    capture.pixels[i + 2] = static_cast<std::uint8_t>(v >> 16);
    capture.pixels[i + 3] = 255;
  }
  return capture;
}

const MonitorCapture& Capture() {
  // Shared by the benchmarks and their repetitions; filling over eight million pixels again for
  // each of the 60 repetitions would only lengthen the run.
  static const MonitorCapture capture = MakeCapture();
  return capture;
}

// Builds 100 annotations, 20 of each of the five kinds, from a fixed seed, so each run paints the
// same scene.
AnnotationList MakeAnnotations() {
  AnnotationList list;
  std::mt19937 random(5);
  auto at = [&](float w, float h) {
    return DipPoint{static_cast<float>(random() % static_cast<unsigned>(w)),
                    static_cast<float>(random() % static_cast<unsigned>(h))};
  };
  const int mosaicSizes[3] = {6, 18, 40};
  for (int i = 0; i < 100; ++i) {
    // x is at most 3599 and y at most 1999, so the opposite corner reaches 3799, 2119 at the
    // furthest and stays on the monitor.
    DipPoint a = at(3600, 2000);
    DipPoint b{a.x + 200, a.y + 120};
    AnnotationColor color = PaletteColor(i % kPaletteSize);
    switch (i % 5) {
      // i goes up in fives here, so i % 3 runs 0, 2, 1 and the sizes come as 6, 40, 18: seven, six
      // and seven mosaics of sizes 6, 18 and 40.
      case 0: list.Add(MakeMosaicAnnotation({a, {a.x + 150, a.y + 40}, b}, mosaicSizes[i % 3], MosaicCellSize(mosaicSizes[i % 3]))); break;
      case 1: list.Add(MakeRectangleAnnotation({a.x, a.y, b.x, b.y}, color, 4)); break;
      case 2: list.Add(MakeArrowAnnotation(a, b, color, 5)); break;
      case 3: {
        std::vector<DipPoint> points;
        for (int k = 0; k < 60; ++k) points.push_back({a.x + 4.0f * k, a.y + 30 * std::sin(k * 0.3f)});
        list.Add(MakeBrushAnnotation(std::move(points), color, 6));
        break;
      }
      default: list.Add(MakeTextAnnotation(a, QStringLiteral("Annotation text that wraps"), color, 18, 160)); break;
    }
  }
  return list;
}

// Nearest-rank percentile: for 60 values, 0.99 * 60 = 59.4 rounds up to 60, which is index 59, the
// slowest frame. The list must not be empty.
double Percentile(const std::vector<double>& values, double p) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  std::size_t index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

// Everything before the loop is untimed setup, done again for each repetition except for the
// static capture and annotations. Both variants use the same selection and backdrop, so their
// difference is the cost of the annotations.
void Frame(benchmark::State& state, bool withAnnotations) {
  const MonitorCapture& capture = Capture();
  static const AnnotationList annotations = MakeAnnotations();
  MosaicCache mosaics(capture);
  QImage backdrop = BackdropImage(capture);
  QImage frame = MakeOverlayFrame(capture);
  OverlayPaintState paint;
  paint.selection = DipRect{40, 40, 3800, 2120};
  if (withAnnotations) paint.annotations = &annotations;
  {
    // The enclosing block destroys this painter before the loop opens another one on `frame`,
    // since Qt allows one active painter per image.
    QPainter warm(&frame);  // pixelated images are made once per cache
    PaintOverlay(warm, paint, capture, backdrop, mosaics);
  }
  for (auto _ : state) {
    QPainter painter(&frame);
    PaintOverlay(painter, paint, capture, backdrop, mosaics);
    painter.end();
    // constBits() reads the pixels without detaching, where bits() could copy the whole frame
    // inside the timing.
    benchmark::DoNotOptimize(frame.constBits());
  }
}

void BM_FrameWithAnnotations(benchmark::State& state) { Frame(state, true); }
void BM_FrameBackdropOnly(benchmark::State& state) { Frame(state, false); }

void BM_FirstFrameOfNewCellSize(benchmark::State& state) {
  const MonitorCapture& capture = Capture();
  QImage backdrop = BackdropImage(capture);
  QImage frame = MakeOverlayFrame(capture);
  AnnotationList one;
  // A single mosaic, so the frame needs just one cell size and its cost is not mixed with that of
  // other annotations.
  one.Add(MakeMosaicAnnotation({{500, 500}, {900, 700}}, 18, 12));
  OverlayPaintState paint;
  paint.selection = DipRect{40, 40, 3800, 2120};
  paint.annotations = &one;
  for (auto _ : state) {
    state.PauseTiming();
    // An empty cache for each iteration forces the pixelation to happen again. It is constructed
    // while the clock is paused, so the timed part begins with the painter.
    MosaicCache mosaics(capture);
    state.ResumeTiming();
    QPainter painter(&frame);
    PaintOverlay(painter, paint, capture, backdrop, mosaics);
    painter.end();
    benchmark::DoNotOptimize(frame.constBits());
  }
}

// One iteration per repetition keeps each of the 60 samples a single frame, so the percentile
// ranks frames and not averages.
void PerFrame(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(60)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return Percentile(v, 0.99); });
}

BENCHMARK(BM_FrameWithAnnotations)->Apply(PerFrame);
BENCHMARK(BM_FrameBackdropOnly)->Apply(PerFrame);
BENCHMARK(BM_FirstFrameOfNewCellSize)->Apply(PerFrame);

}  // namespace

int main(int argc, char** argv) {
  // Offscreen by default, so the benchmark needs no display. It must be set before the application
  // object is constructed, which is when Qt loads the platform plugin.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
