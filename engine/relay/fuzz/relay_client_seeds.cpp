// Writes the generated seed inputs of the relay client session's fuzz target:
//   tarnuvo_relay_client_seeds <corpus folder>
// (built on request in the test tree). Inputs libFuzzer found stay as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay_client_fuzz_input.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace protocol = tarnuvo::protocol;

// Appends one message as a complete frame, length prefix included, which is what the harness later
// splits on. The byte n fills the first 16-byte id and so tells the frames of a seed apart. A
// message that cannot be encoded ends the program with status 2, leaving the seeds already written
// in place.
template <class Message>
void add_message(Bytes& input, std::uint8_t n, Message message) {
  auto envelope = protocol::make_envelope(protocol::Bytes(16, n), protocol::Bytes(16, 0x5B), std::move(message));
  auto frame = protocol::encode_control_frame(envelope);
  if (!frame) {
    std::fprintf(stderr, "seed frame %u does not encode\n", n);
    std::exit(2);
  }
  input.insert(input.end(), frame->begin(), frame->end());
}

protocol::RelayTunnelReady ready_for(std::uint8_t target, const char* tunnel_id) {
  protocol::RelayTunnelReady ready;
  ready.token = protocol::Bytes(32, 0x0A);
  // One byte repeated 32 times, the same pattern the harness uses for its targets, so 0x41 names
  // the first of them.
  ready.peer_device_id = protocol::Bytes(32, target);
  ready.expires_in_ms = 15000;
  ready.tunnel_id = tunnel_id;
  return ready;
}

// Without a request the related id stays unset and the refusal names nobody. The harness compares
// the key, so that is what differs between seeds.
protocol::ErrorDetail refusal_of(std::optional<std::uint8_t> request, const char* key) {
  protocol::ErrorDetail detail;
  detail.code = protocol::ErrorCode::relay_busy;
  detail.message_key = key;
  if (request) detail.related_message_id = protocol::Bytes(16, *request);
  return detail;
}

// Ids count up from 0x10, so even 33 peers (0x10 to 0x30) stay distinct and apart from the waiting
// targets.
protocol::RelayPeerSync peers_of(std::size_t count) {
  protocol::RelayPeerSync sync;
  for (std::size_t i = 0; i < count; ++i) {
    sync.peers.push_back(protocol::RelayPeerInfo{protocol::Bytes(32, static_cast<std::uint8_t>(0x10 + i)),
                                                 "Peer " + std::to_string(i), "linux", {"tls", "relay-v1"}});
  }
  return sync;
}

