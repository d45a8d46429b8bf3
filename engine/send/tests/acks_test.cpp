/*
 * Checks the sender's bookkeeping for acknowledgements: which chunk acks match, repeat or
 * contradict the chunks in flight, how full the window may get, and in what order file results are
 * accepted. The tests compare error codes and exact limits, so a shift by one in a bound shows up.
 * Waiting for a result is driven by a scripted message queue on a one-thread runtime, and the
 * timing line by a manual clock, so no network or real delay is involved.
 */
#include "tarnuvo/send/acks.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "sizes.hpp"
#include "tarnuvo/async/runtime.hpp"

namespace tarnuvo::send {
namespace {

using namespace std::chrono_literals;
using test_support::MiB;

protocol::Bytes id_bytes(std::uint8_t n) {
  const FileId id = manifest_file_id(n);
  return protocol::Bytes(id.begin(), id.end());
}

protocol::ChunkAck ack(std::uint8_t file, std::uint64_t offset, std::uint32_t length, std::uint64_t generation) {
  return protocol::ChunkAck{id_bytes(file), offset, length, generation};
}

// Flattens the three possible answers into one string, so a table can hold the expected match
// length, "duplicate" or an error code in a single column.
std::string outcome(const Result<ChunkAckTracker::Match, SendError>& match) {
  if (!match) return match.error().code();
  if (const auto* matched = std::get_if<ChunkAckTracker::Matched>(&*match))
    return "matched " + std::to_string(matched->length);
  return "duplicate";
}

TEST(ChunkAckTracker, MatchesInFlightChunksAndRecentRepeats) {
  auto tracker = create_chunk_ack_tracker();
  ASSERT_TRUE(tracker.record_chunk({manifest_file_id(1), 0, 4 * MiB}));
  ASSERT_TRUE(tracker.record_chunk({manifest_file_id(1), 4 * MiB, 4 * MiB}));
  ASSERT_TRUE(tracker.record_chunk({manifest_file_id(1), 8 * MiB, 10}));
  ASSERT_TRUE(tracker.record_chunk({manifest_file_id(2), 0, 7}));

  struct Step {
    const char* name;
    protocol::ChunkAck ack;
    const char* expected;
  };
  // The steps share one tracker and their order matters: a repeat is a duplicate only after its
  // match. The generation that matches follows the chunk's place in its file, here offset / 4 MiB
  // + 1, so 8 MiB needs 3. The chunk at 8 MiB is acknowledged before the one at 4 MiB, so order is
  // free, and refused acks leave their chunk in flight.
  const Step steps[] = {
      {"generation 0 at offset 0", ack(1, 0, 4 * MiB, 0), "session.chunk_ack_mismatch"},
      {"generation 1 at offset 0", ack(1, 0, 4 * MiB, 1), "matched 4194304"},
      {"the same again", ack(1, 0, 4 * MiB, 1), "duplicate"},
      {"the same with another generation", ack(1, 0, 4 * MiB, 2), "session.chunk_ack_mismatch"},
      {"offset 8 MiB needs generation 3", ack(1, 8 * MiB, 10, 2), "session.chunk_ack_mismatch"},
      {"offset 8 MiB with generation 3", ack(1, 8 * MiB, 10, 3), "matched 10"},
      {"another length", ack(1, 4 * MiB, 5, 9), "session.chunk_ack_mismatch"},
      {"another file", ack(3, 0, 7, 1), "session.chunk_ack_mismatch"},
      {"a short file id", protocol::ChunkAck{protocol::Bytes(15, 0), 0, 7, 1}, "manifest.invalid_file_id"},
      {"file 2", ack(2, 0, 7, 1), "matched 7"},
      {"offset 4 MiB", ack(1, 4 * MiB, 4 * MiB, 2), "matched 4194304"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(outcome(tracker.match_chunk_ack(step.ack)), step.expected);
  }
  // Four chunks were recorded and four steps matched; repeats and mismatches took nothing extra
  // away.
  EXPECT_EQ(tracker.in_flight(), 0u);
}

TEST(ChunkAckTracker, HoldsThirtyTwoMiBOrAHundredTwentyEightChunksAndRemembersSixteenAcks) {
  // A hundred and twenty-eight small chunks fill the window by their number.
  auto small = create_chunk_ack_tracker();
  // 128 chunks of 1000 bytes are only 128000 bytes, far below 32 MiB, so the number alone closes
  // the window.
  for (std::size_t i = 0; i < kMaxChunksInFlight; ++i) ASSERT_TRUE(small.record_chunk({manifest_file_id(i), 0, 1000}));
  EXPECT_FALSE(small.fits(1));
  EXPECT_EQ(small.record_chunk({manifest_file_id(99), 0, 1}).error().code(), "session.chunk_window_full");
  // One matched ack frees one place, which is enough for the window to accept a chunk again.
  ASSERT_EQ(outcome(small.match_chunk_ack(ack(3, 0, 1000, 1))), "matched 1000");
  EXPECT_TRUE(small.fits(1));

  // Eight whole chunks fill it by their bytes.
  auto tracker = create_chunk_ack_tracker();
  // 8 chunks of 4 MiB are exactly 32 MiB, while 8 is far below the limit of 128 chunks.
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(tracker.record_chunk({manifest_file_id(1), i * 4 * MiB, 4 * MiB}));
  EXPECT_FALSE(tracker.fits(1));
  const auto full = tracker.record_chunk({manifest_file_id(1), 8 * 4 * MiB, 4 * MiB});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), "session.chunk_window_full");
  EXPECT_EQ(tracker.in_flight(), 8u);
  EXPECT_EQ(tracker.bytes_in_flight(), kMaxBytesInFlight);

