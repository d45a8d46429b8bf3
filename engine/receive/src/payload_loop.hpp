#pragma once
// The receiving payload's loop and what its parts share: the chunks and
// writes it tracks, the groups of committed files and their durable step.
// Reading and writing chunks (payload_writes.cpp), checkpoints
// (payload_checkpoints.cpp), grouping and answering commits
// (payload_groups.cpp), the durable step (group_durability.cpp), the loop
// itself (payload.cpp) and publication (publication.cpp) each have a file.
#include "tarnuvo/receive/payload.hpp"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <set>
#include <vector>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/progress_publisher.hpp"
#include "tarnuvo/state/receive_events.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/state/transfer_wait.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::receive::detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Nanos = std::chrono::nanoseconds;

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t whole_ms(Nanos d) { return static_cast<std::uint64_t>(std::max<Nanos>(d, 0ns).count() / 1'000'000); }

inline FileId to_file_id(const protocol::Bytes& bytes) {
  FileId id{};
  std::copy_n(bytes.begin(), 16, id.begin());
  return id;
}

inline Digest32 to_digest(const protocol::Bytes& bytes) {
  Digest32 d{};
  std::copy_n(bytes.begin(), 32, d.begin());
  return d;
}

struct PendingChunk {
  FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool newly_written = false;
  // The last chunk of a small file: the file's commit comes right behind it
  // and makes it durable, so it calls for no checkpoint of its own.
  bool rides_with_commit = false;
  // A chunk of a file larger than a checkpoint: checkpointed sooner, so that
  // its flush overlaps the next chunks.
  bool of_large_file = false;
  Clock::SteadyTime at{};
};

struct InflightWrite {
  async::Task<Result<ChunkWritten, ReceiveError>> task;
  // The file written; its part file comes from the job when it opened it.
  PlannedFile* file = nullptr;
  FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool rides_with_commit = false;
  bool of_large_file = false;
};

// A committed file whose result waits for the durable step of its group:
// its data, its final name and its stored record become durable together
// with those of the other files of the group.
struct GroupedFile {
  protocol::Bytes file_id;
  FileId id{};
  PlannedFile* file = nullptr;
  Digest32 final_digest{};
  bool skipped = false;
  // Its chunks not acknowledged yet: stored with its record, acknowledged
  // just before its result.
  std::vector<PendingChunk> own_chunks;
  // Its writes still under way when its commit came, in order; joined into
  // `own_chunks` when its group starts becoming durable.
  std::vector<InflightWrite> writes;
  // The generation its own chunks are stored and acknowledged with: ahead
  // of every chunk index of them, as a checkpoint's is.
  std::uint64_t own_generation() const {
    std::uint64_t generation = 0;
    for (const auto& chunk : own_chunks) generation = std::max(generation, chunk.offset / files::kChunkSize + 1);
    return generation;
  }
};

struct InflightCheckpoint {
  async::Task<Result<CheckpointDone, ReceiveError>> task;
  std::vector<PendingChunk> chunks;
  Clock::SteadyTime started{};
  // How far its flush and store came; the next checkpoint follows it.
  std::shared_ptr<CheckpointProgress> progress;
};

// What the durable step of a group needs of each member; copied, since the
// step runs beside the loop on a strand of its own.
struct GroupMember {
  FileId id{};
  std::uint64_t size = 0;
  files::SharedPartFile writer;
  Digest32 final_digest{};
  bool skipped = false;
  fs::path destination_root;
  std::string relative_path;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> verified_ranges;  // [start, end)
  std::uint64_t checkpoint_generation = 0;
};

struct GroupStep {
  async::RuntimeHandle runtime;
  std::vector<GroupMember> members;
  TransferId transfer_id{};
  bool text_or_clipboard = false;
  fs::path support_directory;
  std::shared_ptr<storage::SharedConnection> database;
  files::FileSystem* file_system = nullptr;
  std::shared_ptr<const Clock> clock;
};

struct GroupDone {
  // Per member, in order: the relative path it got when it was committed
  // under another name.
  std::vector<std::optional<std::string>> renamed;
  Nanos commit{0};
  Nanos publish{0};
  Nanos data_flush{0};
};

// A group whose durable step runs while the loop reads on; its answers go
// out once the step is done.
struct InflightGroup {
  async::Task<Result<GroupDone, ReceiveError>> task;
  std::vector<GroupedFile> members;
};

// The durable step of a group: every file hashed again (a few MiB per job,
// side by side on the blocking pool), the write-back of all of them started
// before each one's data is waited for, each moved onto its name; the
// folders they stand in flushed once each; then their records in one
// transaction. Every job is joined before a failure returns; nothing is
// stored unless every file and folder is durable.
asio::awaitable<Result<GroupDone, ReceiveError>> make_group_durable(GroupStep step);

