// Replays the committed fuzz corpus through the fuzzer's own entry function,
// and through libprotobuf as a second decoder.
#include <gtest/gtest.h>

#include <filesystem>

#include "../fuzz/fuzz_entry.hpp"
#include "envelope.pb.h"
#include "proto_bridge.hpp"
#include "tarnuvo/testing/support.hpp"

namespace {

namespace protocol = tarnuvo::protocol;

std::vector<std::filesystem::path> corpus_inputs() {
  const std::filesystem::path corpus = std::filesystem::path(TARNUVO_SOURCE_DIR) / "engine/protocol/fuzz/corpus";
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

TEST(FuzzCorpus, EveryInputKeepsTheCodecProperties) {
  const auto inputs = corpus_inputs();
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    const std::string data = tarnuvo::testing::read_file(path);
    SCOPED_TRACE(path.filename().string());
    protocol::fuzz::run_input(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
}

// Every frame body of the corpus goes through both decoders; where both
// accept, they read the same values (libprotobuf keeps unknown fields, which
// ours skips, so those are dropped before comparing).
TEST(FuzzCorpus, BodiesBothDecodersAcceptReadTheSame) {
  std::size_t compared = 0;
  for (const auto& path : corpus_inputs()) {
    const std::string data = tarnuvo::testing::read_file(path);
    const auto frames = protocol::fuzz::input_frames(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(path.filename().string() + " frame " + std::to_string(i));
      if (frames[i].size() < protocol::kFramePrefixLength) continue;
      const auto body = frames[i].subspan(protocol::kFramePrefixLength);
      auto ours = protocol::decode_envelope(body);
      tarnuvo::v1::Envelope theirs;
      if (!ours || !theirs.ParseFromArray(body.data(), static_cast<int>(body.size()))) continue;
      theirs.DiscardUnknownFields();
      EXPECT_EQ(protocol::testing::envelope_from_proto(theirs), *ours) << theirs.ShortDebugString();
      ++compared;
    }
  }
  // The committed seeds alone hold dozens of well-formed frames.
  EXPECT_GE(compared, 30u);
}

}  // namespace
