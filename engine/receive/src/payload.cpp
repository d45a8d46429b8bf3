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

namespace tarnuvo::receive {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Nanos = std::chrono::nanoseconds;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t whole_ms(Nanos d) { return static_cast<std::uint64_t>(std::max<Nanos>(d, 0ns).count() / 1'000'000); }

FileId to_file_id(const protocol::Bytes& bytes) {
  FileId id{};
  std::copy_n(bytes.begin(), 16, id.begin());
  return id;
}

Digest32 to_digest(const protocol::Bytes& bytes) {
  Digest32 d{};
  std::copy_n(bytes.begin(), 32, d.begin());
  return d;
}

// The one publication permit of the process.
const std::shared_ptr<async::Semaphore>& publication_permit() {
  static const auto permit = async::Semaphore::create(1);
  return permit;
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
  // The files' data and folders flushed with one flush of their file system
  // each, rather than file by file and folder by folder.
  bool flush_file_systems = false;
};

struct GroupDone {
  // Per member, in order: the relative path it got when it was committed
  // under another name.
  std::vector<std::optional<std::string>> renamed;
  Nanos commit{0};
  Nanos publish{0};
  Nanos longest_file_system_flush{0};
  Nanos file_system_flush{0};
};

// A group whose durable step runs while the loop reads on; its answers go
// out once the step is done.
struct InflightGroup {
  async::Task<Result<GroupDone, ReceiveError>> task;
  std::vector<GroupedFile> members;
};

// The files of a group checked in one job, up to about this many bytes.
constexpr std::uint64_t kGroupCheckBatchBytes = 4ull * 1024 * 1024;

// The durable step of a group: every file's data flushed, hashed again and
// moved onto its name, side by side on the blocking pool; the folders they
// stand in flushed once each; then their records in one transaction. With
// `flush_file_systems`, the data of all of them is flushed at once before
// the moves, and their folders at once after. Every job is joined before a
// failure returns; nothing is stored unless every file and folder is durable.
asio::awaitable<Result<GroupDone, ReceiveError>> make_group_durable(GroupStep step) {
  GroupDone done;
  done.renamed.resize(step.members.size());
  const Clock& clock = *step.clock;
  const auto commit_start = clock.steady_now();
  std::vector<std::optional<GroupCommit>> commits(step.members.size());
  std::optional<ReceiveError> failure;
  auto take = [&](std::size_t i, Result<GroupCommit, ReceiveError> r) {
    if (!r) {
      if (!failure) failure = std::move(r.error());
    } else {
      commits[i] = std::move(*r);
    }
  };
  if (step.flush_file_systems) {
    // The files checked in batches of a few MiB side by side; then, in one
    // job, their data flushed together, the moves, and their folders
    // flushed together.
    using Checked = std::vector<Result<CheckedGroupFile, ReceiveError>>;
    std::vector<async::Task<Checked>> batches;
    std::vector<std::size_t> batch_start;
    std::vector<GroupCheck> batch;
    std::vector<std::size_t> members_checked;
    std::uint64_t batch_bytes = 0;
    auto close_batch = [&] {
      if (batch.empty()) return;
      auto job = check_files_in_group_job(step.runtime, std::move(batch));
      batches.push_back(step.runtime.spawn(std::move(job), "check_files_in_group_job"));
      batch.clear();
      batch_bytes = 0;
    };
    for (std::size_t i = 0; i < step.members.size(); ++i) {
      if (step.members[i].skipped) continue;
      if (batch.empty()) batch_start.push_back(members_checked.size());
      batch.push_back(GroupCheck{step.members[i].writer, step.members[i].final_digest});
      members_checked.push_back(i);
      batch_bytes += step.members[i].size;
      if (batch_bytes >= kGroupCheckBatchBytes) close_batch();
    }
    close_batch();
    std::vector<CheckedGroupFile> checked;
    std::vector<std::size_t> checked_index;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      auto joined = co_await batches[b].join();
      const std::size_t first = batch_start[b];
      const std::size_t end = b + 1 < batch_start.size() ? batch_start[b + 1] : members_checked.size();
      for (std::size_t k = first; k < end; ++k) {
        if (!joined) {
          if (!failure) failure = ReceiveError::blocking(joined.error());
        } else if (auto& one = (*joined)[k - first]; !one) {
          if (!failure) failure = std::move(one.error());
        } else {
          checked.push_back(std::move(*one));
          checked_index.push_back(members_checked[k]);
        }
      }
    }
    auto settling = settle_checked_group_job(step.runtime, std::move(checked), step.clock);
    SettledGroup settled = co_await std::move(settling);
    done.longest_file_system_flush = settled.longest_flush;
    done.file_system_flush = settled.total_flush;
    for (std::size_t k = 0; k < settled.commits.size(); ++k) take(checked_index[k], std::move(settled.commits[k]));
  } else {
    std::vector<std::optional<async::Task<Result<GroupCommit, ReceiveError>>>> tasks(step.members.size());
    for (std::size_t i = 0; i < step.members.size(); ++i) {
      if (step.members[i].skipped) continue;
      auto job = commit_file_in_group_job(step.runtime, step.members[i].writer, step.members[i].final_digest);
      tasks[i] = step.runtime.spawn(std::move(job), "commit_file_in_group_job");
    }
    for (std::size_t i = 0; i < step.members.size(); ++i) {
      if (!tasks[i]) continue;
      auto joined = co_await tasks[i]->join();
      if (!joined) {
        if (!failure) failure = ReceiveError::blocking(joined.error());
      } else {
        take(i, std::move(*joined));
      }
    }
  }
  // The folders of the files that stand under their names are flushed also
  // when another file of the group failed.
  std::vector<GroupCommit*> committed;
  for (auto& commit : commits) {
    if (commit) committed.push_back(&*commit);
  }
  auto flushing = flush_group_folders_job(step.runtime, std::move(committed), step.file_system);
  auto flushed = co_await std::move(flushing);
  if (failure) co_return fail(std::move(*failure));
  if (!flushed) co_return fail(flushed.error());
  done.commit = clock.steady_now() - commit_start;

