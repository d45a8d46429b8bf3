#pragma once
// One fuzz input for the bridge's decoders: the first byte picks a function
// id (1 to 42) or a lent function's answer (43 and above); the rest are the
// argument or answer bytes. Decoded calls are dropped, never run.
#include <cstddef>
#include <cstdint>

namespace tarnuvo::ffi {

void fuzz_bridge_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::ffi
