// Discovery id text, naming and TXT of the advertisement, validation of
// advertisements and observations, routable addresses and scope classes.
#include <gtest/gtest.h>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/discovery/records.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery {
namespace {

using testing::addr;
using namespace std::chrono_literals;

DiscoveryId sequential_id() {
  DiscoveryId id{};
  // Gives 0x00, 0x11 and so on up to 15 * 0x11 = 0xff, which still fits a byte. Each hex digit
  // shows up, so a swapped or miscoded digit would be seen.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

TEST(DiscoveryId, TextFormRoundTripsAndRefusesEverythingElse) {
  const auto id = sequential_id();
  EXPECT_EQ(encode_id_hex(id), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(parse_id_hex("00112233445566778899aabbccddeeff").value(), id);

  struct Case {
    std::string text;
    std::string_view reason;
  };
  // The first two texts have the right 32 characters and fail on their content. The others have
  // 30, 0 and 33 characters and fail on length.
  const Case cases[] = {
      {"00112233445566778899aabbccddeefG", "contains a non-lowercase-hex character"},
      {"00112233445566778899AABBCCDDEEFF", "contains a non-lowercase-hex character"},
      {"00112233445566778899aabbccddee", "must contain 128 bits of lowercase hexadecimal"},
      {"", "must contain 128 bits of lowercase hexadecimal"},
      {"00112233445566778899aabbccddeeff0", "must contain 128 bits of lowercase hexadecimal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_id_hex(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().code(), "discovery.invalid_field");
    // The error carries the field and the reason as data. The field is named txt.id, after the TXT
    // record entry that holds this text.
    EXPECT_EQ(*parsed.error().get<InvalidField>(), (InvalidField{"txt.id", c.reason})) << c.text;
  }
}

TEST(DiscoveryId, IsTheFirstSixteenBytesOfTheDeviceId) {
  Bytes32 device{};
  // The device id runs from 0xa0 to 0xbf, so its two halves differ and taking the wrong one would
  // show in the text below.
  for (std::size_t i = 0; i < device.size(); ++i) device[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto id = discovery_id_of(device);
  EXPECT_EQ(encode_id_hex(id), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(AdvertisedNames, LabelInstanceHostAndTxtInOrder) {
  Advertisement ad{"Living Room PC", sequential_id(), 40123, {"relay-v1", "platform-linux"}};
  auto names = advertised_names(ad);
  // The space is dropped from the label, while the TXT entry further down keeps the name as it was
  // given.
  EXPECT_EQ(names.instance_label, "LivingRoomPC");
  // The instance name joins the label, the first four id bytes and the first eight hex characters
  // of a BLAKE3 hash. The hash is taken over the full display name, space included, not over the
  // label.
  EXPECT_EQ(names.instance_name, "LivingRoomPC-00112233-" + blake3_hex("Living Room PC").substr(0, 8));
  // The host name uses the first six id bytes, two more than the instance name, and does not
  // depend on the display name.
  EXPECT_EQ(names.host_name, "tarnuvo-001122334455.local.");
  EXPECT_EQ(names.txt, (std::vector<std::string>{"v=1", "id=00112233445566778899aabbccddeeff",
                                                 "name=Living Room PC", "caps=relay-v1,platform-linux",
                                                 "port=40123"}));

  ad.display_name = "\xe5\xae\xa2\xe5\x8e\x85";  // two CJK letters
  // None of the name's characters can go into the label, so a fixed word stands in and the label
  // is not empty.
  EXPECT_EQ(advertised_names(ad).instance_label, "Tarnuvo");
  ad.display_name = std::string(20, 'a') + std::string(20, 'B');
  names = advertised_names(ad);
  // Forty letters are cut to 32, which keeps the twenty "a" and the first twelve "B".
  EXPECT_EQ(names.instance_label, std::string(20, 'a') + std::string(12, 'B'));
  // 32 for the label, 1 + 8 for the id part and 1 + 8 for the hash part make 50, below the 63
  // bytes that DNS allows in one label.
  EXPECT_EQ(names.instance_name.size(), 50u);
}

TEST(Advertisement, RefusedWithTheFieldAndReason) {
  const Advertisement good{"Desk", sequential_id(), 9000, {"relay-v1"}};
  ASSERT_TRUE(validate_advertisement(good));
  // One label over the limit, each of them valid, so it is the count that is refused.
  std::vector<std::string> many(33, "a");
  // Each label is at its own limit of 64 bytes and the count is small. Only the joined length is
  // wrong: 3 * 64 plus two commas.
  std::vector<std::string> long_join(3, std::string(64, 'x'));  // 194 bytes joined
  struct Case {
    const char* what;
    Advertisement ad;
    InvalidField expected;
  };
  // Starts from a fresh copy of the valid advertisement, so a case differs from it in one field
  // and its error can come from nowhere else.
  auto with = [&](auto change) {
    Advertisement ad = good;
    change(ad);
    return ad;
  };
  // The NUL case passes the length 3 to std::string; without it the text would end at the NUL and
  // be the valid name "a".
  const Case cases[] = {
      {"129 bytes", with([](auto& a) { a.display_name = std::string(129, 'n'); }),
       {"advertisement.display_name", "must be within 1..=128 UTF-8 bytes"}},
      {"empty", with([](auto& a) { a.display_name.clear(); }),
       {"advertisement.display_name", "must be within 1..=128 UTF-8 bytes"}},
      {"NUL", with([](auto& a) { a.display_name = std::string("a\0b", 3); }),
       {"advertisement.display_name", "must not contain NUL"}},
      {"port 0", with([](auto& a) { a.port = 0; }), {"advertisement.port", "must be non-zero"}},
      {"no labels", with([](auto& a) { a.capabilities.clear(); }),
       {"advertisement.capabilities", "must contain bounded ASCII labels"}},
      {"33 labels", with([&](auto& a) { a.capabilities = many; }),
       {"advertisement.capabilities", "must contain bounded ASCII labels"}},
      {"underscore", with([](auto& a) { a.capabilities = {"relay_v1"}; }),
       {"advertisement.capabilities", "must contain bounded ASCII labels"}},
      {"65 bytes", with([](auto& a) { a.capabilities = {std::string(65, 'c')}; }),
       {"advertisement.capabilities", "must contain bounded ASCII labels"}},
      {"join over 192", with([&](auto& a) { a.capabilities = long_join; }),
       {"advertisement.capabilities", "must contain bounded ASCII labels"}},
  };
  for (const auto& c : cases) {
    auto result = validate_advertisement(c.ad);
    ASSERT_FALSE(result) << c.what;
    // Field and reason are both compared, so a case that is refused for another cause also fails
    // the test.
    EXPECT_EQ(*result.error().get<InvalidField>(), c.expected) << c.what;
  }
  // 32 labels that join to exactly 192 bytes pass.
  Advertisement edge = good;
  // The commas count towards the limit, because the labels travel as one joined TXT value.
  edge.capabilities.assign(32, "abcde");  // 32 * 5 + 31 = 191
  edge.capabilities[0] = "abcdef";        // 192
  EXPECT_TRUE(validate_advertisement(edge));
}

// The valid base for the table below. It is built anew for each case, so the change made by one
// case cannot reach the next.
DiscoveryObservation good_observation() {
  return DiscoveryObservation{"Desk-00112233-abcdef01._tarnuvo._tcp.local.", "Desk", {"relay-v1"},
                              {addr("192.168.1.5:9000")}, 120s, sequential_id()};
}

TEST(Observation, ValidationTable) {
  std::vector<SocketAddress> seventeen;
  // Seventeen distinct, routable addresses with a non-zero port, so the count is the one thing
  // wrong with them.
  for (int i = 1; i <= 17; ++i) seventeen.push_back(addr("10.0.0." + std::to_string(i) + ":9000"));
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(DiscoveryObservation&);
    // No value means that the observation must be accepted.
    std::optional<InvalidField> expected;
  };
  // A lambda may use a static local without capturing it, which is how the seventeen addresses
  // reach their case.
  static std::vector<SocketAddress> s_seventeen;
  s_seventeen = seventeen;
  // The lifetime is compared with its fraction: cut to whole seconds, 300.5 s would pass as 300.
  // The name rule is wider than its reason text, as it also refuses control characters and
  // direction marks, which could make a name read differently from its bytes. Capabilities may be
  // absent here, while an advertisement needs at least one.
  const Case cases[] = {
      {"valid", [](auto&) {}, std::nullopt},
      {"ttl exactly 300 s", [](auto& o) { o.ttl = 300s; }, std::nullopt},
      {"ttl exactly 1 s", [](auto& o) { o.ttl = 1s; }, std::nullopt},
      {"ttl 300.5 s", [](auto& o) { o.ttl = 300500ms; }, InvalidField{"observation.ttl", "must be within 1..=300 seconds"}},
      {"ttl 0.5 s", [](auto& o) { o.ttl = 500ms; }, InvalidField{"observation.ttl", "must be within 1..=300 seconds"}},
      {"no caps is fine", [](auto& o) { o.capabilities.clear(); }, std::nullopt},
      {"link-local v4", [](auto& o) { o.addresses = {addr("169.254.10.20:9000")}; }, std::nullopt},
      {"empty instance", [](auto& o) { o.instance.clear(); },
       InvalidField{"observation.instance", "must be bounded, non-empty UTF-8 without NUL"}},
      {"instance 256", [](auto& o) { o.instance = std::string(256, 'i'); },
       InvalidField{"observation.instance", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name NUL", [](auto& o) { o.display_name = std::string("a\0", 2); },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name not UTF-8", [](auto& o) { o.display_name = "\xff"; },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name with tab", [](auto& o) { o.display_name = "a\tb"; },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name with C1 control", [](auto& o) { o.display_name = "a\xc2\x85"; },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name with right-to-left override", [](auto& o) { o.display_name = "gpj\xe2\x80\xae.exe"; },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name with isolate", [](auto& o) { o.display_name = "a\xe2\x81\xa6"; },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name with Arabic letter mark", [](auto& o) { o.display_name = "a\xd8\x9c"; },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"name 129", [](auto& o) { o.display_name = std::string(129, 'n'); },
       InvalidField{"observation.display_name", "must be bounded, non-empty UTF-8 without NUL"}},
      {"empty cap", [](auto& o) { o.capabilities = {"a", ""}; },
       InvalidField{"observation.capabilities", "contains too many, empty, or oversized values"}},
      {"33 caps", [](auto& o) { o.capabilities.assign(33, "c"); },
       InvalidField{"observation.capabilities", "contains too many, empty, or oversized values"}},
      {"no addresses", [](auto& o) { o.addresses.clear(); },
       InvalidField{"observation.addresses", "must contain a bounded non-empty address list"}},
      {"17 addresses", [](auto& o) { o.addresses = s_seventeen; },
       InvalidField{"observation.addresses", "must contain a bounded non-empty address list"}},
      {"loopback", [](auto& o) { o.addresses = {addr("127.0.0.1:9000")}; },
       InvalidField{"observation.addresses", "contains an unroutable address or zero port"}},
      {"zero port", [](auto& o) { o.addresses = {addr("192.168.1.5:0")}; },
       InvalidField{"observation.addresses", "contains an unroutable address or zero port"}},
  };
  // Each case checks one rule on an otherwise valid observation, so the order in which the fields
  // are checked does not matter here.
  for (const auto& c : cases) {
    auto o = good_observation();
    c.change(o);
    auto result = validate_observation(o);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(*result.error().get<InvalidField>(), *c.expected) << c.what;
    }
  }
}

TEST(Addresses, RoutableTestAndScopeClasses) {
  struct Case {
    std::string address;
    bool unroutable;
    int scope;
  };
  const Case cases[] = {
      {"192.168.1.5:1", false, 0},   {"10.0.0.1:1", false, 0},       {"172.16.0.1:1", false, 0},
      {"172.31.255.1:1", false, 0},  {"172.32.0.1:1", false, 3},     {"8.8.8.8:1", false, 3},
      {"169.254.1.1:1", false, 5},   {"255.255.255.255:1", false, 3}, {"0.0.0.0:1", true, 3},
      {"127.0.0.1:1", true, 3},      {"127.255.0.9:1", true, 3},     {"224.0.0.251:1", true, 3},
      {"239.1.1.1:1", true, 3},      {"240.0.0.1:1", false, 3},      {"[fd00::1]:1", false, 1},
      {"[fc00::1]:1", false, 1},     {"[2001:db8::1]:1", false, 2},  {"[fe80::1]:1", false, 4},
      {"[febf::1]:1", false, 4},     {"[fec0::1]:1", false, 2},      {"[::]:1", true, 2},
      {"[::1]:1", true, 2},          {"[ff02::fb]:1", true, 2},      {"[::2]:1", false, 2},
  };
  for (const auto& c : cases) {
    auto a = addr(c.address);
    EXPECT_EQ(is_unroutable(a), c.unroutable) << c.address;
    EXPECT_EQ(classify_address_scope(a), c.scope) << c.address;
  }
  EXPECT_FALSE(has_unroutable_address({addr("192.168.1.5:9"), addr("[fe80::1%2]:9")}));
  // The port is part of this test: a good IP address with port 0 is enough to answer true.
  EXPECT_TRUE(has_unroutable_address({addr("192.168.1.5:9"), addr("192.168.1.6:0")}));
  // One bad address spoils the list, even when it comes after a good one.
  EXPECT_TRUE(has_unroutable_address({addr("192.168.1.5:9"), addr("[::1]:9")}));
}

TEST(DiscoveryErrorText, ProviderMessageIsCutAtACharacterBoundary) {
  // The two characters after the 255 letters take two bytes each, 259 in total. A cut at exactly
  // 256 would keep half of the first one and leave invalid UTF-8.
  std::string text(255, 'a');
  text += "\xc3\xa9\xc3\xa9";  // "é" crosses byte 256
  auto error = DiscoveryError::provider("register", text);
  EXPECT_EQ(error.code(), "discovery.provider");
  // The cut steps back to 255 bytes instead of keeping a broken character.
  EXPECT_EQ(error.get<ProviderFailure>()->message, std::string(255, 'a'));
  EXPECT_EQ(error.get<ProviderFailure>()->operation, "register");
  // An mDNS failure with a system error number, to see how it is turned into text and whether it
  // survives as data.
  MdnsFailure cause{MdnsFailureKind::socket, "bind_ipv4", EADDRINUSE, {}};
  auto wrapped = DiscoveryError::provider("start", cause);
  // The text is built from the failure's kind, its operation and the system's message for the
  // error number.
  EXPECT_EQ(wrapped.get<ProviderFailure>()->message, "mdns.socket: bind_ipv4: Address already in use");
  // The original failure stays attached, so callers can compare it and need not read the message.
  EXPECT_EQ(wrapped.get<ProviderFailure>()->cause, cause);
}

}  // namespace
}  // namespace tarnuvo::discovery
