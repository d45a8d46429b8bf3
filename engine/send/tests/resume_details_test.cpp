// The transfer-details trackers through a resume: the sender's tracker takes
// the receiver's resume map, the receiver's resumed session keeps a tracker
// of its own from its checkpoints; neither falls below what the receiver
// held verified, both end at the total, each makes one final publication.
#include <limits>
#include <map>
#include <mutex>
#include <regex>

#include "resume_fixture.hpp"
#include "tarnuvo/connections/listener.hpp"

namespace tarnuvo::send::testing {
namespace {

constexpr std::uint64_t kResumeMiB = 1024 * 1024;

// What one tracker was told, kept as the bytes held per file.
struct TrackerTrail {
  std::mutex mutex;
  std::string transfer_id;
  bool unmeasured = false;
  std::map<transport::FileId, std::pair<std::uint64_t, std::uint64_t>> files;  // size, held
  std::string platform;
  std::uint64_t created_with = 0;
  std::vector<std::uint64_t> restored;  // the bytes held right after each restore
  // The fewest bytes held since the last restore (since creation before one).
  std::uint64_t lowest_since_restore = std::numeric_limits<std::uint64_t>::max();
  int finals = 0;
  std::uint64_t held_at_final = 0;
  std::optional<state::TransferTaskStatus> completion;

  std::uint64_t held() const {
    std::uint64_t sum = 0;
    for (const auto& [id, file] : files) sum += file.second;
    return sum;
  }
  void note() { lowest_since_restore = std::min(lowest_since_restore, held()); }
  void add(const transport::FileId& id, std::uint64_t bytes) {
    const auto found = files.find(id);
    if (found == files.end()) return;
    auto& [size, held_bytes] = found->second;
    held_bytes = std::min(size, held_bytes + bytes);
    note();
  }
  void finish(const transport::FileId& id) {
    const auto found = files.find(id);
    if (found == files.end()) return;
    found->second.second = found->second.first;
    note();
  }
};

class TrailTracker final : public runtime::TransferDetailsSession {
 public:
  explicit TrailTracker(std::shared_ptr<TrackerTrail> trail) : trail_(std::move(trail)) {}
  void add_detail_file_progress(const transport::FileId& id, std::uint64_t bytes, Time) override {
    std::lock_guard guard(trail_->mutex);
    trail_->add(id, bytes);
  }
  void apply_detail_progress_event(const transport::SendProgressEvent& event, Time) override {
    std::lock_guard guard(trail_->mutex);
    if (event.kind == transport::kBytesSent) trail_->add(event.file_id, event.bytes);
    if (event.kind == transport::kFileFinished) trail_->finish(event.file_id);
  }
  std::optional<Time> last_detail_publication() const override { return std::nullopt; }
  void update_transfer_details_progress(Time) override {}
  void set_peer(std::string_view platform, const Bytes32&, const identity::SocketAddress&, Time) override {
    std::lock_guard guard(trail_->mutex);
    trail_->platform = std::string(platform);
  }
  void skip_files(const std::vector<transport::FileId>& ids, Time) override {
    std::lock_guard guard(trail_->mutex);
    for (const auto& id : ids) trail_->finish(id);
  }
  void complete_file(const transport::FileId& id, bool, Time) override {
    std::lock_guard guard(trail_->mutex);
    trail_->finish(id);
  }
  void rename_file(const transport::FileId&, std::string_view) override {}
  void restore_progress(const std::vector<runtime::DetailRestoreFile>& files) override {
    std::lock_guard guard(trail_->mutex);
    for (const auto& file : files) {
      const auto found = trail_->files.find(file.file_id);
      if (found == trail_->files.end()) continue;
      found->second.second = file.finished ? found->second.first : std::min(found->second.first, file.done);
    }
    trail_->restored.push_back(trail_->held());
    trail_->lowest_since_restore = trail_->held();
  }
  const transport::DetailWatcherCount& detail_watchers() const override { return nobody_; }
  state::CompletionHook final_publication(Time) override {
    std::lock_guard guard(trail_->mutex);
    ++trail_->finals;
    trail_->held_at_final = trail_->held();
    return [trail = trail_](state::TransferTaskStatus status, std::uint64_t) {
      std::lock_guard guard(trail->mutex);
      trail->completion = status;
    };
  }

