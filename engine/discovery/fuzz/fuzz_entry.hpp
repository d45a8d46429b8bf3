#pragma once
// One fuzz input through multicast DNS packet decoding, the codec's
// round-trip properties, and a browsing responder that caches the packet's
// records and resolves them into observations. Shared by the libFuzzer
// target and the test that replays the committed corpus; a broken property
// aborts the process.
//
// Input layout: byte 0 picks flags (bit 0: the packet comes as a query,
// bit 1: a service is registered before, bit 2: a second packet follows
// after 1 s); the rest is the packet (or two, split at the middle).
#include <cstddef>
#include <cstdint>

namespace tarnuvo::discovery::fuzz {

void run_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::discovery::fuzz
