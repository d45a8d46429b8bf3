/*
 * Keeps the sender's account of what the receiver still owes it: acknowledgements for chunks and
 * results for committed files. A chunk is recorded when it goes out, leaves the window when its
 * acknowledgement matches, and is then remembered for a while so that a repeat can be told from a
 * stray one. Committed files wait in a queue that takes results in commit order. The rest waits
 * for one file's result and formats the timing line.
 */
#include "tarnuvo/send/acks.hpp"

#include <algorithm>
#include <cstdio>

#include "tarnuvo/connections/envelope.hpp"

namespace tarnuvo::send {

ChunkAckTracker::ChunkAckTracker() { in_flight_.reserve(kMaxChunksInFlight); }

ChunkAckTracker create_chunk_ack_tracker() { return ChunkAckTracker(); }

// Checks the window itself, so a caller that has not drained enough gets an error and both the
// list and the byte count stay as they were.
Result<void, SendError> ChunkAckTracker::record_chunk(const InFlightChunk& chunk) {
  if (!fits(chunk.length)) return fail(SendError::code_only("session.chunk_window_full"));
  in_flight_.push_back(chunk);
  bytes_in_flight_ += chunk.length;
  return {};
}

// The shift by 22 bits counts 4 MiB steps: offset 8388608 gives 2, so generation 2 is refused and
// 3 passes.
Result<ChunkAckTracker::Match, SendError> ChunkAckTracker::match_chunk_ack(const protocol::ChunkAck& ack) {
  if (ack.file_id.size() != 16) return fail(SendError::code_only("manifest.invalid_file_id"));
  // The receiver's checkpoint generation always runs ahead of the chunk index.
  if (ack.checkpoint_generation <= (ack.offset >> 22)) return fail(SendError::code_only("session.chunk_ack_mismatch"));
  FileId id{};
  std::copy(ack.file_id.begin(), ack.file_id.end(), id.begin());
  for (std::size_t i = 0; i < in_flight_.size(); ++i) {
    const InFlightChunk& chunk = in_flight_[i];
    if (chunk.offset != ack.offset || chunk.length != ack.length || chunk.file_id != id) continue;
    // `chunk` refers into the vector, so its length is taken off before the last element
    // overwrites the slot. The swap loses the order of the list, which the full scan does not
    // need.
    bytes_in_flight_ -= chunk.length;
    in_flight_[i] = in_flight_.back();
    in_flight_.pop_back();
    const RecentChunkAck recent{id, ack.offset, ack.length, ack.checkpoint_generation};
    if (recent_count_ < kRecentAckCapacity) {
      recent_[(recent_start_ + recent_count_) % kRecentAckCapacity] = recent;
      ++recent_count_;
    } else {
      recent_[recent_start_] = recent;  // the oldest goes
      recent_start_ = (recent_start_ + 1) % kRecentAckCapacity;
    }
    return Match(Matched{ack.length});
  }
  // A repeat must agree in the generation too; the same chunk with another generation is a
  // mismatch.
  for (std::size_t i = 0; i < recent_count_; ++i) {
    const RecentChunkAck& recent = recent_[(recent_start_ + i) % kRecentAckCapacity];
    if (recent.file_id == id && recent.offset == ack.offset && recent.length == ack.length &&
        recent.checkpoint_generation == ack.checkpoint_generation)
      return Match(Duplicate{});
  }
  return fail(SendError::code_only("session.chunk_ack_mismatch"));
}

void AwaitedResults::push(const AwaitedFile& file) {
  files_.push_back(file);
  // Stops at the maximum, since a wrapped, small total would make `full` report room.
  bytes_ = bytes_ > UINT64_MAX - file.size ? UINT64_MAX : bytes_ + file.size;
}

bool AwaitedResults::full() const {
  return files_.size() >= kMaxFilesAwaitingResult || bytes_ >= kMaxBytesAwaitingResult;
}

Result<AwaitedFile, SendError> AwaitedResults::match(const protocol::FileResult& result) {
  if (files_.empty() || result.file_id.size() != files_.front().file_id.size() ||
      !std::equal(result.file_id.begin(), result.file_id.end(), files_.front().file_id.begin())) {
    return fail(SendError::code_only("session.unexpected_peer_response"));
  }
  AwaitedFile oldest = files_.front();
  files_.pop_front();
  // After a capped sum the sizes no longer add up to `bytes_`, so the subtraction stops at zero.
  bytes_ -= std::min(bytes_, oldest.size);
  return oldest;
}

asio::awaitable<Result<protocol::FileResult, SendError>> await_file_result(NextPayload next,
                                                                          ChunkAckTracker& tracker) {
  // Counts the repeats passed over: `kMaxDuplicateAcks` of them are tolerated, the next one ends
  // the wait.
  for (std::size_t duplicates = 0;; ++duplicates) {
    auto pending = next();
    auto received = co_await std::move(pending);
    if (!received) co_return fail(std::move(received.error()));
    protocol::Payload& payload = *received;
    if (auto* result = std::get_if<protocol::FileResult>(&payload)) co_return std::move(*result);
    if (const auto* ack = std::get_if<protocol::ChunkAck>(&payload)) {
      auto matched = tracker.match_chunk_ack(*ack);
      if (!matched) co_return fail(std::move(matched.error()));
      if (std::holds_alternative<ChunkAckTracker::Duplicate>(*matched)) {
        if (duplicates >= kMaxDuplicateAcks) co_return fail(SendError::code_only("session.excess_duplicate_acks"));
        continue;
      }
      // An acknowledgement of a chunk still in flight is not expected here.
    }
    co_return fail(SendError::code_only(std::string(connections::peer_response_error(payload))));
  }
}

namespace {
std::uint64_t whole_ms(std::chrono::nanoseconds span) {
  // Rounds down, so 1999999 ns counts as 1 ms.
  if (span.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}
}  // namespace

std::string send_throughput_update(const SendTiming& timing, std::string_view transfer_id,
                                   Clock::SteadyTime start, const Clock& clock) {
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now() - start);
  // 10485760 bytes over 2 s give 5.0; a span of zero gives 0.0 instead of a division by zero.
  const double seconds = wall.count() > 0 ? static_cast<double>(wall.count()) / 1e9 : 0.0;
  const double rate = seconds > 0 ? static_cast<double>(timing.payload_bytes) / (1024.0 * 1024.0) / seconds : 0.0;
  char rate_text[64];
  std::snprintf(rate_text, sizeof rate_text, "%.1f", rate);
  std::string line = "SEND timing transfer_id=";
  line += transfer_id;
  line += " payload_bytes=" + std::to_string(timing.payload_bytes);
  line += " wall_ms=" + std::to_string(whole_ms(wall));
  line += " mib_s=";
  line += rate_text;
  line += " source_wait_ms=" + std::to_string(whole_ms(timing.source_wait));
  line += " network_ms=" + std::to_string(whole_ms(timing.network));
  line += " ack_wait_ms=" + std::to_string(whole_ms(timing.ack_wait));
  line += " commit_wait_ms=" + std::to_string(whole_ms(timing.commit_wait));
  return line;
}

}  // namespace tarnuvo::send
