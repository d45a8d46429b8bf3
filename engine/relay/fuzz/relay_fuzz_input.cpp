#include "relay_fuzz_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/commands/device_entries.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/protocol/protocol.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/relay/relay_session.hpp"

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
    auto next = queue.try_receive();
    if (!next) return;
    require(protocol::encode_control_frame(*next).has_value());
  }
}

void check_server(const RelayState& relay, const Bytes32& me) {
  relay.server.with([&](const RelayServerState& server) {
    require(server.tunnels.size() + server.local_waiters.size() <= kMaxPendingTunnels);
    std::map<Bytes32, std::size_t> per_initiator;
    for (const auto& [id, tunnel] : server.tunnels) {
      require(tunnel && tunnel->tunnel_id == id);
      require(++per_initiator[tunnel->initiator_device_id] <= kMaxTunnelsPerInitiator);
      require(server.tokens.contains(tunnel->initiator_token) && server.tokens.contains(tunnel->responder_token));
    }
    require(server.tokens.size() == 2 * server.tunnels.size());
    if (auto found = server.online_clients.find(me); found != server.online_clients.end()) {
      const OnlineRelayClient& client = found->second;
      require(commands::display_safe_text(client.display_name) == client.display_name);
      require(commands::display_safe_text(client.platform) == client.platform);
    }
  });
}

}  // namespace

std::vector<std::span<const std::uint8_t>> relay_input_frames(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> frames;
  if (size < 1) return frames;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    std::size_t take = rest.size();
    if (rest.size() >= protocol::kFramePrefixLength) {
      const std::uint64_t declared = protocol::frame_body_length(rest.first<4>());
      take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), declared + protocol::kFramePrefixLength));
    }
    frames.push_back(rest.first(take));
    rest = rest.subspan(take);
  }
  return frames;
}

void run_relay_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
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
  auto my_outbound = std::make_shared<RelayOutbound>(RelayOutbound{mine.sender});
  relay->server.with([&](RelayServerState& server) {
    server.enabled = (scene & 0x02) == 0;
    OnlineRelayClient self;
    self.device_id = me;
    self.display_name = "Client";
    self.platform = "linux";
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
    while (mine.sender.try_send(protocol::Envelope{})) {
    }
  }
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
  Clock::SteadyTime now{std::chrono::seconds(1000)};

  for (const auto frame : relay_input_frames(data, size)) {
    auto envelope = protocol::decode_control_frame(frame);
    if (!envelope) break;  // the session ends with io_error
    const RelayClientStep step = handle_relay_client_message(loop, *envelope, now);
    check_server(*relay, me);
    if (scene & 0x04) {
      // A full queue stays full: the refusals and answers are dropped.
    } else {
      drain(mine.receiver);
    }
    drain(theirs.receiver);
    if (step == RelayClientStep::protocol_error) break;
    now += std::chrono::milliseconds(300 + 100 * (frame.size() % 8));
  }
}

}  // namespace tarnuvo::relay::fuzz
