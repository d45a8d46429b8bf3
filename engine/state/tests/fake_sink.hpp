#pragma once
// A watcher that records what it is sent and can be made to refuse posts.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "tarnuvo/state/engine_state.hpp"

namespace tarnuvo::state::testing {

class RecordingSink : public SnapshotSink {
 public:
  bool post(std::span<const std::uint8_t> item) override {
    if (refuse.load()) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    items_.emplace_back(item.begin(), item.end());
    return true;
  }
  void release() override { released.store(true); }

  std::vector<std::vector<std::uint8_t>> items() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
  }
  // Revision of each item (bytes 1..8 after the status byte).
  std::vector<std::uint64_t> revisions() const {
    std::vector<std::uint64_t> out;
    for (const auto& item : items()) {
      std::uint64_t value = 0;
      for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(item.at(1 + i)) << (8 * i);
      out.push_back(value);
    }
    return out;
  }

  std::atomic<bool> refuse{false};
  std::atomic<bool> released{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> items_;
};

// Drops every listed watcher: each refuses the next publish.
inline void drop_sinks(const std::vector<std::shared_ptr<RecordingSink>>& sinks) {
  for (const auto& sink : sinks) sink->refuse = true;
}

}  // namespace tarnuvo::state::testing
