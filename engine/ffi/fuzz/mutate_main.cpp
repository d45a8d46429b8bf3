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
#include "tarnuvo/testing/mutation_driver.hpp"

namespace {

using Bytes = tarnuvo::testing::MutationBytes;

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
  return tarnuvo::testing::run_mutation_driver(
      argc, argv, {"ffi-mutate-crash", "", mutate, [](const std::uint8_t* data, std::size_t size) {
                     tarnuvo::ffi::fuzz_bridge_input(data, size);
                   }});
}
