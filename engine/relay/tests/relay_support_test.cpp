// Join codes, back-off, labels and the small relay routines.
#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include "tarnuvo/protocol/protocol.hpp"
#include "tarnuvo/relay/relay_support.hpp"
#include "tarnuvo/state/route_table.hpp"

namespace tarnuvo::relay::support_test {

using testing::address;
using testing::device;

TEST(JoinCode, NineCharactersAndBytesModulo32) {
  const std::array<std::uint8_t, 8> low{0, 1, 2, 3, 28, 29, 30, 31};
  std::array<std::uint8_t, 8> high = low;
  // Adds 160, a multiple of 32, so each remainder stays the same: 31 becomes 191, which still fits
  // in a byte and again gives 31.
  for (auto& b : high) b = static_cast<std::uint8_t>(b + 32 * 5);
  // Bytes 0 to 3 pick the first four characters of the alphabet and 28 to 31 the last four. As 256
  // is a multiple of 32, each character is reached by exactly eight byte values, so random bytes
  // favour none.
  EXPECT_EQ(join_code_from_bytes(low), "ABCD-6789");
  EXPECT_EQ(join_code_from_bytes(high), join_code_from_bytes(low));
  // Generated codes are random, so their form is checked and not their value: four characters, a
  // hyphen, four characters.
  for (int i = 0; i < 50; ++i) {
    const std::string code = generate_join_code();
    ASSERT_EQ(code.size(), 9u);
    EXPECT_EQ(code[4], '-');
    for (std::size_t k = 0; k < code.size(); ++k) {
      if (k != 4) {
        EXPECT_NE(kJoinCodeAlphabet.find(code[k]), std::string_view::npos) << code;
      }
    }
  }
}

TEST(JoinCode, NormalisedComparison) {
  EXPECT_EQ(normalize_join_code("abcd-2345"), "ABCD2345");
  EXPECT_EQ(normalize_join_code(" ab cd "), "ABCD");
  // The literal is split because a hex escape takes in every hex digit that follows, and b and c
  // would count as such. Both bytes of the non-ASCII letter are dropped.
  EXPECT_EQ(normalize_join_code("\xC3\xA4" "bc-1"), "BC1");
  // Nothing is left of a code made of hyphens. The four-character minimum in the match keeps two
  // such empty results from counting as equal.
  EXPECT_EQ(normalize_join_code("--"), "");
  struct Case {
    std::string stored;
    std::string presented;
    bool matches;
  };
  const Case cases[] = {
      {"ABCD-2345", "abcd2345", true},
      {"ABCD-2345", " ab cd-23.45 ", true},
      {"ABCD-2345", "ABCD-2346", false},
      {"AB-1", "AB-1", false},                    // under 4 letters and digits never match
      {"ABC", "ABC", false},
      {"\xC3\x84" "BCD-2345", "BCD2345", true},   // a non-ASCII letter is dropped
      {"\xC3\x84" "BCD-2345", "ABCD2345", false},
      {"0OIL", "OO1L", false},                   // no look-alike mapping
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_code_matches(c.stored, c.presented), c.matches) << c.stored << " / " << c.presented;
    // Both sides are normalised in the same way, so swapping the stored and the presented code
    // must not change the answer.
    EXPECT_EQ(join_code_matches(c.presented, c.stored), c.matches) << "order matters for " << c.stored;
  }
}

TEST(JoinFailures, BackOffDoublesToSixtySeconds) {
  std::map<std::string, JoinFailure> failures;
  const Clock::SteadyTime t0 = Clock::SteadyTime(std::chrono::hours(5));
  // The wait doubles from 1 to 32 seconds; the seventh failure would give 64 and is cut to 60,
  // where it stays.
  const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  Clock::SteadyTime now = t0;
  for (int seconds : expected) {
    record_join_failure(failures, "10.0.0.9", now);
    EXPECT_EQ(failures.at("10.0.0.9").blocked_until - now, std::chrono::seconds(seconds));
    // 100 seconds is longer than the longest block, so each failure arrives after the previous
    // block has run out. The wait still grows, which shows that an expired block does not reset
    // the count.
    now += std::chrono::seconds(100);
  }
  EXPECT_EQ(failures.at("10.0.0.9").failures, 9u);
}

