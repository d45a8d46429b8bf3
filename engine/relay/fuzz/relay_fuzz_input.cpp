/*
 * Drives the relay's server side with a run of frames taken from one input. A frame whose body is
 * a rendezvous record arrives as a tunnel half; others are decoded and given to the client message
 * handler. Both paths work on one relay state, so a token issued while handling a message can be
 * used up by a later arrival. After each step the server tables are tested for agreement with each
 * other, and outbound queues are emptied so that their envelopes can be checked as well. The
 * splitting of input into frames also serves the relay client's harness.
 */
#include "relay_fuzz_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/protocol/protocol.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::relay::fuzz {
namespace {

void require(bool property) {
  if (!property) std::abort();
}

Bytes32 fuzz_device(std::uint8_t fill) {
  Bytes32 id{};
  id.fill(fill);
  return id;
}

// Takes every envelope waiting in `queue`; each must encode as a frame.
void drain(async::Receiver<protocol::Envelope>& queue) {
  for (;;) {
    // Never waits: the handler runs on this same thread, so nothing could fill the queue
    // meanwhile.
    auto next = queue.try_receive();
    if (!next) return;
    require(protocol::encode_control_frame(*next).has_value());
  }
}

// Tests the tables inside one access, so the counts and lookups all belong to the same moment.
void check_server(const RelayState& relay, const Bytes32& me) {
  relay.server.with([&](const RelayServerState& server) {
    // Tunnels and local waiters share a single limit.
    require(server.tunnels.size() + server.local_waiters.size() <= kMaxPendingTunnels);
    std::map<Bytes32, std::size_t> per_initiator;
    for (const auto& [id, tunnel] : server.tunnels) {
      require(tunnel && tunnel->tunnel_id == id);
      // The count starts at zero and is raised before the comparison, so it includes this tunnel:
      // the first one over the limit fails.
      require(++per_initiator[tunnel->initiator_device_id] <= kMaxTunnelsPerInitiator);
      }
    // A token goes with the arrival of its half, and only then.
    std::size_t missing_halves = 0;
    for (const auto& [id, tunnel] : server.tunnels) {
      // The token is held exactly as long as its half is missing; either one without the other
      // fails.
      require(server.tokens.contains(tunnel->initiator_token) == !tunnel->initiator_half.has_value());
      require(server.tokens.contains(tunnel->responder_token) == !tunnel->responder_half.has_value());
      require(!(tunnel->initiator_half && tunnel->responder_half));  // a pair leaves at once
      missing_halves += !tunnel->initiator_half + !tunnel->responder_half;
    }
    // Finds tokens that belong to no tunnel, which the loop cannot see. Three tunnels, one with a
    // half parked, need 2 + 2 + 1 = 5 tokens.
    require(server.tokens.size() == missing_halves);
    if (auto found = server.online_clients.find(me); found != server.online_clients.end()) {
      const OnlineRelayClient& client = found->second;
      // Text that the filter leaves unchanged was already filtered when it was stored.
      require(commands::display_safe_text(client.display_name) == client.display_name);
      require(commands::display_safe_text(client.platform) == client.platform);
      // Its entry fits the peer list every other client is sent.
      protocol::RelayPeerSync single;
      single.peers.push_back({protocol::Bytes(me.begin(), me.end()), client.display_name, client.platform,
                              client.capabilities});
      require(protocol::encode_control_frame(
                  protocol::make_envelope(protocol::Bytes(16, 1), protocol::Bytes(16, 1), std::move(single)))
                  .has_value());
    }
  });
}


// A tunnel half arriving with `record`. The harness picks the token: an
// all-zero tail after the first token byte means "the n-th token the relay
// holds now" (n = that byte), so inputs can reach tokens drawn at random.
void arrive(RelayState& relay, asio::io_context& io, std::span<const std::uint8_t> record) {
  transport::TunnelToken token{};
  // The caller has matched the size and the magic, so the token starts after the first 4 bytes.
  std::copy(record.begin() + 4, record.end(), token.begin());
  const bool pick = std::all_of(token.begin() + 1, token.end(), [](std::uint8_t b) { return b == 0; });
  if (pick) {
    relay.server.with([&](const RelayServerState& server) {
      // Without tokens the remainder below would divide by zero; the token then stays as read.
      if (server.tokens.empty()) return;
      auto it = server.tokens.begin();
      // The remainder wraps the byte into range: with five tokens, 7 picks index 2, the third in
      // the map's order.
      std::advance(it, token[0] % server.tokens.size());
      token = it->first;
    });
  }
  // Read before the call, because taking a rendezvous can remove the token.
  const bool known = relay.server.with([&](const RelayServerState& s) { return s.tokens.contains(token); });
  const bool enabled = relay.server.with([](const RelayServerState& s) { return s.enabled; });
  // Never opened: it only stands for the connection the half arrived on.
  asio::ip::tcp::socket stream(io);
  RendezvousOutcome outcome = take_rendezvous(relay, token, stream);
  const bool still = relay.server.with([&](const RelayServerState& s) { return s.tokens.contains(token); });
  switch (outcome.kind) {
    case RendezvousKind::disabled:
      // A disabled server must leave the token table as it was.
      require(!enabled && still == known);
      break;
    case RendezvousKind::token_not_found:
      require(!known && !still);
      break;
    case RendezvousKind::parked:
      // The first half uses up its token, and the tunnel stays to wait for the other.
      require(known && !still);
      require(relay.server.with([&](const RelayServerState& s) { return s.tunnels.contains(outcome.tunnel_id); }));
      break;
    case RendezvousKind::pair:
      // The second half completes the pair: both streams are handed out and the tunnel leaves the
      // table.
      require(known && !still && outcome.initiator && outcome.responder);
      require(!relay.server.with([&](const RelayServerState& s) { return s.tunnels.contains(outcome.tunnel_id); }));
      break;
    case RendezvousKind::local:
    case RendezvousKind::local_without_waiter:
      std::abort();  // no local waiter is ever entered here
  }
}

}  // namespace

