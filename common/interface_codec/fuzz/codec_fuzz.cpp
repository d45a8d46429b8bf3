// libFuzzer entry over the decoders of the engine's answers; see
// codec_fuzz_input.hpp. Built with clang when TARNUVO_FUZZ is on; the
// committed corpus is replayed by the codec's tests in every build.
#include <cstddef>
#include <cstdint>

#include "codec_fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnuvo::interface_codec::fuzz::run_input(data, size);
  return 0;
}