TEST(JoinFailures, FullMapEvictsTheOldestLastFailureOnlyForANewKey) {
  std::map<std::string, JoinFailure> failures;
  const Clock::SteadyTime t0 = Clock::SteadyTime(std::chrono::hours(5));
  for (int i = 0; i < 128; ++i) {
    // Key "k050" failed first; the rest later, in key order.
    const int age = i == 50 ? 0 : i + 1000;
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", i);
    record_join_failure(failures, key, t0 + std::chrono::milliseconds(age));
  }
  record_join_failure(failures, "k010", t0 + std::chrono::hours(1));  // tracked: evicts nothing
  EXPECT_EQ(failures.size(), 128u);
  EXPECT_TRUE(failures.contains("k050"));
  // The map already holds 128 entries, so the new key needs a place: "k050" goes and the size
  // stays the same.
  record_join_failure(failures, "new", t0 + std::chrono::hours(1));
  EXPECT_EQ(failures.size(), 128u);
  EXPECT_FALSE(failures.contains("k050"));
  EXPECT_TRUE(failures.contains("new"));
}

TEST(RelayLabels, PlatformPortAndIds) {
  // Known names match in any letter case, and a finished label such as "iPhone / iPad" passes
  // through unchanged, so applying the function twice does no harm. An unknown name is only put
  // into lower case.
  const std::pair<std::string, std::string> labels[] = {
      {"Windows", "Windows"}, {"IOS", "iPhone / iPad"}, {"iPhone / iPad", "iPhone / iPad"}, {"macos", "macOS"},
      {"LINUX", "Linux"},     {"android", "Android"},   {"BeOS", "beos"},                   {"", ""},
  };
  for (const auto& [in, out] : labels) EXPECT_EQ(relay_platform_label(in), out) << in;
  EXPECT_EQ(port_setting_text(std::nullopt), "none");
  EXPECT_EQ(port_setting_text(40123), "40123");
  Bytes32 id{};
  const std::uint8_t head[] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10};
  std::copy(std::begin(head), std::end(head), id.begin());
  // The first six bytes become twelve hex digits, with the leading zeros kept.
  EXPECT_EQ(short_device_id(id), "0001abcdef10");
  const std::string random_id = relay_random_id();
  EXPECT_EQ(random_id.size(), 8u);
  EXPECT_EQ(random_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RelayPeers, ListForOneRecipientAndIntake) {
  std::map<Bytes32, OnlineRelayClient> online;
  const Bytes32 recipient = device(0x10);
  online[recipient] = OnlineRelayClient{recipient, "Me", "linux", {}, 1, nullptr, nullptr};
  EXPECT_TRUE(relay_peer_list(online, recipient).empty());
  // Adds 33 other clients with first bytes from 0xa0 down to 0x80, one more than the list may
  // hold. They go in from largest to smallest, so the order of the result comes from the map and
  // not from insertion.
  for (std::uint8_t i = 0; i < 33; ++i) {
    const Bytes32 id = device(static_cast<std::uint8_t>(0xa0 - i));
    online[id] = OnlineRelayClient{id, "Peer", "windows", {"relay-v1"}, 1, nullptr, nullptr};
  }
  const auto peers = relay_peer_list(online, recipient);
  // The recipient has the smallest id of all, yet it must not use up one of the 32 places. The
  // list therefore runs from 0x80 to 0x9f.
  ASSERT_EQ(peers.size(), 32u);
  EXPECT_EQ(peers.front().device_id[0], 0xa0 - 32);  // smallest ids first
  EXPECT_EQ(peers.back().device_id[0], 0xa0 - 1);    // the largest other id is left out
  for (const auto& peer : peers) EXPECT_NE(peer.device_id[0], 0x10);

  std::vector<protocol::RelayPeerInfo> infos{
      {protocol::Bytes(32, 1), "One", "linux", {}},
      {protocol::Bytes(31, 2), "Short", "linux", {}},
      {protocol::Bytes(32, 3), "Three", "", {"platform-ios"}},
  };
  // An id of 31 bytes costs only its own entry; the others keep their order, and an empty platform
  // is no reason to drop one.
  const auto taken = relay_peers_from_info(std::move(infos));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].display_name, "One");
  EXPECT_EQ(taken[1].display_name, "Three");
  // Looks at the last byte to show that the id was copied over its full length.
  EXPECT_EQ(taken[1].device_id[31], 3);
}

