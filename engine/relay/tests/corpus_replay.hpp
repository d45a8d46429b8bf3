/*
 * Reads each file of a corpus folder whole and passes its bytes to a fuzz entry, so an ordinary
 * test run repeats those inputs.
 */
#pragma once
// Replays a committed fuzz corpus, in file-name order, through its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::relay::testing {

inline void replay_corpus(const std::string& folder, void (*entry)(const std::uint8_t*, std::size_t)) {
  const std::filesystem::path corpus = std::filesystem::path(TARNUVO_SOURCE_DIR) / folder;
  std::vector<std::filesystem::path> inputs;
  for (const auto& item : std::filesystem::directory_iterator(corpus)) inputs.push_back(item.path());
  // Directory iteration has no specified order.
  std::sort(inputs.begin(), inputs.end());
  // Stops before the first input if fewer than 10 files are found, so an emptied folder cannot
  // pass.
  ASSERT_GE(inputs.size(), 10u) << folder;
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.filename().string());
    const std::string data = tarnuvo::testing::read_file(path);
    entry(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
}

}  // namespace tarnuvo::relay::testing
