// The update package path against the usual tools: a 256 MiB package
// fetched over HTTPS from the local update-service stand-in by the
// controller's download (streamed to the part file) next to `curl` fetching
// the same address in one run; the SHA-256 verification next to
// `sha256sum` on the same file; and the longest stall of the UI event loop
// while the download and the verification run (the goal is under 50 ms).
// Three iterations each; the package lives in TARNUVO_BENCH_DIR (default
// /var/tmp).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "../ui/core/updates/tests/service_server.hpp"
#include "tarnuvo/ui/update_controller/package_download.hpp"
#include "tarnuvo/ui/update_controller/update_files.hpp"
#include "tarnuvo/ui/update_controller/update_notice.hpp"

namespace {

using tarnuvo::ui::testing::ServiceServer;
namespace ui = tarnuvo::ui;

constexpr qint64 kPackageBytes = 256LL * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

// The package file and its digest, made once.
struct Package {
  std::unique_ptr<QTemporaryDir> folder;
  QString path;
  QString sha256;
};

const Package& package() {
  static const Package made = [] {
    const char* chosen = std::getenv("TARNUVO_BENCH_DIR");
    Package p;
    p.folder = std::make_unique<QTemporaryDir>(QString::fromLocal8Bit(chosen ? chosen : "/var/tmp") +
                                               QStringLiteral("/tarnuvo-update-bench-XXXXXX"));
    p.path = p.folder->filePath(QStringLiteral("Tarnuvo-setup"));
    QFile file(p.path);
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    std::mt19937_64 random(42);
    QByteArray block(1 << 20, Qt::Uninitialized);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (qint64 written = 0; written < kPackageBytes; written += block.size()) {
      for (qsizetype i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + i, &value, 8);
      }
      hash.addData(block);
      file.write(block);
    }
    file.close();
    p.sha256 = QString::fromLatin1(hash.result().toHex());
    return p;
  }();
  return made;
}

ServiceServer& server() { return ServiceServer::shared(package().path); }

// Runs a real event loop (one that sleeps while it has nothing to do) until
// the condition holds or `ms` pass.
void runUntil(const std::function<bool()>& done, int ms) {
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  poll.start(10);
  if (!done()) loop.exec();
}

// Ticks every 2 ms on the event loop and keeps the longest gap between two
// ticks: how long the loop was kept from running.
class StallMeter {
 public:
  StallMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 gap = clock_.restart();
      if (gap > longest_) {
        longest_ = gap;
        at_ = since_.elapsed();
      }
    });
    since_.start();
    clock_.start();
    timer_.start();
  }
  double longestMs() const { return static_cast<double>(longest_); }
  // When the longest stall ended, from the meter's start.
  double longestAtMs() const { return static_cast<double>(at_); }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  QElapsedTimer since_;
  qint64 longest_ = 0;
  qint64 at_ = 0;
};

ui::UpdateNotice noticeFor(const QString& url) {
  const QByteArray json = QStringLiteral(R"({"LatestVer":"9.0.0","LatestVerCode":43,"UpgradeVerCode":43,)"
                                         R"("ForceUpgradeCode":0,"UpgradeSilenceDay":0,"PackageUrl":"%1",)"
                                         R"("PackageSize":%2,"PackageSha256":"%3"})")
                              .arg(url)
                              .arg(kPackageBytes)
                              .arg(package().sha256)
                              .toUtf8();
  return *ui::UpdateNotice::parse(json);
}

QString packageUrl() { return server().base(QStringLiteral("pkg")) + QStringLiteral("/Tarnuvo-setup"); }

void runTool(benchmark::State& state, const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, arguments);
  if (!process.waitForFinished(600'000) || process.exitCode() != 0) {
    state.SkipWithError((program + QStringLiteral(" failed")).toStdString().c_str());
  }
}

// The controller's download: fetch (to the last byte), then manifest,
// verification on the worker and staging.
void BM_DownloadPackage(benchmark::State& state) {
  if (!server().running()) return state.SkipWithError("the local service did not start");
  double fetchSeconds = 0;
  double verifySeconds = 0;
  double longestStall = 0;
  double stallAt = 0;
  for (auto _ : state) {
    QTemporaryDir support(package().folder->filePath(QStringLiteral("support-XXXXXX")));
    ui::DownloadLimits limits;
    limits.http.extraCaCertificates = server().client().extraCaCertificates;
    limits.progressIntervalMs = 0;  // every piece, so the last byte is seen
    StallMeter meter;
    QElapsedTimer clock;
    qint64 fetched = -1;
    std::optional<std::optional<std::int64_t>> staged;
    clock.start();
    ui::downloadPackage(noticeFor(packageUrl()), support.path().toStdString(), limits,
                        {[&](std::int64_t bytes) {
                           if (bytes == kPackageBytes && fetched < 0) fetched = clock.nsecsElapsed();
                         },
                         [&](std::optional<std::int64_t> build) { staged = build; }});
    runUntil([&] { return staged.has_value(); }, 600'000);
    const qint64 total = clock.nsecsElapsed();
    if (!staged || !*staged || fetched < 0) return state.SkipWithError("the download failed");
    state.SetIterationTime(fetched / 1e9);
    fetchSeconds += fetched / 1e9;
    verifySeconds += (total - fetched) / 1e9;
    if (meter.longestMs() > longestStall) {
      longestStall = meter.longestMs();
      stallAt = meter.longestAtMs();
    }
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
  state.counters["longest_stall_at_ms"] = stallAt;
  state.counters["fetch_MiBps"] = kPackageBytes / kMiB * state.iterations() / fetchSeconds;
  state.counters["verify_and_stage_ms"] = verifySeconds * 1000 / state.iterations();
  state.counters["longest_stall_ms"] = longestStall;
}

void BM_CurlFetch(benchmark::State& state) {
  if (!server().running()) return state.SkipWithError("the local service did not start");
  const QString out = package().folder->filePath(QStringLiteral("curl-copy"));
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    runTool(state, QStringLiteral("curl"),
            {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--cacert"), server().caFile(),
             QStringLiteral("-o"), out, packageUrl()});
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
  }
  QFile::remove(out);
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}

// Verification alone on the worker, with the event loop running beside it.
void BM_VerifyPackage(benchmark::State& state) {
  const std::filesystem::path file = package().path.toStdString();
  double longestStall = 0;
  for (auto _ : state) {
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    QFutureWatcher<bool> watcher;
    std::optional<bool> good;
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, [&] { good = watcher.result(); });
    watcher.setFuture(ui::verifyPackage(file, kPackageBytes, package().sha256));
    runUntil([&] { return good.has_value(); }, 600'000);
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    if (good != true) return state.SkipWithError("the package did not verify");
    longestStall = std::max(longestStall, meter.longestMs());
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
  state.counters["longest_stall_ms"] = longestStall;
}

void BM_Sha256sum(benchmark::State& state) {
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    runTool(state, QStringLiteral("sha256sum"), {package().path});
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}

// The floor of the stall figures: the same meter for 5 s with nothing else
// running, which shows how long the scheduler alone keeps the loop waiting.
void BM_IdleLoop(benchmark::State& state) {
  double longestStall = 0;
  for (auto _ : state) {
    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    runUntil([] { return false; }, 5000);
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
    longestStall = std::max(longestStall, meter.longestMs());
  }
  state.counters["longest_stall_ms"] = longestStall;
}

BENCHMARK(BM_IdleLoop)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadPackage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlFetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPackage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
