#pragma once
// Transfer details: the per-transfer tracker that a running send, receive or
// recovered transfer keeps, and the process-wide registry that stores the
// latest snapshot of each transfer and streams it to its watchers.
//
// A tracker belongs to the task that runs its transfer and takes no lock. The
// registry is shared by every thread behind one mutex; its watcher total is
// readable without it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::commands {

using transport::FileId;
using DetailTime = Clock::SteadyTime;
using DetailSink = std::shared_ptr<state::SnapshotSink>;

inline constexpr std::size_t kMaxDetailEntries = 64;
inline constexpr std::size_t kMaxWatchersPerTransfer = 16;
inline constexpr std::size_t kMaxDetailIdBytes = 128;

// ---------------------------------------------------------------- registry

// Where the registry reads a transfer's peak rate and finished state; the
// engine state's by default.
struct DetailStateQueries {
  std::function<std::uint64_t(std::string_view)> peak_rate;
  std::function<bool(std::string_view)> is_finished;
};
DetailStateQueries engine_state_queries();

class TransferDetailsRegistry final : public transport::DetailWatcherCount {
 public:
  explicit TransferDetailsRegistry(DetailStateQueries queries = engine_state_queries());

  // Posts the first snapshot (stored or default) to `sink`, then registers
  // it unless the transfer is finished, the post was refused or there is no
  // room; a sink that is not registered is released.
  void watch_transfer_details_stream(std::string transfer_id, DetailSink sink);
  // Final publication: stores `snapshot` when given, posts the last snapshot
  // to every watcher of the transfer and releases them.
  void publish_transfer_details(std::string_view transfer_id,
                                std::optional<state::TransferDetailSnapshot> snapshot);
  // Drops the transfer's entry and releases its watchers without a post.
  void remove_transfer_details(std::string_view transfer_id);
  // Stores a live snapshot and posts it to the watchers; dropped when the
  // registry is full of watched entries.
  void store_live_details(std::string_view transfer_id, const state::TransferDetailSnapshot& snapshot);

  std::size_t total_detail_watchers() const override;
  std::uint64_t peak_rate(std::string_view transfer_id) const;

  // For tests and diagnostics.
  std::size_t entry_count() const;
  std::optional<state::TransferDetailSnapshot> stored_snapshot(std::string_view transfer_id) const;
  std::size_t watcher_count(std::string_view transfer_id) const;

 private:
  struct Entry {
    std::vector<DetailSink> watchers;
    std::optional<state::TransferDetailSnapshot> snapshot;
    std::uint64_t sequence = 0;
  };
  void evict_for(const std::string& transfer_id);  // mutex held
  void recount();                                   // mutex held
  std::uint64_t next_sequence();

  DetailStateQueries queries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::size_t> watcher_total_{0};
};

// The process's registry.
TransferDetailsRegistry& transfer_details_registry();

// Posts `snapshot` to each watcher in order; a watcher whose post is refused
// is removed from `watchers` and released.
void post_to_detail_watchers(std::vector<DetailSink>& watchers, const state::TransferDetailSnapshot& snapshot);

// The bridge's watch function: an id of 0 or more than 128 bytes, or with a
// NUL byte, ends the stream at once; any other id is watched.
void watch_transfer_details(std::string transfer_id, DetailSink sink,
                            TransferDetailsRegistry& registry = transfer_details_registry());

// ----------------------------------------------------------------- tracker

struct DetailHeader {
  std::string peer_platform;
  std::optional<std::string> peer_code;
  std::optional<std::string> peer_address;
};

struct DetailEntry {
  std::string path;  // "/"-separated
  std::uint64_t size = 0;
  std::uint64_t done = 0;
  std::optional<FileId> file_id;
  bool is_directory = false;
  bool finished = false;
  bool unmeasured = false;
};

struct DetailManifestFile {
  std::string relative_path;
  std::uint64_t size = 0;
  bool is_directory = false;
  std::optional<FileId> file_id;
};

struct DetailRestore {
  FileId file_id{};
  std::uint64_t done = 0;
  bool finished = false;
};

struct DetailFileProgress {
  std::string name;
  std::size_t item = 0;
  std::uint64_t size = 0;
  std::uint64_t transferred = 0;
  bool finished = false;
};

