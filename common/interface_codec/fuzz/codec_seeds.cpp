// Writes the seed inputs of the answer decoders' fuzz target (seed-0, seed-1,
// ...), which the corpus test expects in the corpus:
//   tarnuvo_interface_codec_seeds <corpus folder>
// (built on request in the test tree). Inputs libFuzzer found stay as they are.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "codec_fuzz_input.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  int index = 0;
  for (const auto& input : tarnuvo::interface_codec::fuzz::seed_inputs()) {
    const std::filesystem::path path = folder / ("seed-" + std::to_string(index++));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    if (!file) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
