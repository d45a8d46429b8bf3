// Random mutations of the committed styles corpus through the fuzz entry,
// for builds without libFuzzer (g++ with the sanitizers). Not
// coverage-guided.
//   tarnuvo_screenshot_styles_mutate <corpus folder> [seconds=60] [random seed=1]
// On a sanitizer report or a broken property the input is written to
// styles-mutate-crash in the current folder.
#include <cstdint>
#include <random>
#include <vector>

#include "fuzz_entry.hpp"
#include "tarnuvo/testing/mutation_driver.hpp"

namespace {

constexpr std::uint8_t kEdgeBytes[] = {'{', '}', '[', ']', '"', ':', ',', '-', '.', 'e', '0', '9', '\\', 'u', ' ', 0x80, 0xff};

void mutate(tarnuvo::testing::MutationBytes& input, const std::vector<tarnuvo::testing::MutationBytes>& seeds,
            std::mt19937_64& random) {
  tarnuvo::testing::mutate_with_edges(input, seeds, random, kEdgeBytes);
}

}  // namespace

int main(int argc, char** argv) {
  return tarnuvo::testing::run_mutation_driver(
      argc, argv, {"styles-mutate-crash", "", mutate, [](const std::uint8_t* data, std::size_t size) {
                     tarnuvo::screenshot::fuzz::run_input(data, size);
                   }});
}
