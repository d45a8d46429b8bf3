/*
 * Pins down the helpers that turn raw peer data into the device list a user sees. Entries are
 * matched by key or address, sorted, filtered and labelled, text from peers is cleaned for
 * display, and a stable key is derived for a device. The cases are mostly tables with exact
 * expected values, and the functions under test get their input as arguments. The last test is the
 * exception: it writes a temporary file and runs an outside command to get its reference value.
 */
#include "tarnuvo/commands/device_entries.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::commands {
namespace {

using state::DashboardDevice;

// Sets only the two fields that matching and sorting look at here; the rest keep their defaults.
DashboardDevice listed(std::string id, std::vector<std::string> addresses) {
  DashboardDevice device;
  device.id = std::move(id);
  device.addresses = std::move(addresses);
  return device;
}

// The result is an index into `devices`, or nothing. A given key is final: when it matches no
// entry, the addresses are not tried, as the third row shows with an address that entry 2 lists.
TEST(FindDeviceEntry, KeyOrAddressNeverAFallbackEntry) {
  const std::string fallback = "fallback-00112233445566778899aabbccddeeff";
  const std::vector<DashboardDevice> devices{
      listed(fallback, {"10.0.0.5:4000"}),
      listed("aa00000000000000000000000000000a", {"10.0.0.6:4000"}),
      listed("bb00000000000000000000000000000b", {"10.0.0.5:4000", "10.0.0.7:4000"}),
  };
  struct Case {
    std::optional<std::string> key;
    std::vector<std::string> addresses;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {std::string("aa00000000000000000000000000000a"), {}, 1},
      {std::string("aa00000000000000000000000000000a"), {"10.0.0.5:4000"}, 1},  // the key decides alone
      {std::string("cc00000000000000000000000000000c"), {"10.0.0.7:4000"}, std::nullopt},
      {fallback, {}, std::nullopt},                                        // fallback entries never qualify
      {std::nullopt, {"10.0.0.5:4000"}, 2},                                // skips the fallback entry listing it
      {std::nullopt, {"10.0.0.9:4000", "10.0.0.6:4000"}, 1},
      {std::nullopt, {"10.0.0.6:4001"}, std::nullopt},                     // texts compared exactly
      {std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_device_entry(devices, c.key, c.addresses), c.expected)
        << c.key.value_or("<none>") << " " << (c.addresses.empty() ? "" : c.addresses.front());
  }
}

// Comparison is by byte value, so "B" (0x42) sorts before "a" (0x61), and "a" before the longer
// "ab".
TEST(DeviceList, SortsByBytesAndRemovesListedIds) {
  std::vector<DashboardDevice> devices{listed("b", {}), listed("fallback-1", {}), listed("a", {}), listed("ab", {}),
                                       listed("B", {})};
  sort_device_entries(devices);
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b", "fallback-1"}));

  remove_listed_devices(devices, {});
  EXPECT_EQ(devices.size(), 5u);
  // An id that matches no entry is ignored, and the entries that stay keep their order.
  remove_listed_devices(devices, {"a", "b", "missing"});
  ids.clear();
  for (const auto& d : devices) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "ab", "fallback-1"}));
}

// Words without the "platform-" prefix are passed over, including a bare "platform". The first
// word with the prefix settles the label: an unrecognised or empty rest gives "Other", and only a
// list with no such word gives "Unknown". Case counts, so "platform-Linux" is "Other".
TEST(PlatformLabel, FirstPlatformWordDecides) {
  struct Case {
    std::vector<std::string> words;
    std::string label;
  };
  const Case cases[] = {
      {{"tls", "platform-ios"}, "iPhone / iPad"},
      {{"platform-"}, "Other"},
      {{}, "Unknown"},
      {{"tls", "relay-v1"}, "Unknown"},
      {{"platform-windows"}, "Windows"},
      {{"platform-macos", "platform-linux"}, "macOS"},
      {{"platform-android"}, "Android"},
      {{"platform-linux"}, "Linux"},
      {{"platform-beos"}, "Other"},
      {{"platform-Linux"}, "Other"},
      {{"platform", "platform-linux"}, "Linux"},
  };
  for (const Case& c : cases) EXPECT_EQ(fallback_platform_label(c.words), c.label) << ::testing::PrintToString(c.words);
}