 private:
  struct Nobody final : transport::DetailWatcherCount {
    std::size_t total_detail_watchers() const override { return 0; }
  };
  std::shared_ptr<TrackerTrail> trail_;
  Nobody nobody_;
};

// Every tracker either engine makes, in the order made.
struct TrailBook {
  std::mutex mutex;
  std::vector<std::shared_ptr<TrackerTrail>> trails;

  std::vector<std::shared_ptr<TrackerTrail>> of(bool incoming) {
    std::lock_guard guard(mutex);
    std::vector<std::shared_ptr<TrackerTrail>> found;
    for (const auto& trail : trails) {
      if (trail->transfer_id.starts_with("incoming-") == incoming) found.push_back(trail);
    }
    return found;
  }
};

void record_trackers(runtime::EngineServices& services, const std::shared_ptr<TrailBook>& book) {
  services.make_transfer_details = [book](const state::EngineContext&, std::string transfer_id,
                                          std::vector<runtime::DetailSourceFile> files, bool unmeasured) {
    auto trail = std::make_shared<TrackerTrail>();
    trail->transfer_id = std::move(transfer_id);
    trail->unmeasured = unmeasured;
    for (const auto& file : files) {
      if (file.is_directory) continue;
      trail->files[file.file_id] = {file.size, file.finished ? file.size : std::min(file.size, file.done)};
    }
    trail->created_with = trail->held();
    trail->lowest_since_restore = trail->created_with;
    std::lock_guard guard(book->mutex);
    book->trails.push_back(trail);
    return std::make_unique<TrailTracker>(trail);
  };
}

class ResumeDetails : public ResumeFixture {
 protected:
  void SetUp() override {
    if (manual_time_) client_timers_ = std::make_shared<async::ManualTimers>();
    set_up(nullptr);
    quick_resume();
    record_trackers(services(), book_);
  }

  // The resumed tracker of one side: restored from the map (sending) or made
  // from the checkpoints (receiving); never below `verified`, ends at
  // `total` with one final publication (handed to the task's completion
  // when the task is listed).
  static void expect_resumed_trail(TrackerTrail& trail, std::uint64_t verified, std::uint64_t total,
                                   bool listed = true) {
    std::lock_guard guard(trail.mutex);
    EXPECT_FALSE(trail.platform.empty());
    EXPECT_GE(trail.lowest_since_restore, verified);
    EXPECT_EQ(trail.held(), total);
    EXPECT_EQ(trail.finals, 1);
    EXPECT_EQ(trail.held_at_final, total);
    if (listed) {
      EXPECT_EQ(trail.completion, std::optional(state::TransferTaskStatus::completed));
    }
  }

