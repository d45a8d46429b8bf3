#pragma once
// The one writer of a registered relay control connection, on both ends:
// it forwards the connection's outbound queue unchanged and sends a
// heartbeat every 20 s. On the client end the registration update task is a
// producer of that queue: a new local display name goes to every relay this
// device is registered with at that moment.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/locked.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::relay {

inline constexpr std::chrono::seconds kHeartbeatInterval{20};
// The platform word this build announces to relays.
inline constexpr std::string_view kRelayPlatformWord = "linux";

// The envelope identity of one control connection, shared by the session
// and its writer.
using SharedSequence = std::shared_ptr<Locked<connections::MessageSequence>>;

// A heartbeat's timestamp: Unix milliseconds, or the largest signed 64-bit
// value for a clock set before 1970.
std::uint64_t heartbeat_timestamp_ms(std::chrono::system_clock::time_point now);

// The writer of a control connection: drains `queue` unchanged, sends a
// heartbeat every 20 s (the first 20 s after the start), and stops when a
// write fails or the queue closes (then closes the write side).
asio::awaitable<void> send_relay_heartbeats(transport::TlsWriteHalf half, async::Receiver<protocol::Envelope> queue,
                                            SharedSequence sequence, async::Timers timers);

// Queues one RelayRegister with `display_name` (no join code, this build's
// platform and capabilities) in an envelope with a fresh session id; waits
// while the queue is full, drops the update when it is closed.
asio::awaitable<void> send_relay_register_update(std::string display_name,
                                                 std::shared_ptr<state::EngineContext> context,
                                                 async::Sender<protocol::Envelope> queue);

// After the local display name changed: one update task on the engine
// runtime for every saved relay that is registered now, then the relay
// section is published. Without a running runtime nothing is sent.
void relay_display_name_changed(const std::shared_ptr<state::EngineContext>& context);

}  // namespace tarnuvo::relay
