// The send session and the receive session each keep a transfer-details
// tracker through the runtime seam: made from the manifest once the peer is
// known, fed by the payload loop, and handed to the task's completion for the
// final publication.
#include <map>
#include <mutex>

#include "send_session_fixture.hpp"
#include "tarnuvo/commands/detail_services.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::send::testing {
namespace {

// Two kinds of recorder watch a real send between two engines. RecordingDetails takes the
// tracker's place and notes what each session reports in a DetailCalls shared with the test, while
// WatchingSink leaves the real tracker in place and decodes the snapshots it posts. What they
// record sits behind a mutex, which the tests also take before they read. Each test installs its
// services before it starts the send, then accepts the offer, waits for the task and only after
// that checks the record.
struct DetailCalls {
  std::mutex mutex;
  std::vector<runtime::DetailSourceFile> files;
  std::string platform;
  std::size_t skipped = 0;
  std::uint64_t progress_bytes = 0;
  std::size_t completed_files = 0;
  int finals = 0;
  std::optional<state::TransferTaskStatus> completion;
};

// The session owns its tracker through a unique_ptr and may drop it before the test looks, so
// everything recorded goes to the shared DetailCalls and not to members of this class.
class RecordingDetails final : public runtime::TransferDetailsSession {
 public:
  explicit RecordingDetails(std::shared_ptr<DetailCalls> calls) : calls_(std::move(calls)) {}
  void add_detail_file_progress(const transport::FileId&, std::uint64_t bytes, Time) override {
    std::lock_guard guard(calls_->mutex);
    calls_->progress_bytes += bytes;
  }
  // Adds to the same counter as add_detail_file_progress, so a byte reported through both would
  // count twice and break the 12,000 byte check. Events of other kinds are left out of the sum.
  void apply_detail_progress_event(const transport::SendProgressEvent& event, Time) override {
    std::lock_guard guard(calls_->mutex);
    if (event.kind == transport::kBytesSent) calls_->progress_bytes += event.bytes;
  }
  std::optional<Time> last_detail_publication() const override { return std::nullopt; }
  void update_transfer_details_progress(Time) override {}
  void set_peer(std::string_view platform, const Bytes32&, const identity::SocketAddress&, Time) override {
    std::lock_guard guard(calls_->mutex);
    calls_->platform = std::string(platform);
  }
  void skip_files(const std::vector<transport::FileId>& ids, Time) override {
    std::lock_guard guard(calls_->mutex);
    calls_->skipped += ids.size();
  }
  void complete_file(const transport::FileId&, bool, Time) override {
    std::lock_guard guard(calls_->mutex);
    ++calls_->completed_files;
  }
  void rename_file(const transport::FileId&, std::string_view) override {}
  void restore_progress(const std::vector<runtime::DetailRestoreFile>&) override {}
  const transport::DetailWatcherCount& detail_watchers() const override { return no_watchers_; }
  // The hook holds its own shared_ptr to the record and not `this`, so it can run after the
  // tracker is gone. It takes the same non-recursive mutex, which is free again once this method
  // has returned.
  state::CompletionHook final_publication(Time) override {
    std::lock_guard guard(calls_->mutex);
    ++calls_->finals;
    return [calls = calls_](state::TransferTaskStatus status, std::uint64_t) {
      std::lock_guard guard(calls->mutex);
      calls->completion = status;
    };
  }