TEST(RouteAddresses, OnlyALinkedEntryOfThatDiscoveredId) {
  Bytes32 id{};
  id.fill(0x42);
  const auto address = identity::SocketAddress::parse("192.168.1.4:5000");
  ASSERT_TRUE(address);
  // The three entries carry the same address and differ only in their identity, so the identity
  // alone decides whether the address is returned.
  state::RouteEntry linked{{*address}, {}, state::RouteIdentity::device_id(id)};
  const std::string prefix = state::device_id_prefix_hex(id);
  EXPECT_EQ(route_entry_addresses_for_discovery_id(prefix, linked), std::vector{*address});
  EXPECT_EQ(route_entry_addresses_for_discovery_id(to_hex(id), linked), std::nullopt);  // the full id is not tried
  EXPECT_EQ(route_entry_addresses_for_discovery_id(std::string(32, '0'), linked), std::nullopt);
  // Even an entry whose discovery id equals the one asked for gives nothing, because it has not
  // been linked to a full device id.
  state::RouteEntry discovered{{*address}, {}, state::RouteIdentity::discovery_id(prefix)};
  EXPECT_EQ(route_entry_addresses_for_discovery_id(prefix, discovered), std::nullopt);
  state::RouteEntry typed{{*address}, {}, state::RouteIdentity::none()};
  EXPECT_EQ(route_entry_addresses_for_discovery_id(prefix, typed), std::nullopt);
}

TEST(DisplaySafeText, ReplacesControlAndDirectionCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The expected mark is U+FFFD, three bytes in UTF-8. Some literals are split after \xBD because
  // a following "b" or "c" would be read as another hex digit. In the truncated sequence each of
  // the two stray bytes gets its own mark.
  const Case cases[] = {
      {"Kitchen PC", "Kitchen PC"},
      {"Caf\xC3\xA9 \xE6\x97\xA5", "Caf\xC3\xA9 \xE6\x97\xA5"},
      {"a\nb\tc", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\xEF\xBF\xBDtxt.exe"},    // right-to-left override
      {"x\xE2\x81\xA6y", "x\xEF\xBF\xBDy"},                        // isolate
      {"\xC2\x85", "\xEF\xBF\xBD"},                                // C1 control
      {"bad\xFF", "bad\xEF\xBF\xBD"},                              // not UTF-8
      {"cut\xE6\x97", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(display_safe_text(c.in), c.out) << c.in;
}

// The limit applies to the output, not the input: 22 control bytes would become 66 bytes, so 21
// marks, 63 bytes, remain. A character that does not fit is dropped whole: "ab" plus fifteen
// 4-byte characters is 62 bytes, and the sixteenth would make 66.
TEST(DisplaySafeText, CutToALimitAtACharacterBoundary) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // 4 bytes
  std::string grins;
  for (int i = 0; i < 16; ++i) grins += grin;
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"within the limit", "linux", 64, "linux"},
      {"22 control bytes grow to 66", std::string(22, '\x01'), 64, [&] {
         std::string s;
         for (int i = 0; i < 21; ++i) s += replacement;
         return s;
       }()},
      {"64 bytes of 4-byte characters stay", grins, 64, grins},
      {"a 4-byte character across the limit", "ab" + grins, 64, "ab" + grins.substr(0, 60)},
      {"a 2-byte character across the limit", std::string(63, 'a') + "\xC3\xA9", 64, std::string(63, 'a')},
      {"not UTF-8 across the limit", std::string(62, 'a') + "\xFF", 64, std::string(62, 'a')},
      {"exactly at the limit", std::string(61, 'a') + replacement, 64, std::string(61, 'a') + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = display_safe_text(c.in, c.limit);
    EXPECT_EQ(out, c.out);
    EXPECT_LE(out.size(), c.limit);
    // A second pass must change nothing. A character cut in half would be turned into replacement
    // marks here.
    EXPECT_EQ(display_safe_text(out), out);  // whole characters only
  }
}

TEST(FallbackKey, EqualsTheDigestOfTheTaggedBytes) {
  // The key must match the digest any other implementation computes over the
  // same tagged bytes; b3sum is the independent reference.
  Bytes32 id{};
  // Gives each byte a different value; the largest is 31 * 7 = 217, so nothing wraps.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 7);
  const tarnuvo::testing::TempDir folder;
  const std::filesystem::path file = folder / "fallback_key_input.bin";
  {
    // The stream lives in its own block so that it is closed, and the bytes are on disk, before
    // the command reads the file.
    std::ofstream out(file, std::ios::binary);
    // 27 is the length of the tag without its terminator. The zero byte is written separately
    // because it is part of the hashed input, followed by "qr" and the 32 id bytes.
    out.write("transfer-fallback-device-v1", 27);
    out.put('\0');
    out.write("qr", 2);
    out.write(reinterpret_cast<const char*>(id.data()), id.size());
  }
  const std::string command = "b3sum --no-names --length 16 '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof(buffer) - 1, pipe);
  // The shell reports a missing command through its exit status, so the failure shows here and not
  // as a puzzling digest mismatch.
  ASSERT_EQ(::pclose(pipe), 0) << "b3sum is missing";
  std::string digest(buffer, read);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  EXPECT_EQ(state::device_route_key(id), "fallback-" + digest);
  // The 9 characters of "fallback-" and 32 hex digits for the 16 digest bytes.
  EXPECT_EQ(state::device_route_key(id).size(), 41u);
}

}  // namespace
}  // namespace tarnuvo::commands
