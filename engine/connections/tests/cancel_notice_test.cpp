// The cancel notice on a live connection and the receiver's echo, the
// reconnect back-off, and the route search by device id.
#include <gtest/gtest.h>

#include "listener_support.hpp"
#include "tarnuvo/connections/cancel_notice.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using tarnuvo::testing::TempDir;

// What the receiving side does once the notice arrived.
enum class EchoScript { echo, other_error, close, acks_then_echo, only_acks, silent, nothing_read };

// Both ends build their envelopes under this one id. Their sequences start at 1 and 1000, so the
// numbers of the two directions do not coincide in these short runs.
SessionId echo_session_id() {
  SessionId id{};
  id.fill(0x5a);
  return id;
}

// Two connected engines in one process, both sides in the payload phase.
class CancelEchoPair : public ConnectedEngines {
 protected:
  // A failed ASSERT in the base `SetUp` returns from that function alone, so the fatal failure is
  // checked here before the phases are set.
  void SetUp() override {
    ConnectedEngines::SetUp();
    if (HasFatalFailure()) return;
    client_state.state = protocol::SessionPhase::transferring;
    server_state.state = protocol::SessionPhase::transferring;
    // Two table rows end in `echoed` and look for the identical line. With the earlier row's lines
    // still there, the later row would count 2 instead of 1.
    clear_diagnostic_lines();
  }

  // Plays the far end: waits for the notice, sends `acks` other messages, then does what the
  // script says. Returns false when the first message is not the expected notice or a reply cannot
  // be sent, so a broken set-up is told apart from a wrong client outcome.
  asio::awaitable<bool> receiver(EchoScript script, int acks) {
    MessageSequence sequence{echo_session_id(), 1000};
    auto reply = [&](protocol::Payload payload) {
      // The type is read before the payload is moved. Inside the call below, the order of
      // evaluating the arguments is not fixed.
      const auto type = protocol::payload_type(payload);
      return send_envelope(*server, server_state, build_envelope(sequence, std::move(payload), type));
    };
    if (script == EchoScript::nothing_read) co_return true;
    auto reading = receive_envelope(*server, server_state, Duration{5, 0});
    auto notice = co_await std::move(reading);
    if (!notice) co_return false;
    const auto* detail = std::get_if<protocol::ErrorDetail>(&notice->payload);
    // `detail` is null when the payload is of another kind; the null test has to stay first.
    if (!detail || detail->message_key != "transfer.cancelled" || detail->retryable) co_return false;
    for (int i = 0; i < acks; ++i) {
      protocol::ChunkAck ack;
      ack.file_id.assign(16, 1);
      ack.length = 65536;
      auto sending = reply(protocol::Payload(ack));
      if (!co_await std::move(sending)) co_return false;
    }
    // `only_acks` and `silent` match no branch: the connection stays open and nothing more is
    // sent, so the client has to stop by its own limits.
    if (script == EchoScript::echo || script == EchoScript::acks_then_echo) {
      auto sending = reply(protocol::Payload(cancel_notice_detail()));
      if (!co_await std::move(sending)) co_return false;
    } else if (script == EchoScript::other_error) {
      protocol::ErrorDetail other;
      other.code = protocol::ErrorCode::other_error;
      other.message_key = "file.io_error";
      auto sending = reply(protocol::Payload(other));
      if (!co_await std::move(sending)) co_return false;
    } else if (script == EchoScript::close) {
      auto closing = transport::close(*server);
      (void)co_await std::move(closing);
    }
    co_return true;
  }

  protocol::SessionState client_state;
  protocol::SessionState server_state;
};

