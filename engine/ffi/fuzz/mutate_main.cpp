// Random mutations of the committed corpus through the fuzz entry, for
// builds without libFuzzer (g++ with the sanitizers). Not coverage-guided:
// it flips, replaces, inserts, cuts and splices bytes of the seeds, rewrites
// length prefixes and function ids, and runs each result once.
//   tarnuvo_ffi_mutate <corpus folder> [seconds=60] [random seed=1]
// On a sanitizer report the input that caused it is written to
// ffi-mutate-crash in the current folder.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "fuzz_input.hpp"

// From the sanitizer runtime when there is one.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes g_current;

void write_current() {
  std::ofstream out("ffi-mutate-crash", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(g_current.data()), static_cast<std::streamsize>(g_current.size()));
}

void mutate(Bytes& input, const std::vector<Bytes>& seeds, std::mt19937_64& random) {
  static constexpr std::uint8_t kEdgeBytes[] = {0, 1, 2, 3, 42, 43, 0x7f, 0x80, 0xfe, 0xff};
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::size_t steps = 1 + below(6);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (below(7)) {
      case 0:
        if (!input.empty()) input[below(input.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!input.empty()) input[below(input.size())] = kEdgeBytes[below(std::size(kEdgeBytes))];
        break;
      case 2:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(below(input.size() + 1)),
                     static_cast<std::uint8_t>(random()));
        break;
      case 3:
        if (input.size() > 1) {
          const std::size_t from = below(input.size());
          const std::size_t to = from + below(input.size() - from);
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(from), input.begin() + static_cast<std::ptrdiff_t>(to));
        }
        break;
      case 4: {
        const Bytes& other = seeds[below(seeds.size())];
        if (!other.empty()) input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(below(other.size())), other.end());
        break;
      }
      case 5:
        // A length prefix or count: small, or all ones (negative as i32).
        if (input.size() > 5) {
          const std::uint32_t value = below(3) == 0 ? 0xffffffffu : static_cast<std::uint32_t>(below(64));
          std::memcpy(&input[1 + below(input.size() - 4)], &value, sizeof value);
        }
        break;
      default:
        if (!input.empty()) input[0] = static_cast<std::uint8_t>(1 + below(50));
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder> [seconds] [random seed]\n", argv[0]);
    return 2;
  }
  std::vector<Bytes> seeds;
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
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(write_current);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i) {
      g_current = seeds[static_cast<std::size_t>(random() % seeds.size())];
      mutate(g_current, seeds, random);
      tarnuvo::ffi::fuzz_bridge_input(g_current.data(), g_current.size());
      ++runs;
    }
  }
  std::printf("%llu inputs in %ld s, no sanitizer report\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}
