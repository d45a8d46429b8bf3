/*
 * Turns one byte string into a repeatable run of the DNS codec and the responder. The packets
 * first pass through the codec alone, then enter an engine that has one made-up link, is browsing
 * and may hold a registration. Time is a local value moved by hand and the seed is fixed, so equal
 * bytes give equal runs.
 */
#include "fuzz_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "tarnuvo/discovery/dns_message.hpp"
#include "tarnuvo/discovery/mdns_engine.hpp"
#include "tarnuvo/discovery/resolution.hpp"

namespace tarnuvo::discovery::fuzz {
namespace {

using namespace std::chrono_literals;

// Unlike assert, this also stops release builds, and libFuzzer records the abort as a crash.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
  }
}

// Decoding then encoding normalises a message (compression, NSEC windows);
// from there encoding and decoding are stable.
void round_trip(std::span<const std::uint8_t> packet) {
  auto first = dns::decode(packet);
  if (!first) return;
  auto bytes = dns::encode(*first);
  if (!bytes) return;  // a decoded message can outgrow the cap once uncompressed names are compressed differently
  auto second = dns::decode(*bytes);
  check(second.has_value(), "an encoded message decodes");
  auto again = dns::encode(*second);
  check(again.has_value(), "a decoded encoding encodes");
  auto third = dns::decode(*again);
  check(third.has_value() && *third == *second, "encoding is stable after one round");
}

NetInterface link() {
  NetInterface i;
  i.index = 2;
  i.name = "fuzz0";
  i.addresses.push_back(InterfaceAddress{*identity::SocketAddress::parse("192.168.7.1:0"), 24});
  i.addresses.push_back(InterfaceAddress{*identity::SocketAddress::parse("[fe80::1%2]:0"), 64});
  return i;
}

}  // namespace

void run_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t flags = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::span<const std::uint8_t> first = rest;
  std::span<const std::uint8_t> second;
  if (flags & 4) {
    // The second half gets the odd byte: 5 bytes split into 2 and 3, and a single byte leaves the
    // first packet empty.
    first = rest.subspan(0, rest.size() / 2);
    second = rest.subspan(rest.size() / 2);
  }
  round_trip(first);
  if (!second.empty()) round_trip(second);

  Instant now = Instant(std::chrono::hours(1));
  MdnsEngine engine(MdnsEngineOptions{.seed = 7});
  engine.set_interfaces({link()}, now);
  if (flags & 2) {
    ServiceRegistration service{"_tarnuvo._tcp.local.", "Desk-00112233-abcdef01", "tarnuvo-001122334455.local.",
                                40123, {"v=1", "id=00112233445566778899aabbccddeeff", "name=Desk", "caps=a",
                                        "port=40123"}};
    check(engine.start_register(service, 1, now).has_value(), "registration starts");
    // Four steps of 260 ms make 1040 ms, which outlasts three probes 250 ms apart.
    for (int i = 0; i < 4; ++i) engine.on_time(now += 260ms);
  }
  check(engine.browse("_tarnuvo._tcp.local.", now).has_value(), "browse starts");
  // A source port other than 5353 marks a legacy querier, which gets unicast answers.
  const auto source = *identity::SocketAddress::parse((flags & 1) ? "192.168.7.9:40000" : "192.168.7.9:5353");
  auto feed = [&](std::span<const std::uint8_t> packet) {
    engine.on_packet(packet, source, 2, now);
    engine.on_time(now);
    for (auto& out : engine.take_events()) {
      if (auto* resolved = std::get_if<ServiceResolved>(&out.event)) {
        if (auto o = observation_from_resolved(*resolved)) {
          check(!o->addresses.empty() && o->addresses.size() <= 16, "observations hold 1 to 16 addresses");
        }
      }
    }
    // The first call also drains what the registration and browse queued.
    for (const auto& d : engine.take_datagrams()) {
      check(d.bytes.size() <= dns::kMaxPacket, "sent datagrams stay within the cap");
      check(dns::decode(d.bytes).has_value(), "sent datagrams decode");
    }
  };
  feed(first);
  if (!second.empty()) {
    now += 1s;
    feed(second);
  }
  // Time passes: expiry, refresh and removal run over whatever was cached.
  now += 5000s;
  engine.on_time(now);
  (void)engine.take_events();
  // TTLs come from the input and can exceed 5000 s, so entries may remain and only the cap is
  // checked.
  check(engine.cache_size() <= kMaxCacheEntries, "the cache stays bounded");
}

}  // namespace tarnuvo::discovery::fuzz
