// Writes the generated seed inputs of the relay server's fuzz target:
//   tarnuvo_relay_seeds <corpus folder>
// (built on request in the test tree: cmake --build build/test --target
// tarnuvo_relay_seeds). Inputs libFuzzer found stay as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "relay_fuzz_input.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace protocol = tarnuvo::protocol;

template <class Message>
void add_frame(Bytes& input, std::uint8_t n, Message message) {
  auto envelope = protocol::make_envelope(protocol::Bytes(16, n), protocol::Bytes(16, 0x5A), std::move(message));
  auto frame = protocol::encode_control_frame(envelope);
  if (!frame) {
    std::fprintf(stderr, "seed frame %u does not encode\n", n);
    std::exit(2);
  }
  input.insert(input.end(), frame->begin(), frame->end());
}

protocol::RelayTunnelRequest request_to(std::uint8_t fill) {
  return protocol::RelayTunnelRequest{protocol::Bytes(32, fill)};
}

protocol::RelayRegister update(std::string name, std::string platform, std::vector<std::string> capabilities) {
  protocol::RelayRegister message;
  message.display_name = std::move(name);
  message.platform = std::move(platform);
  message.capabilities = std::move(capabilities);
  return message;
}

void write_seed(const std::filesystem::path& folder, const std::string& name, const Bytes& input) {
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
}

int write_seeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  struct Seed {
    const char* name;
    std::uint8_t scene;
    std::vector<int> requests;  // target fill bytes, in order
  };
  // 0x22 is the target, 0x11 the client itself, 0x33 nobody.
  const Seed tunnels[] = {
      {"tunnel-granted", 0x01, {0x22}},
      {"tunnel-self", 0x01, {0x11}},
      {"tunnel-offline", 0x00, {0x33}},
      {"tunnel-per-peer", 0x01, {0x22, 0x22, 0x22, 0x22, 0x22}},
      {"tunnel-disabled", 0x03, {0x22}},
      {"tunnel-queue-full", 0x05, {0x22, 0x11}},
      {"tunnel-no-permit", 0x09, {0x22}},
  };
  for (const Seed& seed : tunnels) {
    Bytes input{seed.scene};
    std::uint8_t n = 1;
    for (int fill : seed.requests) add_frame(input, n++, request_to(static_cast<std::uint8_t>(fill)));
    write_seed(folder, seed.name, input);
  }
  {
    Bytes input{0x01};
    add_frame(input, 1, update("New\xE2\x80\xAEName\n", "linux\x07", {"tls", "relay-v1\x1b"}));
    add_frame(input, 2, update("Again", "", {}));
    add_frame(input, 3, protocol::RelayHeartbeat{42});
    add_frame(input, 4, update("Again", "windows", {"tls"}));
    write_seed(folder, "update-then-heartbeat", input);
  }
  {
    Bytes input{0x01};
    add_frame(input, 1, protocol::RelayHeartbeat{1});
    protocol::Hello hello;
    hello.device_id = protocol::Bytes(32, 0x11);
    hello.display_name = "late hello";
    hello.nonce = protocol::Bytes(32, 0x01);
    hello.minimum_protocol_version = 1;
    hello.maximum_protocol_version = 1;
    add_frame(input, 2, hello);
    add_frame(input, 3, request_to(0x22));
    write_seed(folder, "hello-after-registering", input);
  }
  {
    Bytes input{0x01};
    add_frame(input, 1, request_to(0x22));
    const Bytes broken{0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    input.insert(input.end(), broken.begin(), broken.end());
    add_frame(input, 2, request_to(0x22));
    write_seed(folder, "undecodable-frame", input);
  }
  {
    // A granted tunnel, its two halves by held token, then tokens nobody
    // holds (the used ones are gone).
    Bytes input{0x01};
    add_frame(input, 1, request_to(0x22));
    auto add_record = [&](std::uint8_t first, std::uint8_t fill) {
      const Bytes record = {0, 0, 0, 36, 'T', 'N', 'R', '1'};
      input.insert(input.end(), record.begin(), record.end());
      input.push_back(first);
      input.insert(input.end(), 31, fill);
    };
    add_record(0, 0);
    add_record(0, 0);
    add_record(1, 0);
    add_record(7, 7);
    write_seed(folder, "rendezvous-halves", input);
  }
  {
    // A platform of 22 control bytes fits its 64-byte limit, but cleaned
    // for showing it grows to 66 bytes of U+FFFD; the peer list the other
    // client is sent must still encode.
    Bytes input{0x01};
    add_frame(input, 1, update("x", std::string(22, '\x01'), {}));
    write_seed(folder, "peer-list-platform-of-control-bytes", input);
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
