/*
 * Feeds a run of control frames to the relay client's message handler and checks each step against
 * a model kept beside it. The model is the list of waiting requests: for each request put into the
 * session entry it keeps the receiving end, so an answer is seen as the requester would see it.
 * After each frame the loop polls these receivers, then compares the entry's request count and
 * peer list with what that frame allows. An input byte chooses the starting state, and the frames
 * follow it.
 */
#include "relay_client_fuzz_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "relay_fuzz_input.hpp"
#include "tarnuvo/protocol/protocol.hpp"
#include "tarnuvo/relay/relay_client.hpp"
#include "tarnuvo/relay/relay_support.hpp"

namespace tarnuvo::relay::fuzz {
namespace {

void hold(bool property) {
  // Abort rather than assert, so the check also stands in builds with NDEBUG and libFuzzer records
  // the input as a crash.
  if (!property) std::abort();
}

Bytes32 client_fuzz_device(std::uint8_t fill) {
  Bytes32 id{};
  id.fill(fill);
  return id;
}

// One request the harness entered, and what became of it.
struct Waiting {
  Bytes32 target{};
  std::array<std::uint8_t, 16> id{};
  // The sending end sits in the pending request, so whatever the handler answers arrives here.
  async::OneshotReceiver<TunnelReply> answer;
  // Set by the first answer; a second one from the same receiver then fails the check in the loop.
  bool answered = false;
};

std::size_t entered_requests(RelayState& relay, const Bytes32& relay_id) {
  return relay.clients.with([&](const RelayClientState& clients) {
    std::size_t count = 0;
    const auto found = clients.sessions.find(relay_id);
    // No entry counts as zero, which agrees with the empty waiting list of a scene without one.
    if (found == clients.sessions.end()) return count;
    for (const auto& [target, queue] : found->second.pending_requests) {
      hold(!queue.empty());  // an emptied queue goes with its last request
      count += queue.size();
    }
    return count;
  });
}

// Returns a copy, so the lists from before and after a step can be compared once the handler has
// changed the entry.
std::vector<RelayPeer> entry_peers(RelayState& relay, const Bytes32& relay_id) {
  return relay.clients.with([&](const RelayClientState& clients) {
    const auto found = clients.sessions.find(relay_id);
    return found == clients.sessions.end() ? std::vector<RelayPeer>{} : found->second.peers;
  });
}

}  // namespace

void run_relay_client_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const std::uint8_t scene = data[0];
  auto relay = relay_state_new();
  state::EngineContextSetup setup;
  setup.initial_display_name = "Client";
  // The context gets the same relay state that the checks read, so changes made through it show up
  // in them.
  setup.relay = relay;
  auto context = std::make_shared<state::EngineContext>(std::move(setup));

  const Bytes32 relay_id = client_fuzz_device(0x52);
  const Bytes32 first = client_fuzz_device(0x41);
  const Bytes32 second = client_fuzz_device(0x42);
  const bool newer_session = (scene & 0x20) != 0;
  const bool no_entry = (scene & 0x40) != 0;
  std::vector<Waiting> waiting;
  // Makes both ends of one request: the returned half goes into a queue, the other into the
  // waiting list. Both are appended in the same order, so within a target a lower index means an
  // older request, which the ready check below relies on.
  auto enter = [&](const Bytes32& target, std::uint8_t id_fill) {
    auto reply = async::make_oneshot<TunnelReply>();
    auto request = std::make_shared<PendingTunnelRequest>();
    request->request_id.fill(id_fill);
    request->reply = std::move(reply.sender);
    Waiting entry;
    entry.target = target;
    entry.id = request->request_id;
    entry.answer = std::move(reply.receiver);
    waiting.push_back(std::move(entry));
    return request;
  };
  if (!no_entry) {
    relay->clients.with([&](RelayClientState& clients) {
      // The index operator creates the entry, so a scene with no requests still has a session with
      // one peer.
      SavedRelaySession& session = clients.sessions[relay_id];
      session.generation = newer_session ? 2 : 1;
      // A peer to start from, so that a list wrongly cleared or replaced differs from the copy
      // taken before the step.
      session.peers.push_back(RelayPeer{client_fuzz_device(0x60), "Before", "linux", {}});
      // Scene 0x0A gives 0x0A & 7 = 2 requests here (0xA0, 0xA1) and (0x0A >> 3) & 3 = 1 below
      // (0xB0). A count of zero creates no queue, as an empty one would fail entered_requests.
      for (std::uint8_t i = 0; i < (scene & 0x07); ++i) {
        session.pending_requests[first].push_back(enter(first, static_cast<std::uint8_t>(0xA0 + i)));
      }
      for (std::uint8_t i = 0; i < ((scene >> 3) & 0x03); ++i) {
        session.pending_requests[second].push_back(enter(second, static_cast<std::uint8_t>(0xB0 + i)));
      }
    });
  }