  const auto publish_start = clock.steady_now();
  std::vector<PublishRecord> records;
  for (std::size_t i = 0; i < step.members.size(); ++i) {
    GroupMember& member = step.members[i];
    if (member.skipped) continue;
    std::optional<std::string> new_relative;
    if (commits[i]->moved_to) {
      new_relative = relative_path_after_commit(member.relative_path, *commits[i]->moved_to);
      if (new_relative) {
        state::log_engine_event_throttled("RECV commit_renamed", "RECV commit_renamed reason=occupied_by_other_owner");
        member.relative_path = *new_relative;
      }
    }
    const fs::path final_path = member.destination_root / fs::path(member.relative_path);
    bool remove = false;
    if (!step.text_or_clipboard) {
      auto publishing = publish_received_file(step.runtime, step.support_directory, final_path);
      remove = co_await std::move(publishing);
    }
    PublishRecord record{final_path, new_relative, step.transfer_id, member.id, member.final_digest, remove,
                         step.text_or_clipboard};
    record.verified_ranges = std::move(member.verified_ranges);
    record.checkpoint_generation = member.checkpoint_generation;
    record.checkpoint_ms = checkpoint_time_ms(clock.wall_now());
    records.push_back(std::move(record));
    done.renamed[i] = std::move(new_relative);
  }
  if (!records.empty()) {
    auto recorded_pending = publish_records_job(step.runtime, std::move(records), step.database);
    auto recorded = co_await std::move(recorded_pending);
    if (!recorded) co_return fail(recorded.error());
  }
  done.publish = clock.steady_now() - publish_start;
  co_return done;
}

class PayloadLoop {
 public:
  PayloadLoop(PayloadContext context, PlanMap plan)
      : c_(std::move(context)), plan_(std::move(plan)) {
    auto timers = c_.runtime.timers();
    clock_ = std::shared_ptr<const Clock>(timers, &timers->clock());
    publisher_ = c_.publisher ? c_.publisher : &state::engine_progress_publisher();
  }