  // The first chunk's ack, then 15 more: the first is still a known repeat.
  ASSERT_EQ(outcome(tracker.match_chunk_ack(ack(1, 0, 4 * MiB, 1))), "matched 4194304");
  // Chunks 0 to 7 are already recorded, so the next has index 8: offset 32 MiB and generation 9.
  // With the first ack matched, seven are in flight, and each round goes to eight and back to
  // seven.
  std::uint64_t next = 8;
  auto match_next = [&] {
    const std::uint64_t offset = next * 4 * MiB;
    ASSERT_TRUE(tracker.record_chunk({manifest_file_id(1), offset, 4 * MiB}));
    ASSERT_EQ(outcome(tracker.match_chunk_ack(ack(1, offset, 4 * MiB, next + 1))), "matched 4194304");
    ++next;
  };
  for (int i = 0; i < 15; ++i) match_next();
  // The first ack and 15 more make 16, so it is still remembered. Asking again does not renew its
  // place, since the next match pushes it out.
  EXPECT_EQ(outcome(tracker.match_chunk_ack(ack(1, 0, 4 * MiB, 1))), "duplicate");
  // One match more pushes it out of the sixteen.
  match_next();
  EXPECT_EQ(outcome(tracker.match_chunk_ack(ack(1, 0, 4 * MiB, 1))), "session.chunk_ack_mismatch");
}

// Messages handed out one per call, as the session would read them.
NextPayload scripted(std::shared_ptr<std::deque<protocol::Payload>> script) {
  return [script]() -> asio::awaitable<Result<protocol::Payload, SendError>> {
    // An exhausted script answers with an error, so a wait that reads too far fails visibly
    // instead of hanging.
    if (script->empty()) co_return fail(SendError::code_only("transport.timeout"));
    protocol::Payload next = std::move(script->front());
    script->pop_front();
    co_return next;
  };
}

Result<protocol::FileResult, SendError> wait_result(std::deque<protocol::Payload> messages,
                                                    ChunkAckTracker& tracker) {
  auto started = async::Runtime::start({.worker_threads = 1});
  auto runtime = (*started)->handle();
  auto script = std::make_shared<std::deque<protocol::Payload>>(std::move(messages));
  // The coroutine reads its captures through this lambda object, which therefore has to stay alive
  // until block_on returns. The tracker is shared by reference, so it keeps its state between
  // calls.
  auto wait = [script, &tracker]() -> asio::awaitable<Result<protocol::FileResult, SendError>> {
    auto next = scripted(script);
    co_return co_await await_file_result(std::move(next), tracker);
  };
  auto result = runtime.block_on(wait(), 10s);
  EXPECT_TRUE(result);
  // The outer result tells whether the runtime finished within the 10 seconds, the inner one what
  // the wait returned. A failed run becomes the code "runtime", which no case expects.
  return result ? std::move(*result) : fail(SendError::code_only("runtime"));
}

TEST(AwaitFileResult, ToleratesSixteenRepeatedAcks) {
  auto tracker = create_chunk_ack_tracker();
  ASSERT_TRUE(tracker.record_chunk({manifest_file_id(1), 0, 9}));
  // The chunk is matched beforehand, so each further ack of the same values is a repeat and not a
  // first match.
  ASSERT_TRUE(tracker.match_chunk_ack(ack(1, 0, 9, 1)));
  const protocol::FileResult stored{id_bytes(1), protocol::FileResultStatus::committed, std::nullopt};
  const protocol::ErrorDetail cancelled{protocol::ErrorCode::unspecified, "transfer.cancelled"};

  struct Case {
    const char* name;
    std::size_t duplicates;
    protocol::Payload last;
    const char* code;  // nullptr: the result
  };
  // All cases use the same tracker, yet 2 repeats pass after earlier cases sent 16 and 17, so the
  // allowance counts anew for each wait. With 17 repeats the error comes before the result behind
  // them is read.
  const Case cases[] = {
      {"16 repeats then the result", 16, stored, nullptr},
      {"17 repeats", 17, stored, "session.excess_duplicate_acks"},
      {"a cancel notice", 2, cancelled, "transfer.peer_cancelled"},
      {"a chunk ack of nothing in flight", 0, ack(1, 4 * MiB, 9, 9), "session.chunk_ack_mismatch"},
      {"another message", 0, protocol::ChunkHeader{}, "session.unexpected_peer_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<protocol::Payload> messages(c.duplicates, ack(1, 0, 9, 1));
    messages.push_back(c.last);
    auto result = wait_result(std::move(messages), tracker);
    if (!c.code) {
      ASSERT_TRUE(result) << result.error().code();
      EXPECT_EQ(*result, stored);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code(), c.code);
    }
  }
  // A reading failure passes unchanged.
  EXPECT_EQ(wait_result({}, tracker).error().code(), "transport.timeout");
}

// Committed files await their results in commit order, up to 128 files or
// 16 MiB; a result for any file but the oldest changes nothing.
TEST(AwaitedResults, MatchesInCommitOrderWithinTheBound) {
  AwaitedResults awaited;
  const auto result = [](std::uint8_t file) {
    protocol::FileResult r;
    r.file_id = id_bytes(file);
    r.status = protocol::FileResultStatus::committed;
    return r;
  };
  // With nothing awaited, even a well-formed result is unexpected.
  EXPECT_EQ(awaited.match(result(1)).error().code(), "session.unexpected_peer_response");
  for (std::uint8_t n = 1; n <= 3; ++n) awaited.push(AwaitedFile{manifest_file_id(n), 1000u * n});
  EXPECT_EQ(awaited.bytes(), 6000u);
  EXPECT_FALSE(awaited.full());
  // File 2 is awaited but file 1 is older, so its result is refused and the queue stays as it was.
  EXPECT_EQ(awaited.match(result(2)).error().code(), "session.unexpected_peer_response");
  protocol::FileResult short_id = result(1);
  // An id one byte short is refused although its remaining bytes agree with the oldest file.
  short_id.file_id.pop_back();
  EXPECT_EQ(awaited.match(short_id).error().code(), "session.unexpected_peer_response");
  EXPECT_EQ(awaited.size(), 3u);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    auto oldest = awaited.match(result(n));
    ASSERT_TRUE(oldest);
    EXPECT_EQ(*oldest, (AwaitedFile{manifest_file_id(n), 1000u * n}));
  }
  EXPECT_TRUE(awaited.empty());
  EXPECT_EQ(awaited.bytes(), 0u);