struct DetailItemProgress {
  std::optional<double> live_rate;
  std::optional<std::size_t> active_child;
  std::string name;
  std::vector<std::size_t> files;
  // Of `files`, those not finished: a folder of many files learns it is
  // done without walking them all at every file.
  std::size_t unfinished_files = 0;
  std::optional<DetailTime> start_time;
  std::optional<DetailTime> rate_sample_time;
  std::uint64_t rate_sample_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t completed_file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t average_rate = 0;
  std::uint64_t duration_ms = 0;
  bool is_directory = false;
  bool unmeasured = false;
  state::TransferDetailItemStatus status = state::TransferDetailItemStatus::waiting;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept;
};

class TransferDetailTracker final : public transport::DetailProgressTracker {
 public:
  TransferDetailTracker(std::string transfer_id, DetailHeader header, const std::vector<DetailEntry>& entries,
                        TransferDetailsRegistry& registry = transfer_details_registry());

  const std::string& transfer_id() const { return transfer_id_; }
  const DetailHeader& header() const { return header_; }
  const std::vector<DetailItemProgress>& items() const { return items_; }
  const std::vector<DetailFileProgress>& files() const { return files_; }
  std::uint64_t total_file_count() const { return total_file_count_; }

  void set_transfer_details_header(DetailHeader header);
  void add_detail_file_progress(const FileId& file_id, std::uint64_t bytes, Time now) override;
  void complete_detail_file(const FileId& file_id, bool skip, Time now);
  void skip_detail_files(const std::vector<FileId>& file_ids, Time now);
  void complete_all_detail_items(Time now);
  void restore_detail_progress(const std::vector<DetailRestore>& restored);
  void rename_detail_file(const FileId& file_id, std::string_view new_path);
  // Kinds as the send loop reports them: bytes sent are file progress, bytes
  // committed only give a chance to publish, a finished file is completed
  // (never as a skip), and a reset clears the unfinished items' timing. A
  // tick is a chance to publish too; once no byte has moved for the stall
  // bound, the moving items' live rates lapse (they read 0, as the task's
  // live rate does) until bytes move again.
  void apply_detail_progress_event(const transport::SendProgressEvent& event, Time now) override;
  state::TransferDetailSnapshot estimate_transfer_speed(Time now, std::uint64_t peak_rate);
  void update_transfer_details_progress(Time now) override;
  std::optional<Time> last_detail_publication() const override { return last_publication_; }
  TransferDetailsRegistry& registry() const { return *registry_; }

 private:
  void finish_item(DetailItemProgress& item, Time now);
  void publish_if_due(Time now);
  void lapse_if_stalled(Time now);

  std::string transfer_id_;
  DetailHeader header_;
  std::vector<DetailItemProgress> items_;
  std::vector<DetailFileProgress> files_;
  std::unordered_map<FileId, std::size_t, FileIdHash> file_index_;
  std::uint64_t total_file_count_ = 0;
  std::optional<Time> last_publication_;
  // When a file last gained bytes or finished.
  std::optional<Time> last_moved_;
  TransferDetailsRegistry* registry_;
};

std::unique_ptr<TransferDetailTracker> build_transfer_detail_items(
    std::string transfer_id, DetailHeader header, const std::vector<DetailEntry>& entries,
    TransferDetailsRegistry& registry = transfer_details_registry());

std::unique_ptr<TransferDetailTracker> transfer_details_from_files(
    std::string transfer_id, DetailHeader header, const std::vector<DetailManifestFile>& files, bool unmeasured,
    TransferDetailsRegistry& registry = transfer_details_registry());

// The end of a successful transfer: completes every item and returns the hook
// for `state::mark_transfer_task_completed`. The hook stores the final
// snapshot, its peak raised to the one the engine state kept, and ends the
// watchers; when the task ended otherwise (cancelled meanwhile) the watchers
// end without a new snapshot.
state::CompletionHook final_detail_publication(TransferDetailTracker& tracker, DetailTime now);

// A rate in bytes per second as a whole number: truncated, 0 for negative or
// not-a-number rates, held at the largest value above it.
std::uint64_t detail_rate_to_integer(double rate);

}  // namespace tarnuvo::commands
