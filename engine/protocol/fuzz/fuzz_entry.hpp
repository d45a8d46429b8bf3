#pragma once
// One fuzz input through frame decoding, validation and sequencing, with the
// codec's round-trip properties checked along the way. Shared by the
// libFuzzer target and the test that replays the committed corpus; a broken
// property aborts the process.
//
// Input layout: byte 0 picks the starting sequencing state and flags, byte 1
// the expected manifest entry count; the rest is a series of control frames,
// each taken as its 4-byte prefix and up to that many following bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnuvo::protocol::fuzz {

void run_input(const std::uint8_t* data, std::size_t size);

// The control frames of an input (after its two leading bytes), cut as
// run_input cuts them.
std::vector<std::span<const std::uint8_t>> input_frames(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::protocol::fuzz