void write_seed(const std::filesystem::path& folder, const std::string& name, const Bytes& input) {
  // Truncates, so a second run replaces a seed of the same name and leaves other files in the
  // folder alone.
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

int write_seeds(const std::filesystem::path& folder) {
  // An existing folder is fine; a real failure throws and ends the program, as nothing here
  // catches it.
  std::filesystem::create_directories(folder);
  // 0x41 and 0x42 are the targets that wait, 0x43 nobody's.
  {
    // Three requests wait for 0x41. The two readies go to 0xA0 and then 0xA1, the one for 0x43 to
    // nobody, so 0xA2 still waits at the end.
    Bytes input{0x03};
    add_message(input, 1, ready_for(0x41, "aaaa0001"));
    add_message(input, 2, ready_for(0x41, "aaaa0002"));
    add_message(input, 3, ready_for(0x43, "aaaa0003"));
    add_message(input, 4, protocol::RelayHeartbeat{7});
    write_seed(folder, "readies-oldest-first", input);
  }
  {
    Bytes input{0x0A};  // two for the first target, one for the second
    // Of 0xA0, 0xA1 and 0xB0, this settles 0xB0. The next two refusals match no request, the
    // fourth settles 0xA1 ahead of the older 0xA0, and the ready then goes to 0xA0.
    add_message(input, 1, refusal_of(0xB0, "relay.peer_offline"));
    add_message(input, 2, refusal_of(0x99, "relay.busy"));
    add_message(input, 3, refusal_of(std::nullopt, "relay.busy"));
    add_message(input, 4, refusal_of(0xA1, "relay.self_tunnel"));
    add_message(input, 5, ready_for(0x41, "aaaa0004"));
    write_seed(folder, "refusals-by-request-id", input);
  }
  {
    Bytes input{0x01};
    add_message(input, 1, peers_of(2));
    // An empty list is still a replacement: the two peers before it must go.
    add_message(input, 2, peers_of(0));
    add_message(input, 3, peers_of(32));
    write_seed(folder, "peer-lists", input);
  }
  {
    Bytes input{0x21};  // the entry is a newer session's
    add_message(input, 1, peers_of(3));
    add_message(input, 2, ready_for(0x41, "aaaa0005"));
    write_seed(folder, "peer-list-of-replaced-session", input);
  }
  {
    // The low bits ask for three requests, but bit 6 keeps them from being entered, so no frame
    // here may produce an answer.
    Bytes input{0x43};  // no entry at all
    add_message(input, 1, ready_for(0x41, "aaaa0006"));
    add_message(input, 2, refusal_of(0xA0, "relay.busy"));
    add_message(input, 3, peers_of(1));
    write_seed(folder, "relay-removed", input);
  }
  {
    Bytes input{0x01};
    protocol::RelayTunnelOffer offer;
    offer.token = protocol::Bytes(32, 0x0C);
    offer.peer_device_id = protocol::Bytes(32, 0x44);
    offer.expires_in_ms = 15000;
    offer.tunnel_id = "cccc0001";
    // The harness accepts an answer only on a ready or a refusal, so the offer and the heartbeat
    // must leave the request waiting for the last frame.
    add_message(input, 1, offer);
    add_message(input, 2, protocol::RelayHeartbeat{8});
    add_message(input, 3, ready_for(0x41, "aaaa0007"));
    write_seed(folder, "offer-then-heartbeat", input);
  }
  {
    Bytes input{0x02};
    add_message(input, 1, protocol::RelayHeartbeat{1});
    protocol::Hello hello;
    hello.device_id = protocol::Bytes(32, 0x52);
    hello.display_name = "late hello";
    hello.nonce = protocol::Bytes(32, 0x01);
    hello.minimum_protocol_version = 1;
    hello.maximum_protocol_version = 1;
    add_message(input, 2, hello);
    add_message(input, 3, ready_for(0x41, "aaaa0008"));
    write_seed(folder, "hello-after-registering", input);
  }
  {
    Bytes input{0x02};
    add_message(input, 1, ready_for(0x41, "aaaa0009"));
    // The prefix declares five bytes and all five are there, so the frame is cut correctly and
    // only its body fails to decode. The ready behind it is never handled.
    const Bytes broken{0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    input.insert(input.end(), broken.begin(), broken.end());
    add_message(input, 2, ready_for(0x41, "aaaa000a"));
    write_seed(folder, "undecodable-frame", input);
  }
  {
    // A 33rd peer fails validation: the list is never taken.
    Bytes input{0x01};
    add_message(input, 1, peers_of(2));
    Bytes oversized{0x00};
    add_message(oversized, 2, peers_of(32));
    // Built by hand, because add_message exits on a message the frame encoder refuses.
    // encode_envelope yields only the body, so the prefix is added here.
    auto envelope = protocol::make_envelope(protocol::Bytes(16, 3), protocol::Bytes(16, 0x5B), peers_of(33));
    Bytes body;
    protocol::encode_envelope(envelope, body);
    const auto length = static_cast<std::uint32_t>(body.size());
    // High byte first: a body of 0x0123 bytes gets the prefix 00 00 01 23.
    input.insert(input.end(), {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    input.insert(input.end(), body.begin(), body.end());
    write_seed(folder, "peer-list-of-33", input);
  }
  {
    // Seven requests and eight readies: each of the first seven settles the oldest left, and the
    // eighth finds none.
    Bytes input{0x07};
    for (std::uint8_t i = 0; i < 8; ++i) add_message(input, static_cast<std::uint8_t>(i + 1), ready_for(0x41, "aaaa00ff"));
    write_seed(folder, "more-readies-than-requests", input);
  }
  std::printf("seeds written to %s\n", folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  return write_seeds(argv[1]);
}