// An entry the peer list could not be sent with is left out, and only that
// one: the list still encodes and carries every other client.
TEST(RelayPeers, EntriesThatWouldNotEncodeAreLeftOut) {
  struct Case {
    const char* name;
    OnlineRelayClient client;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  std::string platform_66;
  // 22 characters of three bytes each make 66 bytes, two over the limit. Counted as characters
  // they would fit, so this case fails if the length is not measured in bytes.
  for (int i = 0; i < 22; ++i) platform_66 += fffd;
  const Case cases[] = {
      {"platform over 64 bytes", {device(0x30), "P", platform_66, {}, 1, nullptr, nullptr}},
      {"name over 128 bytes", {device(0x30), std::string(129, 'n'), "linux", {}, 1, nullptr, nullptr}},
      {"empty name", {device(0x30), "", "linux", {}, 1, nullptr, nullptr}},
      {"capability over 64 bytes", {device(0x30), "C", "linux", {std::string(65, 'c')}, 1, nullptr, nullptr}},
      {"empty capability", {device(0x30), "C", "linux", {""}, 1, nullptr, nullptr}},
      {"name not UTF-8", {device(0x30), "bad\xFF", "linux", {}, 1, nullptr, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<Bytes32, OnlineRelayClient> online;
    const Bytes32 recipient = device(0x10);
    online[recipient] = OnlineRelayClient{recipient, "Me", "linux", {}, 1, nullptr, nullptr};
    online[device(0x20)] = OnlineRelayClient{device(0x20), "Before", "linux", {"tls"}, 1, nullptr, nullptr};
    // The id lies between those of "Before" and "After", so the list has to skip this entry and
    // carry on, not stop at it.
    online[c.client.device_id] = c.client;
    online[device(0x40)] = OnlineRelayClient{device(0x40), "After", "windows", {}, 1, nullptr, nullptr};
    auto peers = relay_peer_list(online, recipient);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].display_name, "Before");
    EXPECT_EQ(peers[1].display_name, "After");
    const auto envelope = protocol::make_envelope(protocol::Bytes(16, 1), protocol::Bytes(16, 2),
                                                  protocol::RelayPeerSync{std::move(peers)});
    EXPECT_TRUE(protocol::encode_control_frame(envelope).has_value());
  }
}

TEST(RelaySection, ClientEntriesAndAddressTexts) {
  std::map<Bytes32, OnlineRelayClient> online;
  online[device(2)] = OnlineRelayClient{device(2), "B", "linux", {}, 1, nullptr, nullptr};
  std::vector<storage::RelayAuthorizedClientRecord> rows{
      {device(3), "C\xE2\x80\xAE", "IOS", 1, 9},
      {device(2), "B", "windows", 1, 5},
  };
  // The rows' own order must survive: device(3) stays ahead of device(2), although the map of
  // online clients sorts by id.
  const auto entries = relay_client_entries(std::move(rows), online);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].device_id, to_hex(device(3)));
  // The three bytes after the C are a right-to-left override, which could reorder the text around
  // the name on screen. It is replaced by U+FFFD and not simply removed.
  EXPECT_EQ(entries[0].name, "C\xEF\xBF\xBD");
  EXPECT_EQ(entries[0].platform, "iPhone / iPad");
  EXPECT_FALSE(entries[0].online);
  EXPECT_TRUE(entries[1].online);

  // The number beside each address picks the word in front of it: 0, 1 and 2 have names of their
  // own, while 255 falls through to "other".
  const auto texts = relay_address_texts({{address("192.168.1.20:40123"), 0},
                                          {address("[fd00::5]:40123"), 1},
                                          {address("10.8.0.2:40123"), 2},
                                          {address("100.64.0.1:40123"), 255}});
  EXPECT_EQ(texts, (std::vector<std::string>{"lan 192.168.1.20:40123", "hotspot [fd00::5]:40123",
                                             "vpn 10.8.0.2:40123", "other 100.64.0.1:40123"}));
}

TEST(RelayWake, MatchesByKeyOnlyWhileNotRegistered) {
  const Bytes32 relay = device(0x44);
  const std::string qr = state::device_route_key(relay);
  const std::string short_key = state::device_id_prefix_hex(relay);
  struct Case {
    bool connected;
    std::set<std::string> keys;
    bool woken;
  };
  // Either key is enough to wake a session that is not connected, while a connected one is left
  // alone even when both keys match.
  const Case cases[] = {
      {true, {qr, short_key}, false},
      {false, {short_key}, true},
      {false, {qr}, true},
      {false, {to_hex(relay)}, false},  // the full id is not tried
      {false, {}, false},
  };
  for (const Case& c : cases) {
    // A fresh session with only the connected flag set, so the outcome depends on that flag and
    // the keys and not on a name or addresses.
    SavedRelaySession session;
    session.connected = c.connected;
    EXPECT_EQ(relay_wake_match(c.keys, relay, session), c.woken);
  }
}

}  // namespace tarnuvo::relay::support_test