 private:
  struct NoWatchers final : transport::DetailWatcherCount {
    std::size_t total_detail_watchers() const override { return 0; }
  };
  std::shared_ptr<DetailCalls> calls_;
  // A member because detail_watchers() returns a reference, which has to stay valid as long as the
  // tracker does.
  NoWatchers no_watchers_;
};

class SendDetails : public SendFixture {};

TEST_F(SendDetails, TrackerFollowsTheSendToItsCompletion) {
  auto calls = std::make_shared<DetailCalls>();
  auto received = std::make_shared<DetailCalls>();  // the receiving engine's tracker
  // One factory serves both engines, since both reach the same services. It has to be in place
  // before start(), or the sessions would make no recording tracker.
  services().make_transfer_details = [calls, received](const state::EngineContext&, std::string transfer_id,
                                                       std::vector<runtime::DetailSourceFile> files,
                                                       bool unmeasured) {
    EXPECT_FALSE(unmeasured);
    // The transfer id tells the sides apart: "send-details" lacks the prefix and lands in `calls`,
    // an id that starts with "incoming-" lands in `received`.
    auto target = transfer_id.starts_with("incoming-") ? received : calls;
    std::lock_guard guard(target->mutex);
    target->files = std::move(files);
    return std::make_unique<RecordingDetails>(target);
  };
  const fs::path tree = dir_ / "outbox" / "detailed";
  write_bytes(tree / "a.bin", 5000, 1);
  write_bytes(tree / "sub" / "b.bin", 7000, 2);

  auto task = start("send-details", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-details");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");

  std::lock_guard guard(calls->mutex);
  std::vector<std::string> file_paths;
  for (const auto& file : calls->files) {
    // The list also holds directories, such as the one for "sub", so only regular files are
    // compared, and sorted because their order is not part of the check.
    if (!file.is_directory) file_paths.push_back(file.relative_path);
  }
  std::sort(file_paths.begin(), file_paths.end());
  EXPECT_EQ(file_paths, (std::vector<std::string>{"detailed/a.bin", "detailed/sub/b.bin"}));
  EXPECT_FALSE(calls->platform.empty());
  EXPECT_EQ(calls->skipped, 0u);
  // 5000 + 7000 bytes: each payload byte is reported exactly once.
  EXPECT_EQ(calls->progress_bytes, 12000u);
  EXPECT_EQ(calls->finals, 1);
  EXPECT_EQ(calls->completion, std::optional(state::TransferTaskStatus::completed));

  // The receiver closes its tracker after it answered the last file, so
  // possibly after the sender's task has ended; the completion comes after
  // the final publication.
  EXPECT_TRUE(eventually([&] {
    // Locked anew on each poll and released in between. Held across the whole wait, it would block
    // the receiver's tracker from recording the very calls awaited here.
    std::lock_guard guard(received->mutex);
    return received->finals == 1 && received->completion.has_value();
  }));
  // Taken only after the wait, because the predicate above locks the same mutex on this thread.
  std::lock_guard receiving(received->mutex);
  std::vector<std::string> received_paths;
  for (const auto& file : received->files) {
    if (!file.is_directory) received_paths.push_back(file.relative_path);
    // The list is kept as it was handed to the factory, before any payload, so a fresh transfer
    // shows no file finished and no bytes done.
    EXPECT_FALSE(file.finished);
    EXPECT_EQ(file.done, 0u);
  }
  std::sort(received_paths.begin(), received_paths.end());
  EXPECT_EQ(received_paths, file_paths);
  EXPECT_FALSE(received->platform.empty());
  EXPECT_EQ(received->progress_bytes, 12000u);
  EXPECT_EQ(received->completed_files, 2u);
  EXPECT_EQ(received->finals, 1);
  EXPECT_EQ(received->completion, std::optional(state::TransferTaskStatus::completed));
}

// A watcher of the real registry that decodes what it is sent: per
// snapshot, each item's name and transferred bytes.
class WatchingSink final : public state::SnapshotSink {
 public:
  struct Seen {
    std::vector<std::pair<std::string, std::uint64_t>> items;
    std::uint64_t item_count = 0;
    std::uint64_t completed_items = 0;
    std::string platform;
  };
  // Fields have to be read in wire order, unused ones included, since a skipped read would shift
  // all that follow. A post after release is still recorded, but counted, so that the test can
  // report it.
  bool post(std::span<const std::uint8_t> bytes) override {
    std::lock_guard guard(mutex_);
    if (released_) ++posts_after_release_;
    state::WireReader in(bytes);
    Seen seen;
    (void)in.u8();  // success frame
    (void)in.text();
    // An optional field is a presence flag, followed by its value only when the flag is set.
    if (in.present()) (void)in.text();
    if (in.present()) (void)in.text();
    seen.platform = in.text();
    (void)in.u64();
    seen.item_count = in.u64();
    (void)in.u64();
    seen.completed_items = in.u64();
    (void)in.u64();
    (void)in.u64();
    const std::size_t listed = in.count();
    // Stopping at the first failed read keeps a damaged count from running the loop on.
    for (std::size_t i = 0; i < listed && in.ok(); ++i) {
      std::string name = in.text();
      (void)in.boolean();
      (void)in.u64();
      (void)in.u64();
      (void)in.u64();
      const std::uint64_t transferred = in.u64();
      (void)in.u64();
      (void)in.u64();
      (void)in.i32();
      if (in.present()) {
        (void)in.text();
        (void)in.u64();
        (void)in.u64();
      }
      seen.items.emplace_back(std::move(name), transferred);
    }
    (void)in.u32();
    // One bad snapshot leaves this false for good. Leftover bytes count as bad too, so a field
    // added to the format without a matching read here fails the test.
    decoded_ &= in.ok() && in.remaining() == 0;
    snapshots_.push_back(std::move(seen));
    return true;
  }
  void release() override {
    std::lock_guard guard(mutex_);
    ++releases_;
    released_ = true;
  }

