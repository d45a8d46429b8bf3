/*
 * Records what a watcher receives and fakes what the engine would answer, so that registry and
 * tracker tests can run without an engine. `FakeDetailState::queries` supplies the two lookups a
 * registry is built with, `RecordingSink` stands at the receiving end, and `detail_item_bytes`
 * builds the bytes a recorded post is compared with. Both sink and fake take a mutex, since
 * publications may come from another thread.
 */
#pragma once
// Shared pieces of the transfer-details tests: a sink that records what it is
// sent, and a registry whose engine-state queries the test controls.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::commands::testing {

// With `accept` false an item is recorded first and refused afterwards, so `posts()` counts
// refused items too. Releases are counted rather than flagged alone, which lets a test catch a
// second release.
class RecordingSink final : public state::SnapshotSink {
 public:
  explicit RecordingSink(bool accept = true) : accept_(accept) {}
  bool post(std::span<const std::uint8_t> item) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (released_) ++posts_after_release_;
    // The bytes are copied because the span only borrows the caller's buffer.
    items_.emplace_back(item.begin(), item.end());
    return accept_;
  }
  void release() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++releases_;
    released_ = true;
  }
  std::vector<std::vector<std::uint8_t>> items() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_;
  }
  std::size_t posts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return items_.size();
  }
  bool released() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return released_;
  }
  int releases() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return releases_;
  }
  int posts_after_release() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return posts_after_release_;
  }

 private:
  mutable std::mutex mutex_;
  bool accept_;
  bool released_ = false;
  int releases_ = 0;
  int posts_after_release_ = 0;
  std::vector<std::vector<std::uint8_t>> items_;
};

// A posted item is one zero byte followed by the encoded snapshot, so the comparison covers the
// whole wire form.
inline std::vector<std::uint8_t> detail_item_bytes(const state::TransferDetailSnapshot& snapshot) {
  state::WireWriter out;
  out.u8(0);
  encode(out, snapshot);
  return out.take();
}

// Engine-state answers the test sets per transfer id.
struct FakeDetailState {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> peaks;
  std::map<std::string, bool, std::less<>> finished;

  // Both lambdas capture `this`, so the fake must stay in place and outlive the registry that
  // holds them. An id the test never set reads as peak 0 and not finished.
  DetailStateQueries queries() {
    return DetailStateQueries{
        [this](std::string_view id) {
          std::lock_guard<std::mutex> guard(mutex);
          auto it = peaks.find(id);
          return it == peaks.end() ? std::uint64_t{0} : it->second;
        },
        [this](std::string_view id) {
          std::lock_guard<std::mutex> guard(mutex);
          auto it = finished.find(id);
          return it != finished.end() && it->second;
        },
    };
  }
};

// The fixed last byte keeps the id nonzero even for `n` 0.
inline FileId detail_file_id(std::uint8_t n) {
  FileId id{};
  id[0] = n;
  id[15] = 0xA5;
  return id;
}

}  // namespace tarnuvo::commands::testing
