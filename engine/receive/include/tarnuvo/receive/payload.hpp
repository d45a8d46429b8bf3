#pragma once
// Payload reception: chunks into part files through write jobs and
// checkpoint jobs that overlap them, acknowledgements only after a durable
// checkpoint (in the order the checkpoints started), the window of unacknowledged chunks, and the commits in
// groups: committed files gather while more input waits, then become durable
// in one step (data flushes side by side, each folder flushed once, one
// transaction for their records) before their FileResults go out in commit
// order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/receive/file_jobs.hpp"
#include "tarnuvo/receive/plan.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::receive {

// The window of unacknowledged chunks. A sender may hold up to 128 chunks or
// 32 MiB unacknowledged; one that holds 8 waits for them, so with 8 and
// nothing more to read everything pending becomes durable and acknowledged.
inline constexpr std::size_t kAckWindowChunks = 8;
inline constexpr std::size_t kMaxAckWindowChunks = 128;
inline constexpr std::uint64_t kAckWindowBytes = 32ull * 1024 * 1024;
inline constexpr std::size_t kCheckpointChunks = 3;             // more than this many pending start one
inline constexpr std::uint64_t kCheckpointBytes = 16777215;     // more than this many pending bytes too
inline constexpr std::size_t kLargeFileCheckpointChunks = 1;    // of a file larger than that, more than this many
// Checkpoints under way at once: while some flush and store, the next chunks
// are written and the next checkpoint may start. Their stores and their
// acknowledgements keep the order they were started in. Four of a large
// file's (8 MiB each) cover a sender's whole window, so the sender never
// waits on a checkpoint the disk could already have finished.
inline constexpr std::size_t kMaxCheckpointsInFlight = 4;
inline constexpr std::chrono::seconds kCheckpointAge{2};        // or the oldest pending chunk this old
inline constexpr std::uint32_t kMaxDataFrame = 16 * 1024 * 1024;
// Committed files made durable in one step at most: their data flushed
// together, each folder flushed once, their records in one transaction.
// A quarter of the sender's window of 128: while three groups become
// durable, the sender has room for the files of the next, which are read
// beside them. Measured against 21 files in a window of 64 (10,000 small
// files took 15 to 30 % longer) and 64 or 128 files in windows of 256 and
// 512 (no faster, with more part files open at once).
inline constexpr std::size_t kMaxGroupFiles = 32;
// Groups whose durable steps run at once: one group's records are stored
// while the next ones' data and folders are flushed. Their answers go out
// in the order the groups were formed.
inline constexpr std::size_t kMaxGroupsInFlight = 3;
// Chunk writes under way at once, each to a file of its own (a file's chunks
// are written one after the other). A file's first write creates its part
// file, so the creations overlap the reading and each other.
inline constexpr std::size_t kMaxWritesInFlight = 16;
inline constexpr std::uint64_t kMaxWriteBytesInFlight = 16ull * 1024 * 1024;
// How long a received file may stay with the host's adapter.
inline constexpr std::chrono::seconds kPublicationLimit{300};

// Where the time of a reception went.
struct ReceiveTiming {
  Clock::SteadyTime start{};
  std::chrono::nanoseconds network{0};
  std::chrono::nanoseconds write{0};
  // The reading stopped for part files to be created or reopened.
  std::chrono::nanoseconds open{0};
  std::chrono::nanoseconds checkpoint{0};
  std::chrono::nanoseconds checkpoint_sync{0};
  std::chrono::nanoseconds checkpoint_max{0};
  // Inside the durable steps of groups, which run beside the reading.
  std::chrono::nanoseconds commit{0};
  std::chrono::nanoseconds publish{0};
  // The reading stopped for a group's durable step to end.
  std::chrono::nanoseconds group_wait{0};
  // Of the commit time: the flushes of the groups' data.
  std::chrono::nanoseconds data_flush{0};
  std::uint64_t payload_bytes = 0;
  std::uint32_t checkpoint_count = 0;
};

// "RECV timing transfer_id=... payload_bytes=... wall_ms=... mib_s=..." and
// the durations in whole milliseconds.
std::string receive_timing_line(const ReceiveTiming& timing, std::string_view transfer_id,
                                Clock::SteadyTime now);

// How a reception spaces its checkpoints. Tests set the older spacing (one
// checkpoint under way, a large file's every 4 chunks) to show that either
// side works against the other.
struct CheckpointSpacing {
  // A large file's chunks pending that start a checkpoint: more than this many.
  std::size_t large_file_chunks = kLargeFileCheckpointChunks;
  std::size_t in_flight = kMaxCheckpointsInFlight;
};

// What the session lends to the reception (pointers borrowed for the call).
struct PayloadContext {
  std::shared_ptr<state::EngineContext> engine;  // database, support folder, transfer control
  async::RuntimeHandle runtime;                  // blocking pool and timers (their clock is the one read)
  transport::TlsConnection* connection = nullptr;
  protocol::SessionState* session_state = nullptr;
  connections::MessageSequence* sequence = nullptr;
  std::string transfer_id_text;
  TransferId transfer_id{};
  std::uint64_t base_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool text_or_clipboard = false;
  runtime::TransferDetailsSession* detail_tracker = nullptr;  // optional
  transport::TransferProgressPublisher* publisher = nullptr;  // the engine state's when null
  CheckpointSpacing checkpoints;
};

// Receives every file of the plan; the code of the first failure otherwise.
// Logs the timing line, and waits for the jobs still running before it returns.
asio::awaitable<Result<void, ReceiveError>> receive_payload(PayloadContext context, PlanMap plan);

// The relative path a commit under another name gives the file: the planned
// folder and the final name, when that is a valid relative path.
std::optional<std::string> relative_path_after_commit(std::string_view planned,
                                                      const std::filesystem::path& final_path);

// Hands a committed file to the host's adapter, one file at a time across all
// sessions; true when the adapter kept its own copy (the received one goes).
asio::awaitable<bool> publish_received_file(async::RuntimeHandle runtime, std::filesystem::path support_folder,
                                            std::filesystem::path final_path);

}  // namespace tarnuvo::receive
