/*
 * Turns one raw input into a call of one link or address reader and checks whatever that reader
 * accepts. A refused text is a normal outcome and ends the run quietly; an accepted one passes
 * through check_link or check_address, and the first rule that fails ends the process in require.
 */
#include "link_fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/links.hpp"

namespace tarnuvo::identity::fuzz {

namespace {

// Aborts by itself, unlike assert, so the rules also hold in builds that define NDEBUG.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "link fuzz: %s\n", what);
  std::abort();
}

void check_address(const SocketAddress& address) {
  auto again = SocketAddress::parse(address.to_string());
  require(again && *again == address, "an accepted address does not read back from its text");
  require(address.port != 0, "an accepted address has port 0");
}

template <class Link>
void check_link(const Link& link) {
  require(!link.addresses.empty() && link.addresses.size() <= kLinkMaxAddresses, "address count out of range");
  for (const SocketAddress& address : link.addresses) check_address(address);
  // The first comparison guards the unsigned subtraction, which would wrap for an expiry before
  // kFuzzNow.
  require(link.expiry >= kFuzzNow && link.expiry - kFuzzNow <= kLinkMaxLifetimeSeconds, "expiry out of range");
  require(device_id_from_public_key(link.public_key) == link.device_id, "device id is not the key's digest");
}

}  // namespace

void fuzz_link_input(const std::uint8_t* data, std::size_t size) {
  // Without this return there would be no first byte to read, and size - 1 would wrap.
  if (size == 0) return;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The modulo gives every byte value a reader: 68 leaves 2 and goes to the address reader.
  switch (data[0] % 3) {
    case 0:
      if (auto link = parse_connect_link(text, kFuzzNow)) {
        require(text.size() <= kLinkMaxSize, "an accepted link is too long");
        check_link(*link);
      }
      break;
    case 1:
      if (auto link = parse_relay_link(text, kFuzzNow)) {
        require(text.size() <= kLinkMaxSize, "an accepted link is too long");
        check_link(*link);
        require(!link->join_code.empty(), "empty join code");
      }
      break;
    default:
      if (auto address = parse_link_socket_address(text)) {
        require(!text.empty() && text.size() <= 96, "an accepted address text has the wrong length");
        check_address(*address);
      }
      break;
  }
}

}  // namespace tarnuvo::identity::fuzz
