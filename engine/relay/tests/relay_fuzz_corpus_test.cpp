// Replays the committed relay fuzz corpus through the fuzzer's own entry.
#include <gtest/gtest.h>

#include "../fuzz/relay_fuzz_input.hpp"
#include "corpus_replay.hpp"

namespace {

TEST(RelayFuzzCorpus, EveryInputKeepsTheSessionProperties) {
  tarnuvo::relay::testing::replay_corpus("engine/relay/fuzz/corpus", &tarnuvo::relay::fuzz::run_relay_input);
}

}  // namespace