  // Pushes 127 files of 0 bytes, one short of the limit, so that only the number can fill the
  // queue with the next push.
  for (std::size_t n = 0; n + 1 < kMaxFilesAwaitingResult; ++n) awaited.push(AwaitedFile{manifest_file_id(1), 0});
  EXPECT_FALSE(awaited.full());
  awaited.push(AwaitedFile{manifest_file_id(1), 0});
  EXPECT_TRUE(awaited.full());

  AwaitedResults large;
  // One byte below the limit is not full; the next byte reaches it exactly, and reaching it is
  // enough.
  large.push(AwaitedFile{manifest_file_id(1), kMaxBytesAwaitingResult - 1});
  EXPECT_FALSE(large.full());
  large.push(AwaitedFile{manifest_file_id(2), 1});
  EXPECT_TRUE(large.full());
  AwaitedResults alone;
  // A file of 64 MiB exceeds the 16 MiB bound by itself and is still taken: push does not refuse,
  // full() only reports that no more should follow.
  alone.push(AwaitedFile{manifest_file_id(3), 64 * MiB});
  EXPECT_TRUE(alone.full());
}

TEST(SendTiming, FormatsTheTimingLine) {
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->steady_now();
  // The odd durations show that milliseconds are cut off, not rounded: 1500 us prints as 1 and
  // 999999 ns as 0. The manual clock has not moved yet, so the wall time is 0 and the rate prints
  // as 0.0.
  SendTiming timing{3 * MiB, 1500us, 2s, 999'999ns, 7ms};
  EXPECT_EQ(send_throughput_update(timing, "send-1", start, *clock),
            "SEND timing transfer_id=send-1 payload_bytes=3145728 wall_ms=0 mib_s=0.0 source_wait_ms=1 "
            "network_ms=2000 ack_wait_ms=0 commit_wait_ms=7");
  // 3 MiB over 1.5 seconds gives the 2.0 expected below.
  clock->advance(1500ms);
  EXPECT_TRUE(send_throughput_update(timing, "send-1", start, *clock)
                  .starts_with("SEND timing transfer_id=send-1 payload_bytes=3145728 wall_ms=1500 mib_s=2.0 "));
}

}  // namespace
}  // namespace tarnuvo::send
