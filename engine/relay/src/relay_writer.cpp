// The control connection's writer and the registration update.
#include "tarnuvo/relay/relay_writer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "tarnuvo/async/async.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::relay {

namespace {

// Shares one sequence with whoever else holds it, so the envelope is built inside the `with`
// callback and the sequence is not touched outside it.
protocol::Envelope writer_envelope(Locked<connections::MessageSequence>& sequence, protocol::Payload payload) {
  return sequence.with([&](connections::MessageSequence& s) {
    // Read before the payload is moved: within one call the order of arguments is unspecified, so
    // the type could come from an emptied payload.
    const auto type = protocol::payload_type(payload);
    return connections::build_envelope(s, std::move(payload), type);
  });
}

}  // namespace

// Whole milliseconds since the epoch, the rest cut off: 1.9996 s gives 1999. A clock set before
// the epoch gives the largest int64 value, since casting -1 to unsigned would give 2^64 - 1.
std::uint64_t heartbeat_timestamp_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) {
    return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Waits in each round for a queued envelope or the next beat, whichever comes first, and writes
// one envelope before waiting again. Queued envelopes go out as they were built; only heartbeats
// take their numbering from `sequence` here.
asio::awaitable<void> send_relay_heartbeats(transport::TlsWriteHalf half, async::Receiver<protocol::Envelope> queue,
                                            SharedSequence sequence, async::Timers timers) {
  auto next_beat = timers->clock().steady_now() + kHeartbeatInterval;
  for (;;) {
    const auto now = timers->clock().steady_now();
    // The deadline is absolute, so queued traffic does not postpone a beat: with a 20 s interval,
    // a message at 15 s leaves a wait of 5 s. A deadline already passed gives 0, not a negative
    // wait.
    const auto wait = next_beat > now ? next_beat - now : std::chrono::nanoseconds(0);
    auto receive = queue.receive();
    auto beat = async::sleep_for(timers, wait);
    auto woke = co_await async::select(std::move(receive), std::move(beat));
    std::optional<protocol::Envelope> out;
    if (woke.has<0>()) {
      auto& received = woke.get<0>();
      if (!received) break;  // every sender gone
      out = std::move(*received);
    } else {
      // A late tick is not made up for: the next one is a full period on.
      next_beat = timers->clock().steady_now() + kHeartbeatInterval;
      protocol::RelayHeartbeat heartbeat;
      // The timestamp is wall-clock time, while the schedule follows the timers' clock; moving
      // manual timers does not change it.
      heartbeat.timestamp_ms = heartbeat_timestamp_ms(std::chrono::system_clock::now());
      out = writer_envelope(*sequence, heartbeat);
    }
    auto write = transport::write_control(half, *out);
    auto written = co_await std::move(write);
    if (!written) break;
  }
  // Reached both when the queue closes and when a write fails.
  auto close = transport::close(half);
  (void)co_await std::move(close);
}

asio::awaitable<void> send_relay_register_update(std::string display_name,
                                                 std::shared_ptr<state::EngineContext> context,
                                                 async::Sender<protocol::Envelope> queue) {
  // A sequence of its own under a random session id, so the update does not draw on the writer's
  // shared one.
  connections::MessageSequence sequence;
  sequence.session_id = secure_random_array<16>();
  protocol::RelayRegister update;
  update.display_name = std::move(display_name);
  update.platform = std::string(kRelayPlatformWord);
  if (context) update.capabilities = relay_capabilities(*context);
  const auto type = protocol::payload_type(update);
  auto envelope = connections::build_envelope(sequence, std::move(update), type);
  // A closed queue means the session went offline meanwhile: the update is
  // dropped, its next registration carries the name.
  auto send = queue.send(std::move(envelope));
  (void)co_await std::move(send);
}

// Collects the queues under the lock and spawns after it; the shared pointers keep them alive if a
// session goes meanwhile.
void relay_display_name_changed(const std::shared_ptr<state::EngineContext>& context) {
  if (!context || !context->relay) return;
  const std::string name = state::current_display_name(*context);
  std::vector<std::shared_ptr<RelayOutbound>> online;
  context->relay->clients.with([&](const RelayClientState& clients) {
    for (const auto& [id, session] : clients.sessions) {
      if (session.connected && session.outbound) online.push_back(session.outbound);
    }
  });
  if (auto runtime = context->runtime_handle.get(); runtime && runtime->running()) {
    for (const auto& outbound : online) {
      (void)runtime->spawn(send_relay_register_update(name, context, outbound->sender), "relay_register_update");
    }
  }
  // Published even with no session online or no running runtime, and without waiting for the
  // spawned updates.
  publish_relay_snapshot(*context);
}

}  // namespace tarnuvo::relay
