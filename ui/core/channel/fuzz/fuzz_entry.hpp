#pragma once
// One fuzz input through the channel codec's decoders. Shared by the
// libFuzzer target and the test that replays the committed corpus; a broken
// property aborts the process.
//
// Input layout: the whole input is decoded as a call, as a reply and as a
// bare value. Whatever decodes must encode back to exactly the same bytes
// (the format has one spelling per value), and what fails must fail with one
// of the codec's malformed-message kinds, at an offset inside the input.
#include <cstddef>
#include <cstdint>

namespace tarnuvo::ui::fuzz {

void run_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::ui::fuzz