// Cuts everything after the scene byte into frames, so that each byte lands in exactly one. The
// spans point into the input, which must outlive them. A tail shorter than a prefix, or a length
// beyond the end, becomes a short last frame for the decoder to judge.
std::vector<std::span<const std::uint8_t>> relay_input_frames(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> frames;
  if (size < 1) return frames;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    std::size_t take = rest.size();
    if (rest.size() >= protocol::kFramePrefixLength) {
      const std::uint64_t declared = protocol::frame_body_length(rest.first<4>());
      // Added in 64 bits, so a huge declared length cannot wrap. With 20 bytes left and a declared
      // 5, min(20, 9) takes 9 and leaves 11. At least one byte is taken each time, so the loop
      // ends.
      take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), declared + protocol::kFramePrefixLength));
    }
    frames.push_back(rest.first(take));
    rest = rest.subspan(take);
  }
  return frames;
}

void run_relay_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  // Bit 0 puts the target online, bit 1 disables the server, bit 2 fills this client's outbound
  // queue and bit 3 takes every tunnel permit. Scene 0x05 is thus an online target and a full
  // queue.
  const std::uint8_t scene = data[0];
  auto relay = relay_state_new();
  state::EngineContextSetup setup;
  setup.initial_display_name = "Relay";
  setup.relay = relay;
  auto context = std::make_shared<state::EngineContext>(std::move(setup));

  const Bytes32 me = fuzz_device(0x11);
  const Bytes32 target = fuzz_device(0x22);
  auto mine = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  auto theirs = async::make_channel<protocol::Envelope>(kOutboundCapacity);
  // Shared by the online entry and the session loop, so both send into the queue drained below.
  auto my_outbound = std::make_shared<RelayOutbound>(RelayOutbound{mine.sender});
  relay->server.with([&](RelayServerState& server) {
    server.enabled = (scene & 0x02) == 0;
    OnlineRelayClient self;
    self.device_id = me;
    self.display_name = "Client";
    self.platform = "linux";
    // The same generation as the loop's, which makes this entry the session's own; the target gets
    // a different one.
    self.generation = 7;
    self.outbound = my_outbound;
    server.online_clients.emplace(me, std::move(self));
    if (scene & 0x01) {
      OnlineRelayClient other;
      other.device_id = target;
      other.display_name = "Target";
      other.generation = 8;
      other.outbound = std::make_shared<RelayOutbound>(RelayOutbound{theirs.sender});
      server.online_clients.emplace(target, std::move(other));
    }
  });
  if (scene & 0x04) {
    // Sends until the bounded queue refuses, leaving no room for a reply.
    while (mine.sender.try_send(protocol::Envelope{})) {
    }
  }
  // Declared outside the condition so that the permits stay taken for the whole run.
  std::vector<async::Permit> held;
  if (scene & 0x08) {
    while (auto permit = relay->tunnel_permits->try_acquire()) held.push_back(std::move(*permit));
  }

  RelayClientLoop loop;
  loop.context = context;
  loop.device = me;
  loop.generation = 7;
  auto sequence = std::make_shared<Locked<connections::MessageSequence>>();
  loop.sequence = sequence;
  loop.outbound = my_outbound;
  loop.state.state = protocol::SessionPhase::relay_active;
  // Time is passed in rather than read from the system, so an input gives the same timing on each
  // run.
  Clock::SteadyTime now{std::chrono::seconds(1000)};

  asio::io_context io;
  for (const auto frame : relay_input_frames(data, size)) {
    // A frame shorter than its prefix gets an empty body, fails the record test and goes on to the
    // decoder.
    const auto body = frame.size() >= protocol::kFramePrefixLength ? frame.subspan(protocol::kFramePrefixLength)
                                                                     : std::span<const std::uint8_t>{};
    // The size is compared first, so the magic is never looked for in a body too short to hold it.
    if (body.size() == transport::kRendezvousRecordSize &&
        std::equal(transport::kRendezvousMagic.begin(), transport::kRendezvousMagic.end(), body.begin())) {
      arrive(*relay, io, body);
      check_server(*relay, me);
      continue;
    }
    auto envelope = protocol::decode_control_frame(frame);
    if (!envelope) break;  // the session ends with io_error
    const RelayClientStep step = handle_relay_client_message(loop, *envelope, now);
    check_server(*relay, me);
    // The queue is not drained here: that would make room, and the fillers are blank envelopes not
    // meant for the encoding check.
    if (scene & 0x04) {
      // A full queue stays full: the refusals and answers are dropped.
    } else {
      drain(mine.receiver);
    }
    drain(theirs.receiver);
    if (step == RelayClientStep::protocol_error) break;
    // The frame's size sets the pause, 300 to 1000 ms: 21 bytes give 300 + 100 * 5 = 800. Inputs
    // can so vary the pace without spending bytes on it. Tunnel arrivals skip this and take no
    // time.
    now += std::chrono::milliseconds(300 + 100 * (frame.size() % 8));
  }
}

}  // namespace tarnuvo::relay::fuzz