class PayloadLoop {
 public:
  PayloadLoop(PayloadContext context, PlanMap plan)
      : c_(std::move(context)), plan_(std::move(plan)) {
    auto timers = c_.runtime.timers();
    clock_ = std::shared_ptr<const Clock>(timers, &timers->clock());
    publisher_ = c_.publisher ? c_.publisher : &state::engine_progress_publisher();
    if (c_.engine) open_files_ = state::open_files_of(*c_.engine);
  }

  ReceiveTiming timing;
  // Checkpoints under way, oldest first: their stores and acknowledgements
  // go in that order.
  std::deque<InflightCheckpoint> checkpoints;
  const Clock& clock() const { return *clock_; }

  asio::awaitable<Result<void, ReceiveError>> run();

  // The driver's last step: jobs still running are waited for, results dropped.
  asio::awaitable<void> drain() {
    for (auto& grouped : group_) {
      for (auto& inflight : grouped.writes) writes_.push_back(std::move(inflight));
      grouped.writes.clear();
    }
    while (!writes_.empty()) {
      auto task = std::move(writes_.front().task);
      writes_.pop_front();
      (void)co_await task.join();
    }
    while (!checkpoints.empty()) {
      auto task = std::move(checkpoints.front().task);
      checkpoints.pop_front();
      (void)co_await task.join();
    }
    while (!group_flights_.empty()) {
      auto task = std::move(group_flights_.front().task);
      group_flights_.pop_front();
      (void)co_await task.join();
    }
  }

 private:
  asio::awaitable<Result<void, ReceiveError>> control_wait() {
    if (!c_.engine) co_return Result<void, ReceiveError>{};
    auto r_pending = state::wait_until_transfer_runnable(c_.engine, c_.transfer_id_text);
    auto r = co_await std::move(r_pending);
    if (!r) co_return fail(ReceiveError::of(ReceiveErrorKind::transfer_cancelled));
    co_return Result<void, ReceiveError>{};
  }

  asio::awaitable<Result<void, ReceiveError>> send(protocol::Payload payload) {
    const auto type = protocol::payload_type(payload);
    auto envelope = connections::build_envelope(*c_.sequence, std::move(payload), type);
    auto sent_pending = connections::send_envelope(*c_.connection, *c_.session_state, std::move(envelope));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(ReceiveError::session(sent.error()));
    co_return Result<void, ReceiveError>{};
  }

  // Several messages with one write.
  asio::awaitable<Result<void, ReceiveError>> send_all(std::vector<protocol::Payload> payloads) {
    std::vector<protocol::Envelope> envelopes;
    envelopes.reserve(payloads.size());
    for (auto& payload : payloads) {
      const auto type = protocol::payload_type(payload);
      envelopes.push_back(connections::build_envelope(*c_.sequence, std::move(payload), type));
    }
    auto sent_pending = connections::send_envelopes(*c_.connection, *c_.session_state, std::move(envelopes));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(ReceiveError::session(sent.error()));
    co_return Result<void, ReceiveError>{};
  }

  void publish_progress(bool force) {
    const auto now = clock_->steady_now();
    if (force || !progress_.last_publication || now - *progress_.last_publication >= 125ms ||
        verified_ == c_.total_bytes) {
      publisher_->update_transfer_progress(c_.transfer_id_text, verified_, progress_.received);
      progress_.last_publication = now;
    }
  }

