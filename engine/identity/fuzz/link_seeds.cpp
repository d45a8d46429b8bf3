// Writes the generated seed inputs of the link fuzz target:
//   tarnuvo_link_seeds <corpus folder>
// (built on request in the test tree). Inputs libFuzzer found stay as they are.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link_fuzz_input.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/links.hpp"

namespace {

using namespace tarnuvo::identity;

// The selector byte comes before the text and has to agree with the switch in fuzz_link_input: 0
// for connect links, 1 for relay links, 2 for addresses.
void write_seed(const std::filesystem::path& dir, const std::string& name, std::uint8_t reader, const std::string& text) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(reader));
  out << text;
}

int write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto identity = generate_identity_key();
  if (!identity) return 1;
  // The links are dated from the fixed reading time and not from the clock, so they do not expire
  // as the corpus ages.
  constexpr std::uint64_t now = tarnuvo::identity::fuzz::kFuzzNow;
  LinkNonce nonce{};
  nonce.fill(0x42);
  const std::vector<SocketAddress> one{SocketAddress::v4({192, 168, 1, 20}, 40123)};
  std::vector<SocketAddress> many;
  for (std::uint8_t i = 1; i <= 7; ++i) many.push_back(SocketAddress::v4({10, 0, 0, i}, static_cast<std::uint16_t>(40000 + i)));
  many.push_back(*SocketAddress::parse("[fe80::1%3]:40123"));
  const auto connect_one = build_connect_link(*identity, nonce, one, now, now + 300);
  const auto connect_many = build_connect_link(*identity, nonce, many, now - 100, now + 500);
  // Expires exactly 600 s after the reading time, the last value the expiry check lets through.
  const auto relay = build_relay_link(*identity, nonce, one, now, now + 600, "JOIN-code-7");
  if (!connect_one || !connect_many || !relay) return 1;
  const std::string base(link_web_base());
  write_seed(dir, "connect-web", 0, *connect_one);
  write_seed(dir, "connect-eight", 0, *connect_many);
  const auto hash = connect_one->find('#');
  if (hash != std::string::npos) write_seed(dir, "connect-scheme", 0, std::string(kConnectScheme) + connect_one->substr(hash + 1));
  write_seed(dir, "relay-web", 1, *relay);
  const auto relay_hash = relay->find('#');
  if (relay_hash != std::string::npos) write_seed(dir, "relay-scheme", 1, std::string(kRelayScheme) + relay->substr(relay_hash + 1));
  // A well-formed link handed to the reader of the other kind.
  write_seed(dir, "connect-as-relay", 1, *connect_one);
  write_seed(dir, "address-v4", 2, "192.168.1.20:40123");
  write_seed(dir, "address-v6", 2, "[2001:db8::5]:40123");
  write_seed(dir, "address-v6-scope", 2, "[fe80::1%3]:1");
  // The fuzz entry aborts on an accepted address with port 0, so this seed holds the reader to
  // refusing it.
  write_seed(dir, "address-port-0", 2, "192.168.1.20:0");
  write_seed(dir, "address-multicast", 2, "224.0.0.1:40123");
  write_seed(dir, "address-host", 2, "localhost:40123");
  // The file still holds the selector byte, so the connect reader runs on an empty text; a file of
  // no bytes would return before any reader is called.
  write_seed(dir, "empty", 0, "");
  return 0;
}

}  // namespace

// Exit status 2 means wrong arguments, 1 that the key or a link could not be made, and 0 that
// write_seeds reached its end.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  return write_seeds(argv[1]);
}
