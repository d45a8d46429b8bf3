// Random mutations of the committed corpus through the fuzz entry, for
// builds without libFuzzer (g++ with the sanitizers). Not coverage-guided.
//   tarnuvo_interface_codec_mutate <corpus folder> [seconds=60] [random seed=1]
//   tarnuvo_interface_codec_mutate --seeds <corpus folder>    write the seed inputs
// When an input aborts, it is written to codec-mutate-crash in the current
// folder first.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec_fuzz_input.hpp"
#include "tarnuvo/testing/mutation_driver.hpp"

namespace {

using Bytes = tarnuvo::testing::MutationBytes;
namespace fuzz = tarnuvo::interface_codec::fuzz;

int write_seeds(const std::string& folder) {
  int index = 0;
  for (const auto& input : fuzz::seed_inputs()) {
    const std::string path = folder + "/seed-" + std::to_string(index++);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    if (!file) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}

// Counts and lengths: zero, small, all ones (negative) and the largest.
void mutate(Bytes& input, const std::vector<Bytes>& seeds, std::mt19937_64& random) {
  static constexpr std::uint8_t kEdges[] = {0, 1, 2, 3, 4, 7, 8, 0x7f, 0x80, 0xfe, 0xff};
  tarnuvo::testing::mutate_with_edges(input, seeds, random, kEdges);
  if (input.size() > 5 && random() % 3 == 0) {
    const std::uint32_t values[] = {0, 1, 22, 0x7fffffffu, 0xffffffffu};
    const std::uint32_t value = values[random() % std::size(values)];
    std::memcpy(&input[1 + random() % (input.size() - 4)], &value, sizeof value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--seeds") return write_seeds(argv[2]);
  return tarnuvo::testing::run_mutation_driver(
      argc, argv, {"codec-mutate-crash", "\n       --seeds <corpus folder>", mutate, fuzz::run_input});
}