  asio::awaitable<Result<void, ReceiveError>> ensure_part_writer(PlannedFile* file);
  // The open-file budget's share for one more part file. When the budget is
  // spent, this reception's writes are joined and its committed files made
  // durable first (their part files close), then the budget is asked again;
  // still spent, the part file is opened beyond it, so that every reception
  // goes on with the few files it receives at once.
  asio::awaitable<Result<OpenFileClaim, ReceiveError>> claim_part_file();
  // Starts the durable step of the open group beside the reading; the group
  // before it is answered first.
  asio::awaitable<Result<void, ReceiveError>> start_group();
  // Waits for the group in flight and sends its answers.
  asio::awaitable<Result<void, ReceiveError>> answer_group();
  asio::awaitable<Result<void, ReceiveError>> answer_group(Result<GroupDone, ReceiveError> done);
  asio::awaitable<Result<void, ReceiveError>> before_waiting();
  // Chunks received and not acknowledged, wherever they wait, and their bytes.
  std::pair<std::size_t, std::uint64_t> unacknowledged() const {
    std::pair<std::size_t, std::uint64_t> n{0, 0};
    auto add = [&](const PendingChunk& chunk) {
      ++n.first;
      n.second += chunk.length;
    };
    for (const auto& chunk : pending_) add(chunk);
    for (const auto& inflight : checkpoints) {
      for (const auto& chunk : inflight.chunks) add(chunk);
    }
    for (const auto& grouped : group_) {
      for (const auto& chunk : grouped.own_chunks) add(chunk);
    }
    for (const auto& flight : group_flights_) {
      for (const auto& grouped : flight.members) {
        for (const auto& chunk : grouped.own_chunks) add(chunk);
      }
    }
    for_each_write([&](const InflightWrite& inflight) {
      ++n.first;
      n.second += inflight.length;
    });
    return n;
  }
  // Every write under way: the loop's, then those of committed files.
  template <class F>
  void for_each_write(F&& f) const {
    for (const auto& inflight : writes_) f(inflight);
    for (const auto& grouped : group_) {
      for (const auto& inflight : grouped.writes) f(inflight);
    }
  }
  // True when the sender may be waiting for acknowledgements: its window is
  // full, or nothing more is coming and it may keep the smaller window.
  bool window_full(bool idle) const {
    const auto [chunks, bytes] = unacknowledged();
    return chunks >= kMaxAckWindowChunks || bytes >= kAckWindowBytes || (idle && chunks >= kAckWindowChunks);
  }
  asio::awaitable<Result<void, ReceiveError>> on_chunk(protocol::ChunkHeader header);
  asio::awaitable<Result<void, ReceiveError>> on_commit(protocol::FileCommit commit);
  // Joins one write: its chunk waits for its acknowledgement from then on.
  asio::awaitable<Result<PendingChunk, ReceiveError>> join_write(InflightWrite inflight);
  using JoinedWrite = Result<Result<ChunkWritten, ReceiveError>, async::RuntimeError>;
  // A joined write's chunk; its part file adopted when the write created it.
  Result<PendingChunk, ReceiveError> written_chunk(InflightWrite& inflight, JoinedWrite joined);
  // A file of the open group whose write is still under way, if any.
  GroupedFile* group_member_writing();
  // Input, or the end of the open group's oldest write under way, whichever
  // comes first: true when input came.
  asio::awaitable<Result<bool, ReceiveError>> input_or_group_write(GroupedFile& writing);
  asio::awaitable<Result<void, ReceiveError>> await_oldest_write();
  // Joins a committed file's oldest write into its chunks.
  asio::awaitable<Result<void, ReceiveError>> join_group_write(GroupedFile& grouped);
  asio::awaitable<Result<void, ReceiveError>> await_writes();
  // Makes room for one more write of `length` bytes.
  asio::awaitable<Result<void, ReceiveError>> bound_writes(std::uint64_t length);
  void adopt_part_file(PlannedFile* file, files::SharedPartFile opened);
  Result<void, ReceiveError> start_checkpoint();
  // Starts a checkpoint of the pending chunks, once the oldest checkpoint is
  // answered when as many as may be are under way.
  asio::awaitable<Result<void, ReceiveError>> checkpoint_pending();
  // Waits for the oldest checkpoint and sends its acknowledgements.
  asio::awaitable<Result<void, ReceiveError>> send_chunk_ack();
  // The oldest checkpoint, taken out, answered with its job's result.
  using JoinedCheckpoint = Result<Result<CheckpointDone, ReceiveError>, async::RuntimeError>;
  asio::awaitable<Result<void, ReceiveError>> answer_checkpoint(InflightCheckpoint inflight, JoinedCheckpoint joined,
                                                                Nanos waited);
  // Answers the checkpoints already done, oldest first, up to the first under way.
  asio::awaitable<Result<void, ReceiveError>> answer_finished_checkpoints();
  // Answers every checkpoint under way, oldest first.
  asio::awaitable<Result<void, ReceiveError>> answer_all_checkpoints();

  PayloadContext c_;
  PlanMap plan_;
  std::shared_ptr<const Clock> clock_;
  transport::TransferProgressPublisher* publisher_ = nullptr;
  std::set<FileId> completed_;
  std::uint64_t verified_ = 0;
  transport::ReceiveProgressContext progress_;
  std::vector<PendingChunk> pending_;
  std::vector<GroupedFile> group_;
  // Groups becoming durable, oldest first; answered in that order.
  std::deque<InflightGroup> group_flights_;
  std::deque<InflightWrite> writes_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> spare_;
  std::shared_ptr<OpenFileBudget> open_files_;  // null: no bound
};

}  // namespace tarnuvo::receive::detail
