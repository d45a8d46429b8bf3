// libFuzzer entry point; see fuzz_entry.hpp.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnuvo::screenshot::fuzz::run_input(data, size);
  return 0;
}