  RelayControlState control;
  control.context = context;
  control.relay_id = relay_id;
  // Fixed at 1: it matches the entry's generation unless the scene made that 2.
  control.generation = 1;
  control.relay_address = identity::SocketAddress::v4({127, 0, 0, 1}, 4000);
  control.state.state = protocol::SessionPhase::relay_active;

  for (const auto frame : relay_input_frames(data, size)) {
    auto envelope = protocol::decode_control_frame(frame);
    if (!envelope) break;  // a read failure ends the connection
    const std::vector<RelayPeer> peers_before = entry_peers(*relay, relay_id);
    const RelayControlStep step = handle_relay_control_message(control, *envelope);

    std::size_t answered_now = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& request = waiting[i];
      auto answer = request.answer.try_receive();
      if (!answer) continue;
      hold(!request.answered);
      request.answered = true;
      ++answered_now;
      if (const auto* ready = std::get_if<protocol::RelayTunnelReady>(&*answer)) {
        // The whole message must match, token and tunnel id included; a ready answer to any other
        // kind of frame fails on the null pointer.
        const auto* sent = std::get_if<protocol::RelayTunnelReady>(&envelope->payload);
        hold(sent != nullptr && *sent == *ready);
        hold(std::equal(request.target.begin(), request.target.end(), ready->peer_device_id.begin(),
                        ready->peer_device_id.end()));
        // The oldest of its target: no earlier one of the target still waits.
        for (std::size_t j = 0; j < i; ++j) hold(waiting[j].target != request.target || waiting[j].answered);
      } else {
        const auto& refused = std::get<TunnelRefused>(*answer);
        const auto* sent = std::get_if<protocol::ErrorDetail>(&envelope->payload);
        hold(sent != nullptr && sent->related_message_id.has_value());
        hold(std::equal(request.id.begin(), request.id.end(), sent->related_message_id->begin(),
                        sent->related_message_id->end()));
        // The requester gets the message key, such as "relay.peer_offline", as its code, not the
        // numeric error code.
        hold(refused.code == sent->message_key);
      }
    }
    // One frame settles one request at most, even when several wait for the same target.
    hold(answered_now <= 1);
    const std::size_t unanswered = static_cast<std::size_t>(
        std::count_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return !w.answered; }));
    // Catches a request dropped without an answer, or answered but left in its queue. With three
    // entered and one refused, both sides must be 2.
    hold(entered_requests(*relay, relay_id) == unanswered);

    const std::vector<RelayPeer> peers_after = entry_peers(*relay, relay_id);
    const auto* sync = std::get_if<protocol::RelayPeerSync>(&envelope->payload);
    if (sync && !newer_session && !no_entry && step == RelayControlStep::go_on) {
      // The expected list comes from the relay's own conversion, so the loop below also compares
      // the raw device ids with those sent.
      hold(peers_after == relay_peers_from_info(sync->peers));
      for (const RelayPeer& peer : peers_after) {
        const auto listed = std::find_if(sync->peers.begin(), sync->peers.end(), [&](const protocol::RelayPeerInfo& info) {
          return std::equal(peer.device_id.begin(), peer.device_id.end(), info.device_id.begin(), info.device_id.end());
        });
        hold(listed != sync->peers.end());
      }
    } else {
      hold(peers_after == peers_before);
    }
    // Leaving comes after the checks, so the last step is checked too.
    if (step == RelayControlStep::leave) break;
  }
}

}  // namespace tarnuvo::relay::fuzz