  bool manual_time_ = false;
  std::shared_ptr<TrailBook> book_ = std::make_shared<TrailBook>();
};

TEST_F(ResumeDetails, CutSendKeepsBothTrackersAboveTheVerifiedBytes) {
  const fs::path tree = dir_ / "outbox" / "tracked";
  write_bytes(tree / "big.bin", 20 * kResumeMiB, 21);
  write_bytes(tree / "sub" / "b.bin", 100'000, 22);
  write_bytes(tree / "sub" / "c.bin", 5000, 23);
  const std::uint64_t total = 20 * kResumeMiB + 105'000;
  CuttingRelay proxy("127.0.0.1", server_->port(), 14 * kResumeMiB);
  route_through(proxy);

  auto task = start("send-tracked", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  finish(task);
  const auto done = task_of("send-tracked");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, state::TransferTaskStatus::completed) << done->error_code.value_or("");
  ASSERT_EQ(proxy.forwarded().size(), 2u);
  const auto verified = announced_verified_bytes();
  ASSERT_TRUE(verified);
  EXPECT_GT(*verified, 0u);

  // The sending session's one tracker took the map once.
  const auto sending = book_->of(false);
  ASSERT_EQ(sending.size(), 1u);
  {
    std::lock_guard guard(sending[0]->mutex);
    EXPECT_EQ(sending[0]->restored, std::vector<std::uint64_t>{*verified});
  }
  expect_resumed_trail(*sending[0], *verified, total);

  // The receiver: the first session's tracker ends with its session and
  // publishes nothing final; the resumed session's starts at the checkpoints.
  ASSERT_TRUE(eventually([&] {
    const auto receiving = book_->of(true);
    if (receiving.size() != 2) return false;
    std::lock_guard guard(receiving[1]->mutex);
    return receiving[1]->completion.has_value();
  }, 30s));
  const auto receiving = book_->of(true);
  {
    std::lock_guard guard(receiving[0]->mutex);
    EXPECT_EQ(receiving[0]->finals, 0);
  }
  {
    std::lock_guard guard(receiving[1]->mutex);
    EXPECT_EQ(receiving[1]->created_with, *verified);
    EXPECT_EQ(receiving[1]->files.size(), 3u);
  }
  expect_resumed_trail(*receiving[1], *verified, total);
}

class ResumeDetailsAtStartUp : public ResumeDetails {
 protected:
  void SetUp() override {
    manual_time_ = true;
    ResumeDetails::SetUp();
  }
};

TEST_F(ResumeDetailsAtStartUp, RecoveredSendSetsThePeerAndTakesTheMap) {
  const fs::path tree = dir_ / "outbox" / "recovered";
  write_bytes(tree / "a.bin", 12 * kResumeMiB, 24);
  write_bytes(tree / "sub" / "b.bin", 3000, 25);
  const std::uint64_t total = 12 * kResumeMiB + 3000;
  CuttingRelay proxy("127.0.0.1", server_->port(), 6 * kResumeMiB);
  route_through(proxy);
  auto task = start("send-recovered", folder_command(tree, target()));
  ASSERT_TRUE(accept_next());
  ASSERT_TRUE(eventually([&] {
    const auto current = task_of("send-recovered");
    return current && current->status == state::TransferTaskStatus::retrying;
  }, 30s));
  task.abort();
  (void)task.wait(30s);

  state::RecoveredTransfer restored;
  ASSERT_TRUE(context_->database->with([&](storage::Connection& connection) {
    auto transfers = storage::list_transfers(connection, 10);
    if (!transfers || transfers->size() != 1) return false;
    restored.transfer = transfers->front();
    auto files = storage::list_transfer_files(connection, restored.transfer.transfer_id);
    if (!files) return false;
    restored.files = std::move(*files);
    return true;
  }));
  connections::install_connection_services(services());
  const std::size_t before = book_->of(false).size();
  auto resuming = client_runtime_->handle().spawn(runtime::run_startup_resume(context_, restored, target()),
                                                  "startup_resume");
  // The sender's clock moves on until the resume has ended: an attempt the
  // receiver turns away (its first session not yet over) waits a pause.
  ASSERT_TRUE(eventually([&] {
    client_timers_->advance(50ms);
    return resuming.wait(20ms).has_value();
  }, 60s)) << proxy.forwarded().size() << " connections";
  EXPECT_EQ(sender_sql("SELECT state FROM transfers"), "completed\n");
  const auto verified = announced_verified_bytes();
  ASSERT_TRUE(verified);

  // Start-up made a tracker of its own, from nothing and unmeasured; the
  // resume named its peer and brought it to the map's bytes, then the total.
  const auto sending = book_->of(false);
  ASSERT_EQ(sending.size(), before + 1);
  const auto& recovered = sending.back();
  {
    std::lock_guard guard(recovered->mutex);
    EXPECT_TRUE(recovered->unmeasured);
    EXPECT_EQ(recovered->created_with, 0u);
    EXPECT_EQ(recovered->restored, std::vector<std::uint64_t>{*verified});
  }
  // The recovered task was never listed here: nothing takes the hook.
  expect_resumed_trail(*recovered, *verified, total, false);
}

}  // namespace
}  // namespace tarnuvo::send::testing
