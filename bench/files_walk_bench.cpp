// Manifest walk of a 10,000-file tree (files per second) and the package
// archive of the same tree (MB/s), next to `tar -I 'gzip -1' -cf` (the
// archive's own gzip level, the comparison) and `tar czf` (gzip's default
// level, for reference) of that tree in the same run; each of three runs is
// reported on its own. The tree lies under TARNUVO_BENCH_DIR (default /var/tmp) and is
// removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnuvo/common/random.hpp"
#include "tarnuvo/files/archive.hpp"
#include "tarnuvo/files/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnuvo;
using namespace tarnuvo::files;

// 100 x 100 files of 16,384 bytes make 163,840,000 bytes, so the tree counts as 163.84 MB in the
// figures below.
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 16 * 1024;

// Builds the tree on construction and on destruction deletes base, including the archives written
// beside the tree. The path depends only on the chosen folder and the process id, so two Tree
// objects must not be alive at once.
struct Tree {
  fs::path base;
  fs::path root;
  std::uint64_t bytes = 0;

  Tree() {
    const char* chosen = std::getenv("TARNUVO_BENCH_DIR");
    base = fs::path(chosen ? chosen : "/var/tmp") / ("tarnuvo-walk-bench-" + std::to_string(::getpid()));
    root = base / "Tree.bundle";
    // Half random, half repeated bytes: compressible like ordinary documents.
    std::vector<std::uint8_t> content(kFileBytes, 'a');
    for (int d = 0; d < kFolders; ++d) {
      auto folder = root / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // Only the first 8 KiB are drawn anew for each file, so the files differ from one another,
        // while the second 8 KiB stay 'a' and compress to almost nothing.
        secure_random(std::span(content.data(), kFileBytes / 2));
        int fd = ::open((folder / ("file" + std::to_string(f) + ".dat")).c_str(),
                        O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        // A missing or short file would make the figures describe a smaller tree than the
        // constants promise, so the run stops here.
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
          std::abort();
        ::close(fd);
        bytes += content.size();
      }
    }
  }
  ~Tree() { fs::remove_all(base); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ManifestWalk(benchmark::State& state) {
  Tree tree;
  std::vector<SelectedFileMetadata> sources{{tree.root.string(), "Tree", 0, true}};
  std::size_t files = 0;
  for (auto _ : state) {
    auto manifest = build_send_manifest(sources, 0, {});
    if (!manifest) {
      const std::string code = manifest.error().code();
      state.SkipWithError(code.c_str());
      return;
    }
    // Reset on each pass, so the count is that of one walk and not a running sum. Directories are
    // left out of it.
    files = 0;
    for (const auto& entry : manifest->entries) files += entry.is_directory ? 0 : 1;
    benchmark::DoNotOptimize(manifest->entries.data());
  }
  // The flag multiplies the value by the iterations and divides by the elapsed time: 10,000 files
  // at 50 ms a walk give 200,000 per second.
  state.counters["files_per_s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ManifestWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times the three archivers by hand inside one iteration, since the library's own time covers all
// three together. The durations are assigned, not summed, so the figures rely on the Iterations(1)
// below.
void BM_PackageArchiveVersusTar(benchmark::State& state) {
  Tree tree;
  const double mb = static_cast<double>(tree.bytes) / 1e6;
  double ours = 0, tar_default = 0, tar_fast = 0;
  std::uint64_t archive_bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The output goes into base, beside root, so no archive becomes part of its own input or of
    // the input of the tar runs that follow.
    auto archived = create_package_archive(tree.root, tree.base / "ours.tar.gz", kStagedPackageByteLimit, {});
    ours = seconds_since(start);
    if (!archived) {
      state.SkipWithError(archived.error().describe().c_str());
      return;
    }
    archive_bytes = *archived;
    // With -C, tar changes into base first, so the names it stores begin at Tree.bundle.
    std::string from = " -C " + tree.base.string() + " Tree.bundle";
    start = std::chrono::steady_clock::now();
    if (std::system(("tar czf " + (tree.base / "tar.tar.gz").string() + from).c_str()) != 0) {
      state.SkipWithError("tar czf failed");
      return;
    }
    tar_default = seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (std::system(("tar -I 'gzip -1' -cf " + (tree.base / "tar1.tar.gz").string() + from).c_str()) != 0) {
      state.SkipWithError("tar -I gzip -1 failed");
      return;
    }
    tar_fast = seconds_since(start);
  }
  // Speeds are uncompressed megabytes over time: 163.84 MB in 2 s is 81.92. The time ratio runs
  // the other way and is below 1 when our archive is the faster one.
  state.counters["ours_MB_per_s"] = mb / ours;
  state.counters["tar_gzip1_MB_per_s"] = mb / tar_fast;
  state.counters["ours_over_tar_gzip1_time"] = ours / tar_fast;
  state.counters["tar_czf_MB_per_s"] = mb / tar_default;
  state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
  state.counters["tar_gzip1_archive_MB"] = static_cast<double>(fs::file_size(tree.base / "tar1.tar.gz")) / 1e6;
}
// One archive per repetition, every repetition reported.
BENCHMARK(BM_PackageArchiveVersusTar)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
