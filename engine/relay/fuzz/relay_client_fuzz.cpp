// libFuzzer entry point; see relay_client_fuzz_input.hpp.
#include <cstddef>
#include <cstdint>

#include "relay_client_fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnuvo::relay::fuzz::run_relay_client_input(data, size);
  // Zero tells libFuzzer the input was handled; a broken property aborts inside the call.
  return 0;
}
