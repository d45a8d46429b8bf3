// libFuzzer entry over the bridge's argument and answer decoding. Built with
// clang when TARNUVO_FUZZ is on; the committed corpus is replayed by the
// ffi tests in every build.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnuvo::ffi::fuzz_bridge_input(data, size);
  return 0;
}
