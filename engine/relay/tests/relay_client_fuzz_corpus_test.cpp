// Replays the committed client-session fuzz corpus through its fuzz entry.
#include <gtest/gtest.h>

#include "../fuzz/relay_client_fuzz_input.hpp"
#include "corpus_replay.hpp"

namespace {

TEST(RelayClientFuzzCorpus, EveryInputKeepsTheClientProperties) {
  tarnuvo::relay::testing::replay_corpus("engine/relay/fuzz/client_corpus", &tarnuvo::relay::fuzz::run_relay_client_input);
}

}  // namespace
