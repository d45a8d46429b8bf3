// The export of a whole 3840 x 2160 selection with 20 annotations (4 of them
// mosaics in two cell sizes): composing them over the cropped rows, and that
// plus PNG encoding, next to ImageMagick encoding the same pixels from raw
// BGRA. Each repetition times one export; median and 99th percentile.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnuvo/screenshot/crop_export.hpp"

namespace {

using namespace tarnuvo::screenshot;

// The fixed seed gives the same pixels on every run, so timings and PNG sizes can be compared.
// Rows have no padding: 15,360 bytes each, 33,177,600 in total.
MonitorCapture MakeCapture() {
  MonitorCapture capture;
  capture.width = 3840;
  capture.height = 2160;
  capture.monitor = {0, 0, 3840, 2160};
  capture.stride = capture.width * 4;
  capture.pixels.resize(std::size_t{capture.stride} * capture.height);
  // A photo-like image: smooth gradients with some noise (PNG neither trivial nor hopeless).
  std::mt19937 random(3);
  for (std::uint32_t y = 0; y < capture.height; ++y) {
    for (std::uint32_t x = 0; x < capture.width; ++x) {
      std::uint8_t* p = capture.pixels.data() + std::size_t{y} * capture.stride + std::size_t{x} * 4;
      const std::uint32_t n = random() & 7;
      // Within this size the sums peak at 239 + 7 for the first two channels and at 249 for the
      // third, so the masks never wrap and the gradients have no sudden edges. A larger image
      // would wrap.
      p[0] = static_cast<std::uint8_t>((x / 16 + n) & 255);
      p[1] = static_cast<std::uint8_t>((y / 9 + n) & 255);
      p[2] = static_cast<std::uint8_t>(((x + y) / 24) & 255);
      p[3] = 255;
    }
  }
  return capture;
}

const MonitorCapture& Capture() {
  // Built on the first call and shared afterwards. The benchmarks first call this before their
  // loops, so the cost stays out of the timing.
  static const MonitorCapture capture = MakeCapture();
  return capture;
}

std::vector<Annotation> MakeAnnotations() {
  std::vector<Annotation> list;
  std::mt19937 random(5);
  auto at = [&] {
    // Braces fix the order of the two draws, x before y, so the seed gives the same places with
    // any compiler. With x below 3500 and y below 1900, the corner at +240, +160 stays inside the
    // image.
    return DipPoint{static_cast<float>(random() % 3500), static_cast<float>(random() % 1900)};
  };
  for (int i = 0; i < 20; ++i) {
    const DipPoint a = at();
    const DipPoint b{a.x + 240, a.y + 160};
    const AnnotationColor color = PaletteColor(i % kPaletteSize);
    switch (i % 5) {
      case 0: {
        // Here i is 0, 5, 10 and 15, so the sizes alternate 18, 40, 18, 40 and both cell sizes are
        // used.
        const int size = i % 2 == 0 ? 18 : 40;
        list.push_back(MakeMosaicAnnotation({a, {a.x + 150, a.y + 40}, b}, static_cast<float>(size), MosaicCellSize(size)));
        break;
      }
      case 1: list.push_back(MakeRectangleAnnotation({a.x, a.y, b.x, b.y}, color, 4)); break;
      case 2: list.push_back(MakeArrowAnnotation(a, b, color, 6)); break;
      case 3: {
        std::vector<DipPoint> points;
        // Sixty points 4 apart make a stroke 236 wide, waving up to 30 above and below its start
        // for about one and a half periods.
        for (int k = 0; k < 60; ++k) points.push_back({a.x + 4.0f * k, a.y + 30 * std::sin(k / 6.0f)});
        list.push_back(MakeBrushAnnotation(std::move(points), color, 5));
        break;
      }
      default:
        list.push_back(MakeTextAnnotation(a, QStringLiteral("Annotation %1 over the export").arg(i), color, 24, 300));
        break;
    }
  }
  return list;
}

// Sorts its own copy and truncates the rank to an index, without interpolation: for ten values,
// 0.99 * 9 = 8.91 becomes index 8, the second largest. The list must not be empty, as size() - 1
// would wrap.
double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_Compose(benchmark::State& state) {
  const MonitorCapture& capture = Capture();
  const std::vector<Annotation> items = MakeAnnotations();
  for (auto _ : state) {
    // A new cache for each export, so each one pays for the pixelation instead of reusing the
    // images of the export before.
    MosaicCache mosaics(capture);
    auto image = ComposeAnnotations(capture, {0, 0, 3840, 2160}, items, mosaics);
    if (!image) state.SkipWithError("compose failed");
    benchmark::DoNotOptimize(image->pixels.data());
  }
}

void BM_ComposeAndEncodePng(benchmark::State& state) {
  const MonitorCapture& capture = Capture();
  const std::vector<Annotation> items = MakeAnnotations();
  for (auto _ : state) {
    MosaicCache mosaics(capture);
    auto image = ComposeAnnotations(capture, {0, 0, 3840, 2160}, items, mosaics);
    if (!image) state.SkipWithError("compose failed");
    // The QImage uses the composed pixels in place, so `image` must outlive `view`. ARGB32 is a
    // 32-bit word, which on a little-endian machine lies in memory as blue, green, red, alpha.
    QImage view(image->pixels.data(), 3840, 2160, 3840 * 4, QImage::Format_ARGB32);
    QByteArray png;
    // The PNG goes to memory, so no disk time enters this figure.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    view.save(&buffer, "PNG");
    state.counters["png_bytes"] = static_cast<double>(png.size());
  }
}

// ImageMagick's `convert` from raw BGRA to PNG, the process included.
void BM_ImageMagickEncodePng(benchmark::State& state) {
  const auto folder = std::filesystem::temp_directory_path() / "tarnuvo-export-bench";
  std::filesystem::create_directories(folder);
  const auto raw = folder / "pixels.bgra";
  {
    // The enclosing block closes the stream, and so flushes it, before convert reads the file.
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(Capture().pixels.data()),
              static_cast<std::streamsize>(Capture().pixels.size()));
  }
  // Raw pixels carry no header, so the size and depth have to be given on the command line.
  const std::string command = "convert -size 3840x2160 -depth 8 bgra:'" + raw.string() + "' png:'" +
                              (folder / "out.png").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("convert failed");
  }
  state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(folder / "out.png"));
  std::filesystem::remove_all(folder);
}

// One iteration per repetition makes each sample a single export. More iterations would be
// averaged into one sample and hide the slow ones from the percentile.
void PerExport(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(10)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return Percentile(v, 0.99); });
}

BENCHMARK(BM_Compose)->Apply(PerExport);
BENCHMARK(BM_ComposeAndEncodePng)->Apply(PerExport);
BENCHMARK(BM_ImageMagickEncodePng)->Apply(PerExport);

}  // namespace

int main(int argc, char** argv) {
  // Qt chooses its platform plugin while the application object is constructed, so this has to
  // come first. A value already in the environment is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // Runs after the QGuiApplication constructor, which takes the options Qt knows out of argc and
  // argv.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
