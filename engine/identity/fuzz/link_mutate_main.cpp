// Random mutations of the committed link corpus through the fuzz entry, for
// builds without libFuzzer (g++ with the sanitizers). Not coverage-guided:
// it flips, replaces, inserts, cuts and splices bytes of the seeds and runs
// each result once.
//   tarnuvo_link_mutate <corpus folder> [seconds=60] [random seed=1]
//   tarnuvo_link_mutate --write-seeds <corpus folder>
// On a sanitizer report or a broken rule the input is written to
// link-mutate-crash in the current folder.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "link_fuzz_input.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/links.hpp"
#include "tarnuvo/testing/mutation_driver.hpp"

namespace {

using Bytes = tarnuvo::testing::MutationBytes;
using namespace tarnuvo::identity;

// Applies one to four random edits in place. Byte 0 selects the reader, so the edits of the text
// work from index 1 on, and only the default case changes the selector. The same state of random
// gives the same edits.
void mutate(Bytes& input, const std::vector<Bytes>& seeds, std::mt19937_64& random) {
  // The zero byte is an entry like the others, so the table is measured with std::size and never
  // treated as a C string.
  static constexpr char kEdgeBytes[] = {'/', ':', '[', ']', '%', '.', '0', '9', 'f', 'F', ',', ' ', '\0', '\x80', '\xff', '#', '?'};
  const auto below = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::size_t steps = 1 + below(4);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (below(6)) {
      case 0:
        // Flips a single bit. The size test keeps below from being called with 0, which would be a
        // modulo by zero.
        if (input.size() > 1) input[1 + below(input.size() - 1)] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (input.size() > 1) input[1 + below(input.size() - 1)] = static_cast<std::uint8_t>(kEdgeBytes[below(std::size(kEdgeBytes))]);
        break;
      case 2:
        // The position runs from 1 to input.size(), so the byte can also be appended at the end.
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(1 + below(input.size())),
                     static_cast<std::uint8_t>(kEdgeBytes[below(std::size(kEdgeBytes))]));
        break;
      case 3:
        if (input.size() > 2) {
          const std::size_t from = 1 + below(input.size() - 1);
          // Cuts at most 16 bytes and never past the end: with 40 bytes and from at 30, the length
          // is 0 to 10. A length of 0 leaves the input as it was.
          const std::size_t to = from + below(std::min<std::size_t>(input.size() - from, 16) + 1);
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(from), input.begin() + static_cast<std::ptrdiff_t>(to));
        }
        break;
      case 4: {
        const Bytes& other = seeds[below(seeds.size())];
        if (other.size() > 1) {
          const std::size_t from = 1 + below(other.size() - 1);
          // Copies at least one byte of another seed, without its selector: with 10 bytes and from
          // at 4, the copy ends somewhere between 5 and 10. The source must be a different vector
          // from input, since inserting a vector's own range into itself is undefined.
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(1 + below(input.size())),
                       other.begin() + static_cast<std::ptrdiff_t>(from),
                       other.begin() + static_cast<std::ptrdiff_t>(from + below(other.size() - from) + 1));
        }
        break;
      }
      default:
        // Sends the same text to a reader that may differ from the one it was made for; 0 to 2
        // match the modulo 3 in the fuzz entry.
        if (!input.empty()) input[0] = static_cast<std::uint8_t>(below(3));
        break;
    }
  }
}

// Lays a seed out as the fuzz entry reads it, selector byte first: "address-v4" becomes a byte 2
// and 18 characters of text. A file of the same name is replaced.
void write_seed(const std::filesystem::path& dir, const std::string& name, std::uint8_t reader, const std::string& text) {
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(reader));
  out << text;
}

// The key is fresh on each call, so the link seeds differ from run to run, while the address seeds
// stay the same.
int write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto identity = generate_identity_key();
  if (!identity) return 1;
  constexpr std::uint64_t now = tarnuvo::identity::fuzz::kFuzzNow;
  LinkNonce nonce{};
  nonce.fill(0x42);
  const std::vector<SocketAddress> one{SocketAddress::v4({192, 168, 1, 20}, 40123)};
  std::vector<SocketAddress> many;
  for (std::uint8_t i = 1; i <= 7; ++i) many.push_back(SocketAddress::v4({10, 0, 0, i}, static_cast<std::uint16_t>(40000 + i)));
  many.push_back(*SocketAddress::parse("[fe80::1%3]:40123"));
  const auto connect_one = build_connect_link(*identity, nonce, one, now, now + 300);
  // Issued 100 s before the reading time and expiring 500 s after it, so its whole lifetime is the
  // 600 s limit while it is still valid when read.
  const auto connect_many = build_connect_link(*identity, nonce, many, now - 100, now + 500);
  const auto relay = build_relay_link(*identity, nonce, one, now, now + 600, "JOIN-code-7");
  // All links are checked before the first file is written, so a failure here leaves no partial
  // set.
  if (!connect_one || !connect_many || !relay) return 1;
  const std::string base(link_web_base());
  write_seed(dir, "connect-web", 0, *connect_one);
  write_seed(dir, "connect-eight", 0, *connect_many);
  const auto hash = connect_one->find('#');
  // Whatever follows the '#' is reused behind the scheme prefix, which gives the same link in its
  // other spelling.
  if (hash != std::string::npos) write_seed(dir, "connect-scheme", 0, std::string(kConnectScheme) + connect_one->substr(hash + 1));
  write_seed(dir, "relay-web", 1, *relay);
  const auto relay_hash = relay->find('#');
  if (relay_hash != std::string::npos) write_seed(dir, "relay-scheme", 1, std::string(kRelayScheme) + relay->substr(relay_hash + 1));
  write_seed(dir, "connect-as-relay", 1, *connect_one);
  write_seed(dir, "address-v4", 2, "192.168.1.20:40123");
  write_seed(dir, "address-v6", 2, "[2001:db8::5]:40123");
  write_seed(dir, "address-v6-scope", 2, "[fe80::1%3]:1");
  write_seed(dir, "address-port-0", 2, "192.168.1.20:0");
  write_seed(dir, "address-multicast", 2, "224.0.0.1:40123");
  write_seed(dir, "address-host", 2, "localhost:40123");
  write_seed(dir, "empty", 0, "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only exactly this form writes seeds; other argument lists go to the mutation driver.
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
  return tarnuvo::testing::run_mutation_driver(
      argc, argv,
      {"link-mutate-crash", " | --write-seeds <folder>", mutate, [](const std::uint8_t* data, std::size_t size) {
         tarnuvo::identity::fuzz::fuzz_link_input(data, size);
       }});
}
