// libFuzzer entry over the link and typed-address readers. Built with clang
// when TARNUVO_FUZZ is on; the committed corpus is replayed by the identity
// tests in every build.
#include <cstddef>
#include <cstdint>

#include "link_fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnuvo::identity::fuzz::fuzz_link_input(data, size);
  return 0;
}
