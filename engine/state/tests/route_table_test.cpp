/*
 * Pins down how fallback route keys are derived, how address lists are parsed, trimmed and merged,
 * and how a device id is looked up among paired routes. The expected key is rebuilt by hand with
 * blake3, so a change to the hashed bytes fails here. The lookup test fills the paired_devices of
 * an EngineContext of its own, then checks the wake signal and the generation counter that a route
 * change moves.
 */
#include "tarnuvo/state/route_table.hpp"

#include <gtest/gtest.h>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::state {
namespace {

identity::SocketAddress addr(std::string_view text) { return *identity::SocketAddress::parse(text); }

// The first byte is fixed, so ids with different fills differ only from the second byte on:
// id_of(7) is 5a 07 07 and so on.
Bytes32 id_of(std::uint8_t fill) {
  Bytes32 id{};
  id.fill(fill);
  id[0] = 0x5a;
  return id;
}

TEST(RouteTable, FallbackKeysHashTheDomainTheWordAndTheIdentity) {
  const Bytes32 id = id_of(7);
  std::string input("transfer-fallback-device-v1", 27);
  // One zero byte ends the domain text; the word and the raw identity bytes follow with nothing
  // between them.
  input.push_back('\0');
  input += "qr";
  input.append(reinterpret_cast<const char*>(id.data()), id.size());
  const Digest digest = blake3(input);
  const std::string expected = "fallback-" + to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  EXPECT_EQ(device_route_key(id), expected);
  // Nine characters of "fallback-" plus 32 hex digits for the first 16 digest bytes.
  EXPECT_EQ(expected.size(), 41u);

  // The key is taken over the text as entered: two spellings, two keys.
  const std::string short_form = "[2001:db8::5]:40123";
  const std::string long_form = "[2001:db8:0:0:0:0:0:5]:40123";
  EXPECT_EQ(addr(short_form), addr(long_form));
  auto manual = [](const std::string& text) {
    return fallback_device_key("manual", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  EXPECT_NE(manual(short_form), manual(long_form));
  EXPECT_NE(manual(short_form), fallback_device_key("qr", std::span(reinterpret_cast<const std::uint8_t*>(short_form.data()), short_form.size())));
}

TEST(RouteTable, AddressListRoutines) {
  // Parsing skips what does not parse, keeps order and duplicates.
  EXPECT_EQ(parse_socket_addrs({"192.168.1.2:5000", "host:5000", "[::1]:6000", "[::1]:6000"}),
            (std::vector{addr("192.168.1.2:5000"), addr("[::1]:6000"), addr("[::1]:6000")}));

  // Removal takes every equal element; IPv6 scope ids make addresses differ.
  std::vector list{addr("10.0.0.1:1"), addr("[fe80::1%2]:9"), addr("10.0.0.1:1"), addr("[fe80::1]:9")};
  remove_socket_addr(list, addr("10.0.0.1:1"));
  EXPECT_EQ(list, (std::vector{addr("[fe80::1%2]:9"), addr("[fe80::1]:9")}));
  // Scope 3 equals neither scope 2 nor the address without a scope, so nothing is removed.
  remove_socket_addr(list, addr("[fe80::1%3]:9"));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(format_socket_addresses(list), "[fe80::1%2]:9,[fe80::1]:9");

  // The merge stops at 16 and skips what the target holds.
  struct Case {
    std::size_t held;
    std::size_t expected;
  };
  for (const Case c : {Case{16, 16}, Case{15, 16}, Case{3, 5}}) {
    std::vector<identity::SocketAddress> target;
    for (std::size_t i = 0; i < c.held; ++i) target.push_back(identity::SocketAddress::v4({10, 0, 0, 1}, static_cast<std::uint16_t>(i + 1)));
    const std::vector more{addr("10.0.0.1:1"), addr("10.0.0.2:1"), addr("10.0.0.3:1"), addr("10.0.0.2:1")};
    extend_unique_addresses(target, more);
    EXPECT_EQ(target.size(), c.expected) << c.held;
  }
}

TEST(RouteTable, DeviceTargetIsFoundUnderEitherIdentityForm) {
  EngineContextSetup setup;
  setup.local_device_id = std::string(32, '0');
  EngineContext context(std::move(setup));
  const Bytes32 by_bytes = id_of(1);
  const Bytes32 by_prefix = id_of(2);
  const Bytes32 by_text = id_of(3);
  context.paired_devices.with([&](auto& routes) {
    routes["b-typed"] = RouteEntry{.addresses = {addr("192.0.2.1:1")}};
    routes["c-bytes"] = RouteEntry{.identity = RouteIdentity::device_id(by_bytes)};
    routes["d-prefix"] = RouteEntry{.identity = RouteIdentity::discovery_id(device_id_prefix_hex(by_prefix))};
    routes["e-text"] = RouteEntry{.identity = RouteIdentity::discovery_id(to_hex(by_text))};
    // Key order decides between two entries of one device.
    routes["a-first"] = RouteEntry{.identity = RouteIdentity::discovery_id(device_id_prefix_hex(by_bytes))};
  });
  // Both "a-first" (hex prefix) and "c-bytes" (raw id) name this device; the lower key wins
  // although it was inserted last.
  EXPECT_EQ(find_device_target(context, by_bytes), "a-first");
  EXPECT_EQ(find_device_target(context, by_prefix), "d-prefix");
  EXPECT_EQ(find_device_target(context, by_text), "e-text");
  EXPECT_EQ(find_device_target(context, id_of(4)), std::nullopt);

  // The ticket is taken before the notification, so it can observe that signal being raised.
  const auto ticket = context.wake_signal->listen();
  notify_route_change(context);
  EXPECT_TRUE(ticket.raised());
  EXPECT_EQ(context.device_generation.load(), 1u);
}

}  // namespace
}  // namespace tarnuvo::state
