// The client end of the control writer: a new display name goes to every
// relay registered now (each in an envelope of its own identity), waits for
// room in a full queue, and never reaches a relay that is offline; and the
// heartbeat's timestamp.
#include <gtest/gtest.h>

#include <limits>

#include "relay_fixture.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/protocol/protocol.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_writer.hpp"

namespace tarnuvo::relay {
namespace {

using namespace std::chrono_literals;

// Checks the register updates sent to relays by reading the outbound queues directly, with the
// test holding the receiving end in place of a connection. The fixture starts a real runtime and
// places its handle in the context, where relay_display_name_changed finds it; the sends then run
// as tasks while the test thread waits on a queue or a task with a time limit. The last test needs
// none of this and checks the heartbeat timestamp alone.
class RelayWriterTest : public testing::RelayContextTest {
 protected:
  void SetUp() override {
    RelayContextTest::SetUp();
    runtime_ = async::Runtime::start().value();
    context_->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime_->handle()));
  }
  // The reverse of SetUp: the context gives up the handle before the runtime behind it is
  // destroyed, and the base, which owns the context, is torn down last.
  void TearDown() override {
    context_->runtime_handle.set(nullptr);
    runtime_.reset();
    RelayContextTest::TearDown();
  }

  // A saved relay session; registered ones get a queue of 32 whose
  // receiving end is returned.
  std::optional<async::Receiver<protocol::Envelope>> add_relay(std::uint8_t first, bool registered) {
    std::optional<async::Receiver<protocol::Envelope>> receiver;
    SavedRelaySession session;
    session.name = "Relay " + std::to_string(first);
    session.connected = registered;
    if (registered) {
      auto channel = async::make_channel<protocol::Envelope>(32);
      // Only a registered session gets an outbound queue. The sender moves into the session and
      // the receiver goes to the caller, who must keep it for as long as sends should succeed.
      session.outbound = std::make_shared<RelayOutbound>(RelayOutbound{std::move(channel.sender)});
      receiver.emplace(std::move(channel.receiver));
    }
    context_->relay->clients.with(
        [&](RelayClientState& clients) { clients.sessions.insert_or_assign(testing::device(first), std::move(session)); });
    return receiver;
  }

  std::unique_ptr<async::Runtime> runtime_;
};

// std::get throws when the envelope holds another payload, so a wrong message type fails the test.
// The reference is valid only as long as the envelope.
const protocol::RelayRegister& register_of(const protocol::Envelope& envelope) {
  return std::get<protocol::RelayRegister>(envelope.payload);
}

TEST_F(RelayWriterTest, NewNameReachesEveryRegisteredRelayOnce) {
  auto first = add_relay(1, true);
  auto second = add_relay(2, true);
  (void)add_relay(3, false);  // offline: its next registration carries the name
  // The name is stored before the notification, which carries no name itself. The dash is three
  // UTF-8 bytes and must arrive unchanged.
  context_->display_name.set("Desk \xE2\x80\x94 upstairs");

  relay_display_name_changed(context_);

  std::vector<protocol::Envelope> sent;
  // Goes through pointers so that the receivers stay in place for the check below that nothing
  // more arrives.
  for (auto* queue : {&*first, &*second}) {
    auto got = queue->receive_blocking(5s);
    ASSERT_TRUE(got);
    sent.push_back(std::move(*got));
  }
  for (const auto& envelope : sent) {
    EXPECT_EQ(envelope.message_type, 17u);
    const auto& update = register_of(envelope);
    EXPECT_EQ(update.display_name, "Desk \xE2\x80\x94 upstairs");
    EXPECT_FALSE(update.join_code);
    EXPECT_EQ(update.platform, "linux");
    EXPECT_EQ(update.capabilities, relay_capabilities(*context_));
    EXPECT_EQ(envelope.session_id.size(), 16u);
    // The envelope must also pass the encoder, not merely hold the right fields.
    EXPECT_TRUE(protocol::encode_control_frame(envelope).has_value());
  }
  EXPECT_NE(sent[0].session_id, sent[1].session_id);
  // One update each, no more.
  EXPECT_FALSE(first->receive_blocking(200ms));
  EXPECT_FALSE(second->receive_blocking(200ms));
}

TEST_F(RelayWriterTest, UpdateWaitsForRoomAndIsDroppedByAClosedQueue) {
  auto channel = async::make_channel<protocol::Envelope>(32);
  // Fills the queue to its capacity, so the update cannot be queued at once.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(channel.sender.try_send(protocol::Envelope{}));
  auto task = runtime_->handle().spawn(send_relay_register_update("Full", context_, channel.sender), "update");
  EXPECT_FALSE(task.wait(300ms));  // the 33rd producer waits
  // Taking out one filler makes the room the waiting task needs.
  ASSERT_TRUE(channel.receiver.try_receive());
  ASSERT_TRUE(task.wait(5s));
  // The queue keeps its order: of 32 fillers one is gone, so 31 come out before the update.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(channel.receiver.try_receive());
  auto update = channel.receiver.try_receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(register_of(*update).display_name, "Full");

  // The session went offline meanwhile: the update ends without sending.
  auto gone = async::make_channel<protocol::Envelope>(32);
  // The sender is kept apart so that it outlives the closing of the receiving end, as with a task
  // that still holds one when its session ends.
  auto sender = gone.sender;
  gone.receiver.close();
  auto dropped = runtime_->handle().spawn(send_relay_register_update("Late", context_, sender), "update");
  // Finishing at all is the point: a closed queue must end the wait and not leave the task
  // pending.
  EXPECT_TRUE(dropped.wait(5s));
}

TEST_F(RelayWriterTest, WithoutARuntimeNothingIsSent) {
  auto first = add_relay(1, true);
  // The relay is registered and has a queue with room, so the missing handle is the only reason
  // for silence.
  context_->runtime_handle.set(nullptr);
  relay_display_name_changed(context_);
  EXPECT_FALSE(first->receive_blocking(200ms));
}

TEST(RelayHeartbeatTime, UnixMillisecondsOrTheLargestValueBefore1970) {
  using std::chrono::system_clock;
  // The largest signed 64-bit value, held as unsigned: 9223372036854775807.
  const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    system_clock::time_point at;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {system_clock::time_point{}, 0},
      {system_clock::time_point{std::chrono::milliseconds(1'765'000'000'123)}, 1'765'000'000'123},
      {system_clock::time_point{std::chrono::microseconds(2'999)}, 2},
      {system_clock::time_point{-std::chrono::milliseconds(1)}, largest},
      {system_clock::time_point{-std::chrono::hours(24 * 365)}, largest},
  };
  // Fractions are cut off, so 2999 microseconds give 2. One millisecond before the epoch already
  // gives the largest value, where a plain cast of -1 to unsigned would give 18446744073709551615.
  for (const Case& c : cases) EXPECT_EQ(heartbeat_timestamp_ms(c.at), c.expected);
}

}  // namespace
}  // namespace tarnuvo::relay
