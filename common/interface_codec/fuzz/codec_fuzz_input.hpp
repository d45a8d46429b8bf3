#pragma once
// One fuzz input for the decoders of the engine's answers: the first byte
// picks the record (its value modulo the number of records), the rest are the
// bytes of one whole answer. A record that decodes must encode to as many
// bytes and decode again to the same value; a broken property aborts.
// Shared by the libFuzzer target, the seeds program and the test that
// replays the committed corpus.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnuvo::interface_codec::fuzz {

// Record kinds in the order of the first byte.
enum class FuzzRecord : std::uint8_t {
  snapshot = 0,
  command_result = 1,
  transfer_detail = 2,
  fallback_details = 3,
  engine_initialization = 4,
  engine_config = 5,
};
inline constexpr std::uint8_t kFuzzRecordCount = 6;

void run_input(const std::uint8_t* data, std::size_t size);

// The seed inputs: every record from the encoder, at its edges and empty.
std::vector<std::vector<std::uint8_t>> seed_inputs();

}  // namespace tarnuvo::interface_codec::fuzz
