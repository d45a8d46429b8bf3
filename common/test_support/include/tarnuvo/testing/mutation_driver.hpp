#pragma once
// The driver the random-mutation programs share, for builds without
// libFuzzer (g++ with the sanitizers). Not coverage-guided: it draws a seed
// from the corpus folder, lets the caller's `mutate` change it and runs the
// result once through the fuzz entry, until the time is up.
//   <program> <corpus folder> [seconds=60] [random seed=1]
// When an input aborts or a sanitizer reports, the input is written to
// `crash_file` in the current folder first.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include <span>

#include <fcntl.h>
#include <unistd.h>

// From the sanitizer runtime when there is one.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace tarnuvo::testing {

using MutationBytes = std::vector<std::uint8_t>;

struct MutationDriver {
  const char* crash_file;
  const char* usage_extra = "";
  std::function<void(MutationBytes&, const std::vector<MutationBytes>&, std::mt19937_64&)> mutate;
  std::function<void(const std::uint8_t*, std::size_t)> run;
};

// One to five random edits of `input`: a flipped bit, an edge byte from
// `edges`, an inserted or a dropped byte, the tail of another seed in place
// of its own, or a new first byte (which picks the entry's branch).
inline void mutate_with_edges(MutationBytes& input, const std::vector<MutationBytes>& seeds, std::mt19937_64& random,
                              std::span<const std::uint8_t> edges) {
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::size_t steps = 1 + below(5);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (below(6)) {
      case 0:
        if (!input.empty()) input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!input.empty() && !edges.empty()) input[below(input.size())] = edges[below(edges.size())];
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)),
                     static_cast<std::uint8_t>(random()));
        break;
      case 3:
        if (input.size() > 1) input.erase(input.begin() + static_cast<std::ptrdiff_t>(below(input.size())));
        break;
      case 4: {
        if (seeds.empty()) break;
        const MutationBytes& other = seeds[below(seeds.size())];
        if (other.size() < 2) break;
        const std::size_t from = 1 + below(other.size() - 1);
        input.resize(1 + below(input.size()));
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:
        if (!input.empty()) input[0] = static_cast<std::uint8_t>(random());
        break;
    }
  }
}

namespace mutation_detail {

inline MutationBytes g_current;
inline const char* g_crash_file = nullptr;

// Only calls that are safe inside a signal handler.
inline void write_current() {
  if (g_crash_file == nullptr) return;
  const int fd = ::open(g_crash_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, g_current.data(), g_current.size());
  ::close(fd);
}

extern "C" inline void write_current_and_abort(int) {
  write_current();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace mutation_detail

inline int run_mutation_driver(int argc, char** argv, const MutationDriver& driver) {
  namespace detail = mutation_detail;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder> [seconds] [random seed]%s\n", argv[0], driver.usage_extra);
    return 2;
  }
  std::vector<MutationBytes> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no inputs in %s\n", argv[1]);
    return 2;
  }
  const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 60;
  std::mt19937_64 random(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1);
  detail::g_crash_file = driver.crash_file;
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(detail::write_current);
  std::signal(SIGABRT, detail::write_current_and_abort);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      detail::g_current = seeds[static_cast<std::size_t>(random() % seeds.size())];
      driver.mutate(detail::g_current, seeds, random);
      driver.run(detail::g_current.data(), detail::g_current.size());
      ++runs;
    }
  }
  std::printf("%llu inputs in %ld s, no report\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}

}  // namespace tarnuvo::testing
