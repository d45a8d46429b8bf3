#pragma once
// One fuzz input through the readers of connect links, relay links and
// typed addresses. The first byte chooses the reader (its value modulo 3),
// the rest is the text. What a reader accepts must hold up: addresses that
// print and read back the same, at most 8 of them, an expiry within 600 s
// of the reading time, a device id that is the digest of the key. A
// violation aborts.
#include <cstddef>
#include <cstdint>

namespace tarnuvo::identity::fuzz {

// The reading time of every input (links in the corpus are made for it).
inline constexpr std::uint64_t kFuzzNow = 1700000000;

void fuzz_link_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::identity::fuzz
