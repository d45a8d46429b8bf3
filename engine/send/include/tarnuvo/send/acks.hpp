#pragma once
// The sender's side of chunk acknowledgements: the chunks in flight and the
// most recent acknowledgements of one run of a payload loop, the wait for a
// file's result after its commit, and the timing line of a payload phase.
#include <array>
#include <chrono>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/send/error.hpp"
#include "tarnuvo/send/sources.hpp"

namespace tarnuvo::send {

// The window of unacknowledged chunks: 32 MiB (eight whole chunks), and
// up to 128 chunks of small files, so that a receiver can make many small
// files durable in one step while the files of the next steps arrive.
inline constexpr std::size_t kMaxChunksInFlight = 128;
inline constexpr std::uint64_t kMaxBytesInFlight = 32ull * 1024 * 1024;
inline constexpr std::size_t kRecentAckCapacity = 16;
// Repeated acknowledgements tolerated within one wait; one more ends it.
inline constexpr std::size_t kMaxDuplicateAcks = 16;

struct InFlightChunk {
  FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const InFlightChunk&) const = default;
};

struct RecentChunkAck {
  FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint64_t checkpoint_generation = 0;
  bool operator==(const RecentChunkAck&) const = default;
};

// One per run of a payload loop; a resumed run starts a new, empty one.
class ChunkAckTracker {
 public:
  ChunkAckTracker();

  std::size_t in_flight() const { return in_flight_.size(); }
  std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  // True when a chunk of `length` bytes fits the window now.
  bool fits(std::uint32_t length) const {
    return in_flight_.size() < kMaxChunksInFlight && bytes_in_flight_ + length <= kMaxBytesInFlight;
  }
  // Records a chunk whose header and data were written; "session.chunk_window_full"
  // when it does not fit the window (the loop drains before writing more).
  Result<void, SendError> record_chunk(const InFlightChunk& chunk);

  struct Matched {
    std::uint32_t length = 0;
  };
  struct Duplicate {};
  using Match = std::variant<Matched, Duplicate>;

  // Matches an acknowledgement: a chunk in flight (removed, remembered),
  // a repeat of one of the 16 most recent matches, or
  // "manifest.invalid_file_id" / "session.chunk_ack_mismatch" (nothing changes).
  Result<Match, SendError> match_chunk_ack(const protocol::ChunkAck& ack);

 private:
  std::vector<InFlightChunk> in_flight_;     // order does not matter
  std::uint64_t bytes_in_flight_ = 0;
  std::array<RecentChunkAck, kRecentAckCapacity> recent_{};  // ring, oldest at recent_start_
  std::size_t recent_start_ = 0;
  std::size_t recent_count_ = 0;
};

ChunkAckTracker create_chunk_ack_tracker();

// Files committed and not answered yet, as the first send of a transfer
// keeps them: the next files are read and sent while earlier commits await
// their `FileResult`, up to 128 files or 16 MiB of committed files (a larger
// file waits alone). The receiver answers in commit order; a peer that
// answers one file at a time still works, since it reads the next file only
// after its answer.
inline constexpr std::size_t kMaxFilesAwaitingResult = 128;
inline constexpr std::uint64_t kMaxBytesAwaitingResult = 16ull * 1024 * 1024;

struct AwaitedFile {
  FileId file_id{};
  std::uint64_t size = 0;
  bool operator==(const AwaitedFile&) const = default;
};

class AwaitedResults {
 public:
  void push(const AwaitedFile& file);
  bool empty() const { return files_.empty(); }
  std::size_t size() const { return files_.size(); }
  // The sizes of the awaited files together.
  std::uint64_t bytes() const { return bytes_; }
  // True once the files or their bytes reached the bound: the loop reads
  // results before it commits another file.
  bool full() const;
  // Takes the oldest awaited file when `result` names it; a result for any
  // other file (or none awaited) is "session.unexpected_peer_response" and
  // changes nothing.
  Result<AwaitedFile, SendError> match(const protocol::FileResult& result);

 private:
  std::deque<AwaitedFile> files_;
  std::uint64_t bytes_ = 0;
};

// The next inbound message of the session (its time limit and sequencing
// applied), or its failure unchanged.
using NextPayload = std::function<asio::awaitable<Result<protocol::Payload, SendError>>()>;

// Waits for the file's `FileResult` after its `FileCommit`, with nothing in
// flight: up to 16 repeated acknowledgements are skipped, the 17th is
// "session.excess_duplicate_acks"; any other message ends the wait with the
// code `peer_response_error` gives it.
asio::awaitable<Result<protocol::FileResult, SendError>> await_file_result(NextPayload next,
                                                                          ChunkAckTracker& tracker);

// Where a payload phase spent its time.
struct SendTiming {
  std::uint64_t payload_bytes = 0;
  std::chrono::nanoseconds source_wait{0};
  std::chrono::nanoseconds network{0};
  std::chrono::nanoseconds ack_wait{0};
  std::chrono::nanoseconds commit_wait{0};
};

// "SEND timing transfer_id=<id> payload_bytes=<n> wall_ms=<n> mib_s=<r.r>
// source_wait_ms=<n> network_ms=<n> ack_wait_ms=<n> commit_wait_ms=<n>".
std::string send_throughput_update(const SendTiming& timing, std::string_view transfer_id,
                                   Clock::SteadyTime start, const Clock& clock);

}  // namespace tarnuvo::send