TEST_F(CancelEchoPair, OutcomeOfEachReceiverAnswer) {
  struct Case {
    const char* name;
    EchoScript script;
    int acks;
    EchoOutcome outcome;
  };
  // Each row runs on a fresh pair of connections.
  const Case cases[] = {
      {"echo", EchoScript::echo, 0, EchoOutcome::echoed},
      {"other error", EchoScript::other_error, 0, EchoOutcome::peer_error},
      {"closed", EchoScript::close, 0, EchoOutcome::disconnected},
      {"28 other messages then the echo", EchoScript::acks_then_echo, 28, EchoOutcome::echoed},
      {"29 other messages", EchoScript::only_acks, 29, EchoOutcome::too_many_messages},
      {"no answer", EchoScript::silent, 0, EchoOutcome::echo_timeout},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The framework has already run `SetUp` once and runs `TearDown` after the body, so tearing
    // down first keeps the calls paired.
    TearDown();
    SetUp();
    // The last value is the message limit: after 28 acks the echo is message 29 and still counts,
    // while 29 acks use the limit up.
    const EchoLimits limits{std::chrono::milliseconds(500), std::chrono::milliseconds(700),
                            std::chrono::milliseconds(500), 29};
    std::optional<bool> served;
    std::optional<EchoOutcome> outcome;
    spawn_into(io, receiver(row.script, row.acks), served);
    MessageSequence sequence{echo_session_id(), 1};
    spawn_into(io, cancel_notice_exchange(*client, client_state, sequence, "t-echo", "initial", {}, limits), outcome);
    run_all(io);
    ASSERT_TRUE(served.has_value() && *served);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(echo_outcome_text(*outcome), echo_outcome_text(row.outcome));
    EXPECT_EQ(count_lines("SEND cancel_notice transfer_id=t-echo path=initial outcome=" +
                          std::string(echo_outcome_text(row.outcome))),
              1u);
    // The connection is closed whatever the outcome.
    std::optional<SessionResult<protocol::Envelope>> after;
    spawn_into(io, receive_envelope(*client, client_state, Duration{1, 0}), after);
    run_all(io);
    // Two layers: the outer optional tells that the receive ended, the inner result whether it
    // brought an envelope.
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

TEST_F(CancelEchoPair, NoticeThatCannotBeWrittenIsSendFailed) {
  std::optional<transport::TransportResult<void>> closed;
  spawn_into(io, transport::close(*client), closed);
  run_all(io);
  std::optional<bool> echoed;
  MessageSequence sequence{echo_session_id(), 1};
  spawn_into(io, send_cancel_and_await_echo(*client, client_state, sequence, "t-closed", "resume", {}), echoed);
  run_all(io);
  ASSERT_TRUE(echoed.has_value());
  // The caller learns just false; the cause shows in the diagnostic line.
  EXPECT_FALSE(*echoed);
  EXPECT_EQ(count_lines("SEND cancel_notice transfer_id=t-closed path=resume outcome=send_failed"), 1u);
}

TEST(ReconnectBackoff, FixedSeedGivesItsTableAndStaysInBounds) {
  // Recomputed by hand from the schedule: base by attempt, the generator's
  // next value, jitter = (upper 32 bits mod 41) - 20 percent.
  ReconnectBackoff backoff;
  backoff.generator = 42;
  std::vector<std::int64_t> got;
  std::uint64_t generator = 42;
  std::vector<std::int64_t> want;
  const std::int64_t bases[] = {200, 500, 1000, 2000, 5000, 8000, 10000, 10000, 10000};
  for (const std::int64_t base : bases) {
    generator = generator * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::int64_t jitter = static_cast<std::int64_t>((generator >> 32) % 41) - 20;
    // Multiplying before dividing keeps the percentage: base 200 with jitter -7 gives 200 - 14 =
    // 186. Base 10000 with +20 would give 12000 and is capped at 10000.
    want.push_back(std::min<std::int64_t>(base + base * jitter / 100, 10000));
    got.push_back(next_reconnect_delay(backoff).count());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(backoff.attempt, 9u);
  for (const auto delay : got) {
    EXPECT_GE(delay, 1);
    EXPECT_LE(delay, 10000);
  }

  ReconnectBackoff saturated;
  // One more increment would wrap the count to 0 and restart at the shortest base.
  saturated.attempt = UINT64_MAX;
  for (std::uint64_t seed : {0ULL, 1ULL, 0xffffffffffffffffULL, 12345ULL}) {
    saturated.generator = seed;
    // Seed 0 steps to 1442695040888963407; its upper half is 335903614, mod 41 is 3, jitter -17,
    // delay 8300. The lower bound 8000 is 10000 less 20 percent.
    const auto delay = next_reconnect_delay(saturated).count();
    EXPECT_GE(delay, 8000);
    EXPECT_LE(delay, 10000);
    EXPECT_EQ(saturated.attempt, UINT64_MAX);
  }
}

}  // namespace
}  // namespace tarnuvo::connections