  std::mutex mutex_;
  std::vector<Seen> snapshots_;
  bool decoded_ = true;
  bool released_ = false;
  int releases_ = 0;
  int posts_after_release_ = 0;
};

// 6 * 1,048,576 = 6,291,456 bytes.
constexpr std::uint64_t kWatchedFileBytes = 6u << 20;

TEST_F(SendDetails, AWatcherSeesItemsOnlyGoForwardAndTheFinalSnapshotEndsTheStream) {
  commands::install_detail_services(services());
  auto sink = std::make_shared<WatchingSink>();
  commands::watch_transfer_details("send-watched", sink);  // before the transfer exists
  const fs::path tree = dir_ / "outbox" / "watched";
  for (std::uint8_t n = 0; n < 3; ++n) write_bytes(tree / "big" / ("part" + std::to_string(n)), kWatchedFileBytes, n);
  write_bytes(tree / "small.txt", 100, 9);

  auto task = start("send-watched", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-watched");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");

  std::lock_guard guard(sink->mutex_);
  EXPECT_TRUE(sink->decoded_);
  // Fatal on failure, as front() and back() below need a snapshot to exist.
  ASSERT_GE(sink->snapshots_.size(), 3u);  // the default, the tracker's first, the final one
  EXPECT_EQ(sink->snapshots_.front().item_count, 0u);
  std::map<std::string, std::uint64_t> last;
  for (const auto& seen : sink->snapshots_) {
    for (const auto& [name, transferred] : seen.items) {
      // The map starts an unseen name at 0, so its first value passes; from then on each value is
      // compared with the one in the snapshot before it that listed the name.
      EXPECT_GE(transferred, last[name]) << name;
      last[name] = transferred;
    }
  }
  const auto& final_snapshot = sink->snapshots_.back();
  EXPECT_EQ(final_snapshot.item_count, 1u);  // the one top-level folder
  EXPECT_EQ(final_snapshot.completed_items, 1u);
  EXPECT_FALSE(final_snapshot.platform.empty());
  // The folder is one item that sums its files: 3 * 6,291,456 + 100 = 18,874,468 bytes.
  EXPECT_EQ(last["watched"], 3 * kWatchedFileBytes + 100);
  EXPECT_EQ(sink->releases_, 1);
  EXPECT_EQ(sink->posts_after_release_, 0);
}

}  // namespace
}  // namespace tarnuvo::send::testing