  ReceiveTiming timing;
  std::optional<InflightCheckpoint> checkpoint;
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
    if (checkpoint) {
      auto task = std::move(checkpoint->task);
      checkpoint.reset();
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
    if (checkpoint) {
      for (const auto& chunk : checkpoint->chunks) add(chunk);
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
  asio::awaitable<Result<void, ReceiveError>> await_oldest_write();
  // Joins a committed file's oldest write into its chunks.
  asio::awaitable<Result<void, ReceiveError>> join_group_write(GroupedFile& grouped);
  asio::awaitable<Result<void, ReceiveError>> await_writes();
  // Makes room for one more write of `length` bytes.
  asio::awaitable<Result<void, ReceiveError>> bound_writes(std::uint64_t length);
  void adopt_part_file(PlannedFile* file, files::SharedPartFile opened);
  Result<void, ReceiveError> start_checkpoint();
  asio::awaitable<Result<void, ReceiveError>> send_chunk_ack();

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
  bool flush_file_systems_ = files::file_system_flush_reports_failures();
  std::deque<InflightWrite> writes_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> spare_;
};

void PayloadLoop::adopt_part_file(PlannedFile* file, files::SharedPartFile opened) {
  const auto legacy = opened->with([](const files::PartFile& part) {
    return utf8::is_valid(part.part_name) && !part.part_name.starts_with(".");
  });
  if (legacy && *legacy) {
    state::log_engine_event_throttled("RECV part_legacy_resumed", "RECV part_legacy_resumed");
  }
  file->writer = std::move(opened);
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::ensure_part_writer(PlannedFile* file) {
  if (file->writer) co_return Result<void, ReceiveError>{};
  auto request = open_request_of(*file);
  const auto started = clock_->steady_now();
  auto opened_pending = open_part_file_job(c_.runtime, std::move(request), &state::file_system_of(*c_.engine));
  auto opened = co_await std::move(opened_pending);
  timing.open += clock_->steady_now() - started;
  if (!opened) co_return fail(opened.error());
  adopt_part_file(file, files::share_part_file(std::move(*opened)));
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<PendingChunk, ReceiveError>> PayloadLoop::join_write(InflightWrite inflight) {
  const auto started = clock_->steady_now();
  auto joined = co_await inflight.task.join();
  timing.write += clock_->steady_now() - started;
  if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
  if (!*joined) co_return fail(joined->error());
  auto done = std::move(**joined);
  if (done.opened) adopt_part_file(inflight.file, std::move(done.opened));
  // The larger buffer is kept for the next chunk read.
  if (done.buffer.capacity() > spare_.capacity()) spare_ = std::move(done.buffer);
  co_return PendingChunk{inflight.file_id,
                         inflight.offset,
                         inflight.length,
                         done.outcome == files::ChunkWrite::Written,
                         inflight.rides_with_commit,
                         inflight.of_large_file,
                         clock_->steady_now()};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::await_oldest_write() {
  InflightWrite inflight = std::move(writes_.front());
  writes_.pop_front();
  auto joining = join_write(std::move(inflight));
  auto chunk = co_await std::move(joining);
  if (!chunk) co_return fail(chunk.error());
  pending_.push_back(*chunk);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::join_group_write(GroupedFile& grouped) {
  InflightWrite inflight = std::move(grouped.writes.front());
  grouped.writes.erase(grouped.writes.begin());
  auto joining = join_write(std::move(inflight));
  auto chunk = co_await std::move(joining);
  if (!chunk) co_return fail(chunk.error());
  grouped.own_chunks.push_back(*chunk);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::await_writes() {
  while (!writes_.empty()) {
    if (auto r = co_await await_oldest_write(); !r) co_return fail(r.error());
  }
  if (read_buffer_.empty()) read_buffer_ = std::move(spare_);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::bound_writes(std::uint64_t length) {
  for (;;) {
    std::size_t count = 0;
    std::uint64_t bytes = length;
    for_each_write([&](const InflightWrite& inflight) {
      ++count;
      bytes += inflight.length;
    });
    if (count < kMaxWritesInFlight && bytes <= kMaxWriteBytesInFlight) break;
    if (!writes_.empty()) {
      if (auto r = co_await await_oldest_write(); !r) co_return fail(r.error());
    } else if (auto grouped = std::find_if(group_.begin(), group_.end(),
                                           [](const GroupedFile& g) { return !g.writes.empty(); });
               grouped != group_.end()) {
      // The rest are writes of committed files: the oldest is joined.
      if (auto r = co_await join_group_write(*grouped); !r) co_return fail(r.error());
    } else {
      break;
    }
  }
  co_return Result<void, ReceiveError>{};
}

Result<void, ReceiveError> PayloadLoop::start_checkpoint() {
  const auto started = clock_->steady_now();
  std::vector<files::CheckpointItem> items;
  for (const auto& chunk : pending_) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const files::CheckpointItem& i) { return i.file_id == chunk.file_id; });
    if (it == items.end()) {
      auto planned = plan_.find(chunk.file_id);
      if (planned == plan_.end() || !planned->second.writer)
        return fail(ReceiveError::of(ReceiveErrorKind::receiver_missing));
      files::CheckpointItem item;
      item.part = planned->second.writer;
      item.transfer_id = c_.transfer_id;
      item.file_id = chunk.file_id;
      items.push_back(std::move(item));
      it = items.end() - 1;
    }
    it->ranges.emplace_back(chunk.offset, chunk.offset + chunk.length);
    it->generation = std::max(it->generation, chunk.offset / files::kChunkSize + 1);
  }
  auto job = checkpoint_job(c_.runtime, std::move(items), c_.engine->database, clock_);
  checkpoint = InflightCheckpoint{c_.runtime.spawn(std::move(job), "checkpoint_job"), std::move(pending_),
                                  started};
  pending_.clear();
  timing.checkpoint += clock_->steady_now() - started;
  return {};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::send_chunk_ack() {
  auto inflight = std::move(*checkpoint);
  checkpoint.reset();
  const auto started = clock_->steady_now();
  auto joined = co_await inflight.task.join();
  const auto waited = clock_->steady_now() - started;
  if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
  if (!*joined) co_return fail(joined->error());
  const auto& done = **joined;
  std::uint64_t newly = 0;
  for (const auto& chunk : inflight.chunks) {
    auto generation = done.generations.find(chunk.file_id);
    if (generation == done.generations.end())
      co_return fail(ReceiveError::of(ReceiveErrorKind::checkpoint_missing));
    protocol::ChunkAck ack;
    ack.file_id.assign(chunk.file_id.begin(), chunk.file_id.end());
    ack.offset = chunk.offset;
    ack.length = chunk.length;
    ack.checkpoint_generation = generation->second;
    auto sent_pending = send(protocol::Payload(std::move(ack)));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(sent.error());
    if (chunk.newly_written) newly = add_saturating(newly, chunk.length);
  }
  timing.checkpoint += waited;
  timing.checkpoint_sync += done.sync_time;
  timing.checkpoint_max = std::max(timing.checkpoint_max, waited);
  if (timing.checkpoint_count < std::numeric_limits<std::uint32_t>::max()) ++timing.checkpoint_count;
  verified_ = add_saturating(verified_, newly);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::on_chunk(protocol::ChunkHeader header) {
  if (header.file_id.size() != 16) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_file_id));
  const FileId id = to_file_id(header.file_id);
  auto found = plan_.find(id);
  if (found == plan_.end()) co_return fail(ReceiveError::of(ReceiveErrorKind::unknown_file));
  PlannedFile* file = &found->second;
  if (file->complete) co_return fail(ReceiveError::of(ReceiveErrorKind::unexpected_chunk));

  if (c_.connection->closed()) co_return fail(ReceiveError::of(ReceiveErrorKind::transport_closed));
  if (header.length == 0 || header.length > kMaxDataFrame)
    co_return fail(ReceiveError::of(ReceiveErrorKind::data_length));
  progress_.file_id = id;
  const auto read_start = clock_->steady_now();
  auto read = co_await transport::read_data(*c_.connection, header.length, read_buffer_, progress_);
  timing.network += clock_->steady_now() - read_start;
  if (!read) co_return fail(ReceiveError::transport(read.error()));
  timing.payload_bytes = add_saturating(timing.payload_bytes, header.length);
  if (header.chunk_digest.size() != 32) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_digest));
  const Digest32 digest = to_digest(header.chunk_digest);

  if (file->skip) {
    const std::uint64_t end = header.offset + header.length;
    if (end < header.offset || header.offset != file->next_offset || end > file->size)
      co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_chunk_bounds));
    const std::span<const std::uint8_t> data(read_buffer_.data(), header.length);
    if (blake3(data) != digest) co_return fail(ReceiveError::of(ReceiveErrorKind::chunk_digest_mismatch));
    file->running_hash.update(data);
    file->next_offset = end;
    verified_ = add_saturating(verified_, header.length);
    protocol::ChunkAck ack;
    ack.file_id = header.file_id;
    ack.offset = header.offset;
    ack.length = header.length;
    ack.checkpoint_generation = header.offset / files::kChunkSize + 1;
    auto sent_pending = send(protocol::Payload(std::move(ack)));
    auto sent = co_await std::move(sent_pending);
    if (!sent) co_return fail(sent.error());
    co_return Result<void, ReceiveError>{};
  }

  // A committed file's part file is gone; nothing more is written to it.
  if (completed_.contains(id)) co_return fail(ReceiveError::of(ReceiveErrorKind::receiver_committed));
  if (header.offset + header.length < header.offset)
    co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_chunk_bounds));

  // A file's chunks are written in order, and its part file is opened once:
  // its write under way is joined first. Writes to other files go on.
  while (std::any_of(writes_.begin(), writes_.end(), [&](const InflightWrite& w) { return w.file_id == id; })) {
    if (auto r = co_await await_oldest_write(); !r) co_return fail(r.error());
  }
  if (auto r = co_await bound_writes(header.length); !r) co_return fail(r.error());
  std::vector<std::uint8_t> data = std::move(read_buffer_);
  read_buffer_ = std::move(spare_);
  spare_.clear();
  const bool rides = file->size <= kCheckpointBytes && header.offset + header.length == file->size;
  InflightWrite inflight{{}, file, id, header.offset, header.length, rides, file->size > kCheckpointBytes};
  if (file->writer) {
    auto job = write_chunk_job(c_.runtime, std::move(data), file->writer, header.offset, digest);
    inflight.task = c_.runtime.spawn(std::move(job), "write_chunk_job");
  } else {
    // Its first chunk: the part file is created by the same job.
    auto job = open_and_write_chunk_job(c_.runtime, open_request_of(*file), &state::file_system_of(*c_.engine),
                                        std::move(data), header.offset, digest);
    inflight.task = c_.runtime.spawn(std::move(job), "open_and_write_chunk_job");
  }
  writes_.push_back(std::move(inflight));

  // A checkpoint that is done is answered first.
  if (checkpoint && checkpoint->task.finished()) {
    if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
  }
  // The last chunks of small files wait for their commits; the others call
  // for a checkpoint by their number and bytes (a large file's sooner), and
  // any by its age. While one still flushes, reading goes on and the chunks
  // that arrive wait for the next one: the flush overlaps the reception, the
  // sender's window bounds what arrives meanwhile, and no chunk is answered
  // before the checkpoint that made it durable.
  if (!checkpoint) {
    const auto now = clock_->steady_now();
    std::size_t counted = 0;
    std::size_t counted_large = 0;
    std::uint64_t counted_bytes = 0;
    std::optional<Clock::SteadyTime> oldest;
    for (const auto& chunk : pending_) {
      if (!oldest || chunk.at < *oldest) oldest = chunk.at;
      if (chunk.rides_with_commit) continue;
      ++counted;
      if (chunk.of_large_file) ++counted_large;
      counted_bytes += chunk.length;
    }
    if (counted > kCheckpointChunks || counted_large > kLargeFileCheckpointChunks || counted_bytes > kCheckpointBytes ||
        (oldest && now - *oldest >= kCheckpointAge)) {
      if (auto r = start_checkpoint(); !r) co_return fail(r.error());
    }
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::on_commit(protocol::FileCommit commit) {
  const std::optional<FileId> named =
      commit.file_id.size() == 16 ? std::optional<FileId>(to_file_id(commit.file_id)) : std::nullopt;
  const auto planned = named ? plan_.find(*named) : plan_.end();
  const bool rides = planned != plan_.end() && !planned->second.skip && planned->second.size <= kCheckpointBytes &&
                     planned->second.size == commit.size && !completed_.contains(*named);
  // A small file's writes still under way go with it into its group; any
  // other commit waits for every write.
  if (!rides) {
    if (auto r = co_await await_writes(); !r) co_return fail(r.error());
  }
  if (checkpoint) {
    if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
  }
  // The file's chunks not acknowledged yet. A small file's are flushed by its
  // commit, stored in the same transaction as its outcome and acknowledged
  // just before its result. Otherwise (a larger file, or a commit that is
  // refused below) everything pending becomes durable and acknowledged by a
  // checkpoint first: the sender's wait for acknowledgements does not cover
  // a long final hash.
  std::vector<PendingChunk> own;
  if (rides) {
    std::erase_if(pending_, [&](const PendingChunk& chunk) {
      if (chunk.file_id != *named) return false;
      own.push_back(chunk);
      return true;
    });
  } else if (std::any_of(pending_.begin(), pending_.end(),
                         [&](const PendingChunk& chunk) { return !named || chunk.file_id == *named; })) {
    if (auto r = start_checkpoint(); !r) co_return fail(r.error());
    if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
  }

  if (!named) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_file_id));
  const FileId id = *named;
  if (planned == plan_.end()) co_return fail(ReceiveError::of(ReceiveErrorKind::unknown_file));
  PlannedFile* file = &planned->second;
  if (commit.size != file->size || completed_.contains(id))
    co_return fail(ReceiveError::of(ReceiveErrorKind::file_commit_mismatch));
  if (commit.final_digest.size() != 32) co_return fail(ReceiveError::of(ReceiveErrorKind::invalid_digest));
  const Digest32 final_digest = to_digest(commit.final_digest);
  completed_.insert(id);

  GroupedFile grouped{commit.file_id, id, file, final_digest, false, std::move(own), {}};
  if (rides) {
    for (auto it = writes_.begin(); it != writes_.end();) {
      if (it->file_id != id) {
        ++it;
        continue;
      }
      grouped.writes.push_back(std::move(*it));
      it = writes_.erase(it);
    }
  }
  if (file->skip) {
    const Digest32 got = file->running_hash.finalize();
    file->running_hash.reset();
    if (file->next_offset != file->size || (!file->digest_waived && got != final_digest))
      co_return fail(ReceiveError::of(ReceiveErrorKind::final_digest_mismatch));
    grouped.skipped = true;
  } else if (grouped.writes.empty()) {
    // No chunk came (an empty file), or every write is joined.
    if (auto opened = co_await ensure_part_writer(file); !opened) co_return fail(opened.error());
    if (!file->writer) co_return fail(ReceiveError::of(ReceiveErrorKind::receiver_missing));
  }
  group_.push_back(std::move(grouped));
  // A group ends at its bound, with a large file (its final hash is long)
  // or a text, and whenever no input waits (`before_waiting`).
  if (group_.size() >= kMaxGroupFiles || file->size > kCheckpointBytes || c_.text_or_clipboard) {
    if (auto r = co_await start_group(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::start_group() {
  if (group_flights_.size() >= kMaxGroupsInFlight) {
    if (auto r = co_await answer_group(); !r) co_return fail(r.error());
  }
  std::vector<GroupedFile> members = std::move(group_);
  group_.clear();
  if (members.empty()) co_return Result<void, ReceiveError>{};
  // The members' writes are joined; on a failure those left are handed to
  // the loop's own, which the driver's drain waits for.
  std::optional<ReceiveError> failure;
  for (GroupedFile& grouped : members) {
    while (!failure && !grouped.writes.empty()) {
      if (auto r = co_await join_group_write(grouped); !r) failure = std::move(r.error());
    }
    for (auto& inflight : grouped.writes) writes_.push_back(std::move(inflight));
    grouped.writes.clear();
    if (!failure && !grouped.skipped && !grouped.file->writer) failure = ReceiveError::of(ReceiveErrorKind::receiver_missing);
  }
  if (failure) co_return fail(std::move(*failure));
  GroupStep step{c_.runtime, {}, c_.transfer_id, c_.text_or_clipboard, c_.engine->support_directory,
                 c_.engine->database, &state::file_system_of(*c_.engine), clock_};
  const auto flushed = std::count_if(members.begin(), members.end(), [](const auto& m) { return !m.skipped; });
  step.flush_file_systems = flush_file_systems_ && flushed > 1;
  step.members.reserve(members.size());
  for (const GroupedFile& grouped : members) {
    GroupMember member;
    member.id = grouped.id;
    member.skipped = grouped.skipped;
    member.size = grouped.file->size;
    member.final_digest = grouped.final_digest;
    if (!grouped.skipped) {
      member.writer = grouped.file->writer;
      member.destination_root = grouped.file->destination_root;
      member.relative_path = grouped.file->relative_path;
      for (const auto& chunk : grouped.own_chunks) {
        member.verified_ranges.emplace_back(chunk.offset, chunk.offset + chunk.length);
      }
      member.checkpoint_generation = grouped.own_generation();
    }
    step.members.push_back(std::move(member));
  }
  auto job = make_group_durable(std::move(step));
  group_flights_.push_back(InflightGroup{c_.runtime.spawn(std::move(job), "make_group_durable"), std::move(members)});
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_group() {
  const auto started = clock_->steady_now();
  auto joined = co_await group_flights_.front().task.join();
  timing.group_wait += clock_->steady_now() - started;
  if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
  auto answering = answer_group(std::move(*joined));
  co_return co_await std::move(answering);
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::answer_group(Result<GroupDone, ReceiveError> done) {
  std::vector<GroupedFile> members = std::move(group_flights_.front().members);
  group_flights_.pop_front();
  if (!done) co_return fail(done.error());
  if (flush_file_systems_ && done->longest_file_system_flush > kSlowFileSystemFlush) {
    // Other writes to the same disk made it slow: file by file from here on.
    flush_file_systems_ = false;
    state::log_engine_event("RECV group_flush per_file reason=slow_file_system_flush ms=" +
                                  std::to_string(whole_ms(done->longest_file_system_flush)));
  }
  timing.commit += done->commit;
  timing.file_system_flush += done->file_system_flush;
  timing.publish += done->publish;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!done->renamed[i]) continue;
    members[i].file->relative_path = *done->renamed[i];
    if (c_.detail_tracker) c_.detail_tracker->rename_file(members[i].id, *done->renamed[i]);
  }

  // The answers, in commit order: a file's acknowledgements, then its
  // result; all of the group's with one write.
  std::vector<protocol::Payload> answers;
  for (const GroupedFile& member : members) {
    if (!member.own_chunks.empty()) {
      const std::uint64_t generation = member.own_generation();
      std::uint64_t newly = 0;
      for (const auto& chunk : member.own_chunks) {
        protocol::ChunkAck ack;
        ack.file_id.assign(chunk.file_id.begin(), chunk.file_id.end());
        ack.offset = chunk.offset;
        ack.length = chunk.length;
        ack.checkpoint_generation = generation;
        answers.emplace_back(std::move(ack));
        if (chunk.newly_written) newly = add_saturating(newly, chunk.length);
      }
      verified_ = add_saturating(verified_, newly);
    }
    if (c_.detail_tracker) c_.detail_tracker->complete_file(member.id, member.skipped, clock_->steady_now());
    protocol::FileResult result;
    result.file_id = member.file_id;
    result.status = member.skipped ? protocol::FileResultStatus::skipped : protocol::FileResultStatus::committed;
    answers.emplace_back(std::move(result));
  }
  auto sending = send_all(std::move(answers));
  if (auto sent = co_await std::move(sending); !sent) co_return fail(sent.error());
  state::set_transfer_status(c_.transfer_id_text, state::TransferTaskStatus::transferring, verified_);
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::before_waiting() {
  // Groups whose durable steps are done are answered first, in order.
  while (!group_flights_.empty() && group_flights_.front().task.finished()) {
    if (auto r = co_await answer_group(); !r) co_return fail(r.error());
  }
  // With nothing to read, the sender may be waiting for answers before it
  // sends more: the open group's durable step starts, and the loop waits
  // for it or for input, whichever comes first. Input that comes while a
  // group becomes durable is read beside it.
  bool idle = !transport::input_waiting(*c_.connection);
  while (idle && (!group_flights_.empty() || !group_.empty())) {
    // The open group starts when none is in flight, or beside those in
    // flight when the sender's window is full and nothing more can come.
    if (!group_.empty() && (group_flights_.empty() ||
                            (group_flights_.size() < kMaxGroupsInFlight && window_full(idle)))) {
      if (auto r = co_await start_group(); !r) co_return fail(r.error());
      continue;
    }
    auto input = transport::wait_for_input(*c_.connection);
    auto joining = group_flights_.front().task.join();
    const auto started = clock_->steady_now();
    auto selected = co_await async::select(std::move(input), std::move(joining));
    (selected.has<1>() ? timing.group_wait : timing.network) += clock_->steady_now() - started;
    if (selected.has<1>()) {
      auto& joined = selected.get<1>();
      if (!joined) co_return fail(ReceiveError::blocking(joined.error()));
      auto answering = answer_group(std::move(*joined));
      if (auto r = co_await std::move(answering); !r) co_return fail(r.error());
    }
    idle = !transport::input_waiting(*c_.connection);
    // Input came (or the connection ended or failed, which the next read
    // reports): it is read beside the group.
    if (selected.has<0>() && selected.get<0>()) break;
    // Closed, or quiet past its limit: the group is waited for.
    if (selected.has<0>() && !group_flights_.empty()) {
      if (auto r = co_await answer_group(); !r) co_return fail(r.error());
    }
  }
  // When the sender's window is full, the open group starts becoming
  // durable; pending chunks become durable by a checkpoint.
  if (group_flights_.size() < kMaxGroupsInFlight && !group_.empty() && window_full(idle)) {
    if (auto r = co_await start_group(); !r) co_return fail(r.error());
  }
  if (group_flights_.empty() && window_full(idle)) {
    // What is still being written is acknowledged with the rest.
    if (auto r = co_await await_writes(); !r) co_return fail(r.error());
    if (checkpoint) {
      if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
    } else if (!pending_.empty()) {
      if (auto r = start_checkpoint(); !r) co_return fail(r.error());
      if (auto r = co_await send_chunk_ack(); !r) co_return fail(r.error());
    }
  }
  co_return Result<void, ReceiveError>{};
}

asio::awaitable<Result<void, ReceiveError>> PayloadLoop::run() {
  for (const auto& [id, file] : plan_) {
    if (file.complete) completed_.insert(id);
  }
  std::uint64_t complete_bytes = 0;
  for (const auto& [id, file] : plan_) {
    if (file.complete) complete_bytes = add_saturating(complete_bytes, file.size);
  }
  verified_ = add_saturating(c_.base_bytes, complete_bytes);
  progress_.received = verified_;
  progress_.transfer_id = c_.transfer_id_text;
  progress_.committed = &verified_;
  progress_.detail_tracker = c_.detail_tracker;
  progress_.detail_watchers = c_.detail_tracker ? &c_.detail_tracker->detail_watchers() : nullptr;
  progress_.publisher = publisher_;
  progress_.clock = clock_;
  if (complete_bytes != 0) {
    publisher_->update_transfer_progress(c_.transfer_id_text, verified_, progress_.received);
  }
  read_buffer_.reserve(files::kChunkSize);

  while (completed_.size() < plan_.size()) {
    if (auto r = co_await control_wait(); !r) co_return fail(r.error());
    if (auto r = co_await before_waiting(); !r) co_return fail(r.error());
    const auto wait_start = clock_->steady_now();
    auto envelope = co_await connections::receive_envelope(*c_.connection, *c_.session_state);
    timing.network += clock_->steady_now() - wait_start;
    if (!envelope) co_return fail(ReceiveError::session(envelope.error()));
    if (auto r = co_await control_wait(); !r) co_return fail(r.error());

    auto& payload = envelope->payload;
    if (auto* header = std::get_if<protocol::ChunkHeader>(&payload)) {
      auto handled_pending = on_chunk(std::move(*header));
      auto handled = co_await std::move(handled_pending);
      if (!handled) co_return fail(handled.error());
      publish_progress(false);
    } else if (auto* commit = std::get_if<protocol::FileCommit>(&payload)) {
      auto handled_pending = on_commit(std::move(*commit));
      auto handled = co_await std::move(handled_pending);
      if (!handled) co_return fail(handled.error());
    } else if (std::holds_alternative<protocol::ErrorDetail>(payload)) {
      co_return fail(ReceiveError::peer(std::string(connections::peer_response_error(payload))));
    } else {
      co_return fail(ReceiveError::of(ReceiveErrorKind::unexpected_transfer_message));
    }
  }
  // The last group, and those still in flight before it.
  if (auto r = co_await start_group(); !r) co_return fail(r.error());
  while (!group_flights_.empty()) {
    if (auto r = co_await answer_group(); !r) co_return fail(r.error());
  }
  co_return Result<void, ReceiveError>{};
}

}  // namespace

std::string receive_timing_line(const ReceiveTiming& t, std::string_view transfer_id, Clock::SteadyTime now) {
  const Nanos wall = now - t.start;
  char rate[64] = "0";
  if (wall > 0ns) {
    const double seconds = static_cast<double>(wall.count()) / 1e9;
    std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(t.payload_bytes) / 1048576.0 / seconds);
  }
  std::string line = "RECV timing transfer_id=" + std::string(transfer_id);
  line += " payload_bytes=" + std::to_string(t.payload_bytes);
  line += " wall_ms=" + std::to_string(whole_ms(wall));
  line += " mib_s=" + std::string(rate);
  line += " network_ms=" + std::to_string(whole_ms(t.network));
  line += " write_ms=" + std::to_string(whole_ms(t.write));
  line += " open_ms=" + std::to_string(whole_ms(t.open));
  line += " checkpoint_ms=" + std::to_string(whole_ms(t.checkpoint));
  line += " checkpoint_sync_ms=" + std::to_string(whole_ms(t.checkpoint_sync));
  line += " checkpoint_count=" + std::to_string(t.checkpoint_count);
  line += " checkpoint_max_ms=" + std::to_string(whole_ms(t.checkpoint_max));
  line += " commit_ms=" + std::to_string(whole_ms(t.commit));
  line += " publish_ms=" + std::to_string(whole_ms(t.publish));
  line += " group_wait_ms=" + std::to_string(whole_ms(t.group_wait));
  line += " fs_flush_ms=" + std::to_string(whole_ms(t.file_system_flush));
  return line;
}

std::optional<std::string> relative_path_after_commit(std::string_view planned, const fs::path& final_path) {
  const std::string name = final_path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
  const auto slash = planned.rfind('/');
  std::string candidate = slash == std::string_view::npos ? name : std::string(planned.substr(0, slash)) + "/" + name;
  if (!files::validate_relative_path(candidate)) return std::nullopt;
  return candidate;
}

asio::awaitable<bool> publish_received_file(async::RuntimeHandle runtime, fs::path support_folder,
                                            fs::path final_path) {
  auto adapter = files::current_album_adapter();
  if (adapter && !*adapter) adapter.reset();
  auto permit_pending = publication_permit()->acquire();
  auto permit = co_await std::move(permit_pending);
  auto album_pending = state::album_adapter_available(runtime, support_folder);
  const bool album = co_await std::move(album_pending);
  if (!adapter) {
    state::log_engine_event_throttled("RECV publish no_adapter", "RECV publish result=no_adapter");
    co_return false;
  }
  std::string path_text = destination_root_text(final_path);
  auto job = [adapter, path_text, album]() -> std::string {
    auto reply = (*adapter)(path_text, album, false);
    if (!reply.valid() || reply.wait_for(kPublicationLimit) != std::future_status::ready) return {};
    return reply.get();
  };
  auto word_pending = runtime.run_blocking(std::move(job), "publish_received_file");
  auto word = co_await std::move(word_pending);
  const auto label = files::receive_result_label(word ? *word : std::string());
  static const std::set<std::string, std::less<>> quiet = {"saved", "retained", "in_place", "in_place:album_rename",
                                                            "in_place:album_update"};
  if (!quiet.contains(label.label)) {
    state::log_engine_event_throttled_owned("RECV publish " + label.label, "RECV publish result=" + label.label +
                                                                              " album=" + (album ? "true" : "false"));
  }
  co_return label.remove_received_copy;
}

asio::awaitable<Result<void, ReceiveError>> receive_payload(PayloadContext context, PlanMap plan) {
  std::string transfer_id = context.transfer_id_text;
  Result<void, ReceiveError> result;
  {
    PayloadLoop loop(std::move(context), std::move(plan));
    loop.timing.start = loop.clock().steady_now();
    result = co_await loop.run();
    if (!result || loop.timing.payload_bytes != 0) {
      state::log_engine_event(receive_timing_line(loop.timing, transfer_id, loop.clock().steady_now()));
    }
    co_await loop.drain();
  }
  // The loop's buffers and plan are freed by now; the allocator gives the
  // free pages of every arena back, so an idle engine stays small.
  ::malloc_trim(0);
  co_return result;
}

}  // namespace tarnuvo::receive
