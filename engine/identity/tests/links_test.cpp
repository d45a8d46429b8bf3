/*
 * Builds signed connect and relay links with a fresh key and a manual clock, then parses them back
 * and checks both the values and the exact errors. A link is a prefix and fields separated by
 * slashes: version, expiry, device id, public key, nonce, addresses, for relay links a join code,
 * and the signature last. with_field changes one field and leaves the signature as it was, so a
 * test can tell which check refuses the link. Other tests exchange links with an independent
 * Python peer and cover typed addresses and the known prefixes.
 */
#include "tarnuvo/identity/links.hpp"

#include <gtest/gtest.h>

#include "python_peer.hpp"
#include "tarnuvo/common/clock.hpp"

namespace tarnuvo::identity {
namespace {

using testing::python_peer;

// Records a failure for a mistyped address and returns a default one, so it can be used inside
// tables and initializer lists, where ASSERT cannot stand.
SocketAddress addr(std::string_view text) {
  auto parsed = SocketAddress::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SocketAddress{});
}

// The 0 is the version number, which is filled in when an unsupported version could be read, as in
// the case for version 2 below.
LinkError invalid(std::string field, std::string reason) {
  return LinkError{LinkErrorKind::invalid_field, 0, std::move(field), std::move(reason)};
}
LinkError kind_only(LinkErrorKind kind) { return LinkError{kind, 0, {}, {}}; }

// Goes on searching behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Replaces the n-th "/"-separated field after the prefix of a link.
std::string with_field(const std::string& link, std::string_view prefix, std::size_t index, std::string_view value) {
  std::vector<std::string> fields;
  // The prefix is cut off first because it contains slashes of its own, which would be counted as
  // fields.
  std::string rest = link.substr(prefix.size());
  std::size_t start = 0;
  while (true) {
    auto end = rest.find('/', start);
    // The last field has no slash after it and runs to the end. It is added before the loop ends,
    // so an empty last field counts as well.
    fields.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // at() throws for an index past the last field, so a wrong index fails the test and does not
  // yield an unchanged link.
  fields.at(index) = std::string(value);
  std::string out(prefix);
  // The value goes in as it is, neither escaped nor signed again. It therefore suits the scheme
  // form, where escapes are not decoded.
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "/" : "") + fields[i];
  return out;
}

// Time comes from a manual clock, so expiries can be tested to the second. Each test gets its own
// key, and the nonce is fixed because the tests do not depend on its value.
class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = generate_identity_key();
    ASSERT_TRUE(identity.has_value());
    identity_ = std::make_unique<DeviceIdentity>(*identity);
    nonce_.fill(0xab);
  }

  std::uint64_t now() const { return *unix_seconds(clock_); }

  std::string connect_link(const std::vector<SocketAddress>& addresses, std::uint64_t lifetime = 300) {
    auto link = build_connect_link(*identity_, nonce_, addresses, now(), now() + lifetime);
    EXPECT_TRUE(link.has_value());
    return link.value_or("");
  }

  std::string web1() const { return std::string(link_web_base()) + "/connect/#"; }
  std::string web2() const { return std::string(link_web_base()) + "/connect#"; }
  // Cuts by the length of the /connect/# prefix, so the argument has to start with that form.
  // Escapes are copied unchanged; a link with an IPv6 scope still needs its %25 turned back into %
  // afterwards.
  std::string scheme_form(const std::string& web_link) const {
    return std::string(kConnectScheme) + web_link.substr(web1().size());
  }

  ManualClock clock_;
  std::unique_ptr<DeviceIdentity> identity_;
  LinkNonce nonce_{};
};

TEST_F(LinksTest, ConnectLinkRoundTripAndItsLifetime) {
  const std::vector<SocketAddress> addresses = {addr("192.168.1.20:40001"), addr("[fe80::1%7]:40001"),
                                                addr("[2001:db8::5]:40001")};
  const auto link = connect_link(addresses, kConnectLinkLifetimeSeconds);
  EXPECT_TRUE(link.starts_with(web1()));
  // In the web form the scope's % is escaped as %25, so scope 7 reads as %257.
  EXPECT_NE(link.find("192.168.1.20:40001,[fe80::1%257]:40001,[2001:db8::5]:40001/"), std::string::npos) << link;

  auto parsed = parse_connect_link(link, now());
  ASSERT_TRUE(parsed.has_value()) << link_error_code(parsed.error()) << " " << parsed.error().reason;
  EXPECT_EQ(parsed->device_id, identity_->device_id());
  EXPECT_EQ(parsed->public_key, identity_->public_key());
  EXPECT_EQ(parsed->nonce, nonce_);
  EXPECT_EQ(parsed->expiry, now() + 300);
  EXPECT_EQ(parsed->addresses, addresses);
  EXPECT_EQ(parsed->addresses[1].scope_id, 7u);

  // Every prefix form carries the same link.
  const std::string plain_scheme = replace_all(scheme_form(link), "%25", "%");
  // The other web form keeps the escapes, the scheme form has the plain percent sign; both must
  // give an equal result.
  for (const auto& form : {web2() + link.substr(web1().size()), plain_scheme}) {
    auto again = parse_connect_link(form, now());
    ASSERT_TRUE(again.has_value()) << form;
    EXPECT_EQ(*again, *parsed);
  }

  // Seconds after building, with 300 seconds of lifetime. At 299 one second is left; at 300 the
  // expiry equals the time and counts as expired. A reader whose clock is 300 seconds behind sees
  // 600 seconds left, which is the limit, and at 301 behind it sees 601 and refuses.
  const struct {
    std::int64_t after;
    std::optional<LinkErrorKind> error;
  } times[] = {{299, std::nullopt}, {300, LinkErrorKind::expired}, {5000, LinkErrorKind::expired},
               {-300, std::nullopt}, {-301, LinkErrorKind::lifetime_out_of_range}};
  for (const auto& t : times) {
    SCOPED_TRACE(t.after);
    ManualClock later(clock_.wall_now() + std::chrono::seconds(t.after));
    auto result = parse_connect_link(link, *unix_seconds(later));
    if (!t.error) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *t.error);
    }
  }
}

TEST_F(LinksTest, RelayLinkRoundTripAndItsLifetime) {
  const std::vector<SocketAddress> addresses = {addr("10.0.0.2:5000")};
  // The join code contains % and #, which have a meaning in links, and has to come back unchanged.
  auto link = build_relay_link(*identity_, nonce_, addresses, now(), now() + kRelayLinkLifetimeSeconds, "j%in#Code");
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->starts_with(std::string(link_web_base()) + "/relay/#"));
  EXPECT_TRUE(has_relay_link_prefix(*link));
  EXPECT_FALSE(has_connect_link_prefix(*link));

  auto parsed = parse_relay_link(*link, now());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().field << " " << parsed.error().reason;
  EXPECT_EQ(parsed->join_code, "j%in#Code");
  EXPECT_EQ(parsed->addresses, addresses);
  EXPECT_EQ(parsed->expiry, now() + 600);

  clock_.advance(std::chrono::seconds(599));
  EXPECT_TRUE(parse_relay_link(*link, now()).has_value());
  // The steps add up: 599 + 1 = 600, the expiry itself.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(parse_relay_link(*link, now()).error(), kind_only(LinkErrorKind::expired));

  // A relay link is not a connect link, and the other way round.
  EXPECT_EQ(parse_connect_link(*link, now()).error(), kind_only(LinkErrorKind::scheme_not_recognised));
}

TEST_F(LinksTest, BuildRefusals) {
  const auto one = std::vector<SocketAddress>{addr("127.0.0.1:1")};
  std::vector<SocketAddress> nine;
  // Nine different addresses, since repeats are removed and could bring the count down to the
  // allowed eight.
  for (int i = 1; i <= 9; ++i) nine.push_back(addr("10.0.0." + std::to_string(i) + ":80"));
  const std::string kUnicast = "must use a unicast numeric IP and non-zero port";
  const std::string kCount = "address count must be within 1..=8";
  const std::string kJoin = "must be 4..=64 printable ASCII bytes without slashes";
  // One table serves both builders: a row with a join code builds a relay link, the others a
  // connect link. The lifetime is signed so that an expiry in the past can be written.
  const struct {
    const char* name;
    std::vector<SocketAddress> addresses;
    std::int64_t lifetime;
    std::optional<std::string> join_code;
    LinkError error;
  } cases[] = {
      {"expiry equal to now", one, 0, std::nullopt, kind_only(LinkErrorKind::expired)},
      {"expiry in the past", one, -5, std::nullopt, kind_only(LinkErrorKind::expired)},
      {"601 seconds", one, 601, std::nullopt, kind_only(LinkErrorKind::lifetime_out_of_range)},
      {"no address", {}, 300, std::nullopt, invalid("addresses", kCount)},
      {"nine addresses", nine, 300, std::nullopt, invalid("addresses", kCount)},
      {"port 0", {addr("10.0.0.1:0")}, 300, std::nullopt, invalid("addresses", kUnicast)},
      {"IPv4 multicast", {addr("224.0.0.1:80")}, 300, std::nullopt, invalid("addresses", kUnicast)},
      {"top of multicast", {addr("239.255.255.255:80")}, 300, std::nullopt, invalid("addresses", kUnicast)},
      {"IPv4 unspecified", {addr("0.0.0.0:80")}, 300, std::nullopt, invalid("addresses", kUnicast)},
      {"IPv6 unspecified", {addr("[::]:80")}, 300, std::nullopt, invalid("addresses", kUnicast)},
      {"IPv6 multicast", {addr("[ff02::fb]:5353")}, 300, std::nullopt, invalid("addresses", kUnicast)},
      {"3-byte join code", one, 300, std::string("abc"), invalid("join_code", kJoin)},
      {"65-byte join code", one, 300, std::string(65, 'a'), invalid("join_code", kJoin)},
      {"join code with a slash", one, 300, std::string("ab/cd"), invalid("join_code", kJoin)},
      {"join code with a space", one, 300, std::string("ab cd"), invalid("join_code", kJoin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expiry = static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) + c.lifetime);
    auto link = c.join_code ? build_relay_link(*identity_, nonce_, c.addresses, now(), expiry, *c.join_code)
                            : build_connect_link(*identity_, nonce_, c.addresses, now(), expiry);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), c.error);
  }
  EXPECT_EQ(link_error_code(invalid("addresses", kCount)), "connection.invalid_address");
  EXPECT_EQ(link_error_code(invalid("join_code", kJoin)), "connection.qr_invalid_field");

  // Loopback, link-local, private and broadcast addresses pass; repeats go.
  const std::vector<SocketAddress> kept = {addr("127.0.0.1:9"), addr("169.254.1.1:9"), addr("255.255.255.255:9"),
                                           addr("[fe80::2]:9"), addr("[fe80::2%3]:9")};
  // The two repeats bring the list to seven, and parsing gives back the first five in their old
  // order. fe80::2 with and without a scope are different addresses, so both stay.
  auto with_repeats = kept;
  with_repeats.push_back(addr("127.0.0.1:9"));
  with_repeats.push_back(addr("[fe80::2%3]:9"));
  auto link = build_connect_link(*identity_, nonce_, with_repeats, now(), now() + 300);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(parse_connect_link(*link, now())->addresses, kept);

  // The limits themselves pass: 64 bytes of the highest printable character ~ here, and below 4
  // bytes of !, the lowest one after the space.
  EXPECT_TRUE(build_relay_link(*identity_, nonce_, one, now(), now() + 600, std::string(64, '~')).has_value());
  EXPECT_TRUE(build_relay_link(*identity_, nonce_, one, now(), now() + 600, "!!!!").has_value());
}

TEST_F(LinksTest, ParseRefusalsInTheirOrder) {
  const auto link = connect_link({addr("192.168.1.20:40001")});
  const std::string scheme = scheme_form(link);
  const std::string web = web1();
  const std::string kEscape = "contains an invalid link escape";
  const std::string kHexChar = "contains a non-lowercase-hex character";
  const std::string kHexLength = "has an invalid hexadecimal length";
  const std::string id_hex = device_id_hex(identity_->device_id());
  std::string upper_id = id_hex;
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string tampered_sig = link;
  // Swaps the last digit for another hex digit, so the signature keeps its length and form and
  // fails at the signature check.
  tampered_sig.back() = tampered_sig.back() == '0' ? '1' : '0';

  // Rows with two faults show the order of the checks. 2049 bytes of x have no known prefix, yet
  // the size is reported, and an expiry equal to now is reported before the device id zz. An
  // expiry 601 seconds ahead is one past the limit. Version 65537 would turn into 1 if it were cut
  // to 16 bits, so it has to be refused as out of range.
  const struct {
    const char* name;
    std::string text;
    LinkError error;
  } cases[] = {
      {"2049 bytes", std::string(2049, 'x'), kind_only(LinkErrorKind::too_large)},
      {"2049 bytes of a valid prefix", web + std::string(2049 - web.size(), 'a'), kind_only(LinkErrorKind::too_large)},
      {"no known prefix", "https://example.invalid/connect/#1", kind_only(LinkErrorKind::scheme_not_recognised)},
      {"escaped separator in the scheme form", std::string(kConnectScheme) + "1%2F" + scheme.substr(kConnectScheme.size() + 2),
       invalid("payload", "must contain exactly seven canonical fields")},
      {"escaped space", web + "1/%20" + link.substr(web.size() + 2), invalid("payload", kEscape)},
      {"percent without digits", web + "1/%G0" + link.substr(web.size() + 2), invalid("payload", kEscape)},
      {"percent at the end", link + "%4", invalid("payload", kEscape)},
      {"escaped control byte", link + "%0A", invalid("payload", kEscape)},
      {"raw byte above 0x7e", link + "\xc3\xa9", invalid("payload", kEscape)},
      {"six fields", scheme.substr(0, scheme.rfind('/')), invalid("payload", "must contain exactly seven canonical fields")},
      {"version 2", with_field(scheme, kConnectScheme, 0, "2"), LinkError{LinkErrorKind::unsupported_version, 2, {}, {}}},
      {"version letter", with_field(scheme, kConnectScheme, 0, "v"), kind_only(LinkErrorKind::unsupported_version)},
      {"version sign only", with_field(scheme, kConnectScheme, 0, "+"), kind_only(LinkErrorKind::unsupported_version)},
      {"version above 16 bits", with_field(scheme, kConnectScheme, 0, "65537"), kind_only(LinkErrorKind::unsupported_version)},
      {"negative expiry", with_field(scheme, kConnectScheme, 1, "-5"), invalid("expiry", "must be an unsigned decimal integer")},
      {"expiry above 64 bits", with_field(scheme, kConnectScheme, 1, "18446744073709551616"),
       invalid("expiry", "must be an unsigned decimal integer")},
      {"link from the future", with_field(scheme, kConnectScheme, 1, std::to_string(now() + 601)),
       kind_only(LinkErrorKind::lifetime_out_of_range)},
      {"expired before its hex is read", with_field(with_field(scheme, kConnectScheme, 1, std::to_string(now())),
                                                    kConnectScheme, 2, "zz"), kind_only(LinkErrorKind::expired)},
      {"upper-case device id", with_field(scheme, kConnectScheme, 2, upper_id), invalid("device_id", kHexChar)},
      {"short public key", with_field(scheme, kConnectScheme, 3, "00"), invalid("public_key", kHexLength)},
      {"device id of another key", with_field(scheme, kConnectScheme, 2, std::string(64, '0')),
       kind_only(LinkErrorKind::identity_mismatch)},
      {"30-character nonce", with_field(scheme, kConnectScheme, 4, std::string(30, 'a')), invalid("nonce", kHexLength)},
      {"empty address field", with_field(scheme, kConnectScheme, 5, ""), invalid("addresses", "address count must be within 1..=8")},
      {"address without port", with_field(scheme, kConnectScheme, 5, "192.168.1.20"),
       invalid("addresses", "contains an invalid numeric address")},
      {"hostname", with_field(scheme, kConnectScheme, 5, "localhost:80"), invalid("addresses", "contains an invalid numeric address")},
      {"IPv6 scope by name", with_field(scheme, kConnectScheme, 5, "[fe80::1%eth0]:80"),
       invalid("addresses", "contains an invalid numeric address")},
      {"nine addresses", with_field(scheme, kConnectScheme, 5, "1.1.1.1:1,1.1.1.2:1,1.1.1.3:1,1.1.1.4:1,1.1.1.5:1,1.1.1.6:1,1.1.1.7:1,1.1.1.8:1,1.1.1.9:1"),
       invalid("addresses", "address count must be within 1..=8")},
      {"multicast address", with_field(scheme, kConnectScheme, 5, "224.0.0.1:9"),
       invalid("addresses", "must use a unicast numeric IP and non-zero port")},
      {"short signature", with_field(scheme, kConnectScheme, 6, "00"), invalid("signature", kHexLength)},
      {"changed address digit", with_field(scheme, kConnectScheme, 5, "192.168.1.21:40001"), kind_only(LinkErrorKind::bad_signature)},
      {"tampered signature byte", tampered_sig, kind_only(LinkErrorKind::bad_signature)},
      {"tampered nonce byte", with_field(scheme, kConnectScheme, 4, std::string(31, 'a') + "b"), kind_only(LinkErrorKind::bad_signature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_connect_link(c.text, now());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error) << parsed.error().field << " " << parsed.error().reason;
  }

  // An escaped separator in a web form reads as the separator itself.
  const auto escaped = web + replace_all(link.substr(web.size()), "/", "%2F");
  // The web form is unescaped before it is split into fields. The scheme form is not: the case
  // with 1%2F above is left with too few fields.
  EXPECT_TRUE(parse_connect_link(escaped, now()).has_value());
  const auto escaped_lower = web + replace_all(link.substr(web.size()), "/", "%2f");
  // The hex digits of an escape may be in either case, unlike those of the hex fields.
  EXPECT_TRUE(parse_connect_link(escaped_lower, now()).has_value());
}

TEST_F(LinksTest, RelayParseRefusals) {
  auto link = build_relay_link(*identity_, nonce_, {addr("10.0.0.2:5000")}, now(), now() + 600, "code1");
  ASSERT_TRUE(link.has_value());
  // 8 is the length of /relay/#, so what follows the prefix in the web link is put behind the
  // scheme.
  const std::string scheme = std::string(kRelayScheme) + link->substr(link_web_base().size() + 8);
  const std::string kJoin = "must be 4..=64 printable ASCII bytes without slashes";
  // The escaped space is changed in the scheme form and then moved behind the web prefix, because
  // escapes are read there; %20 is refused as an escape before the join code rule applies. code2
  // is a valid join code, so its refusal shows that the signature covers it.
  const struct {
    const char* name;
    std::string text;
    LinkError error;
  } cases[] = {
      {"seven fields", scheme.substr(0, scheme.rfind('/')), invalid("payload", "must contain exactly eight canonical fields")},
      {"3-byte join code", with_field(scheme, kRelayScheme, 6, "abc"), invalid("join_code", kJoin)},
      {"escaped space in the join code", std::string(link_web_base()) + "/relay#" +
                                             with_field(scheme, kRelayScheme, 6, "ab%20cd").substr(kRelayScheme.size()),
       invalid("payload", "contains an invalid link escape")},
      {"changed join code", with_field(scheme, kRelayScheme, 6, "code2"), kind_only(LinkErrorKind::bad_signature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_relay_link(c.text, now());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error) << parsed.error().field << " " << parsed.error().reason;
  }
  EXPECT_TRUE(parse_relay_link(scheme, now()).has_value());
}

TEST_F(LinksTest, IndependentPeerVerifiesOurLinksAndSignsLinksWeAccept) {
  SKIP_WITHOUT_PYTHON_PEER();
  const auto link = connect_link({addr("[fe80::1%7]:40001"), addr("10.1.2.3:7")});
  // The peer checks the scheme form, where the scope's "%" is plain.
  EXPECT_EQ(python_peer({"link-verify", "connect", replace_all(scheme_form(link), "%25", "%")}), "ok");
  auto relay = build_relay_link(*identity_, nonce_, {addr("10.0.0.2:5000")}, now(), now() + 600, "joinCode");
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(python_peer({"link-verify", "relay", *relay}), "ok");

  // Links the peer signs, including the number forms the reader accepts.
  const auto key = testing::python_keygen();
  Bytes32 public_key{};
  std::ranges::copy(testing::unhex(key.public_key_hex), public_key.begin());
  const auto id_hex = device_id_hex(device_id_from_public_key(public_key));
  const auto expiry = std::to_string(now() + 120);
  // A leading plus sign or leading zeros are accepted in the numbers. The peer is asked to sign
  // the text in this written form, not with the numbers tidied up. The last row has a good
  // signature, so the mismatch between id and key must be found separately.
  const struct {
    const char* name;
    std::string version;
    std::string expiry;
    std::string device_id;
    std::optional<LinkErrorKind> error;
  } cases[] = {
      {"plain", "1", expiry, id_hex, std::nullopt},
      {"version 01", "01", expiry, id_hex, std::nullopt},
      {"version +1", "+1", "+" + expiry, id_hex, std::nullopt},
      {"expiry with leading zeros", "1", "000" + expiry, id_hex, std::nullopt},
      {"well signed but the id is not the key's", "1", expiry, std::string(64, 'c'),
       LinkErrorKind::identity_mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything before the signature, in field order. The 32 sevens are a 16-byte nonce in hex.
    const std::string payload = std::string(kConnectScheme) + c.version + "/" + c.expiry + "/" + c.device_id + "/" +
                                key.public_key_hex + "/" + std::string(32, '7') + "/[::1]:4000,127.0.0.1:4000";
    const auto signature = python_peer({"link-sign", key.seed_hex, "tarnuvo-qr-connect-v1", payload});
    auto parsed = parse_connect_link(payload + "/" + signature, now());
    if (!c.error) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
      EXPECT_EQ(encode_hex(parsed->public_key), key.public_key_hex);
      EXPECT_EQ(parsed->addresses, (std::vector<SocketAddress>{addr("[::1]:4000"), addr("127.0.0.1:4000")}));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *c.error);
    }
  }
}

// Accepted rows name the canonical text. It is lower case, shortens the first of two equally long
// runs of zero groups, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1, and leaves a single zero
// group as it is. Refused rows leave it empty.
TEST(LinkAddresses, TypedAddressRules) {
  const std::string kBounded = "must be a bounded numeric socket address";
  const std::string kForm = "must use IPv4:port or [IPv6]:port";
  const std::string kUnicast = "must use a unicast numeric IP and non-zero port";
  // Whitespace at either end is refused and not trimmed, including the non-ASCII spaces. The row
  // with 92 digits is 97 bytes long and is refused for its size before its form. One literal is
  // split in two because a hex escape would otherwise take the digits of the address as well.
  const struct {
    std::string text;
    std::optional<std::string> reason;  // none: accepted
    std::string canonical;
  } cases[] = {
      {"192.168.0.5:8080", std::nullopt, "192.168.0.5:8080"},
      {"[fe80::1]:80", std::nullopt, "[fe80::1]:80"},
      {"[fe80::1%3]:80", std::nullopt, "[fe80::1%3]:80"},
      {"[FE80:0:0:0:0:0:0:1]:80", std::nullopt, "[fe80::1]:80"},
      {"[2001:db8:0:0:1:0:0:1]:1", std::nullopt, "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", std::nullopt, "[2001:db8:0:1:1:1:1:1]:1"},
      {"[::ffff:10.0.0.1]:1", std::nullopt, "[::ffff:10.0.0.1]:1"},
      {"[::1]:65535", std::nullopt, "[::1]:65535"},
      {" 192.168.0.5:8080", kBounded, ""},
      {"192.168.0.5:8080\t", kBounded, ""},
      {"192.168.0.5:8080\xc2\xa0", kBounded, ""},
      {"\xe3\x80\x80" "192.168.0.5:8080", kBounded, ""},
      {"", kBounded, ""},
      {"[" + std::string(92, '1') + "]:80", kBounded, ""},
      {"192.168.0.5", kForm, ""},
      {"fe80::1:80", kForm, ""},
      {"[fe80::1]", kForm, ""},
      {"192.168.0.5:65536", kForm, ""},
      {"192.168.000.5:80", kForm, ""},
      {"host.example:80", kForm, ""},
      {"0.0.0.0:80", kUnicast, ""},
      {"192.168.0.5:0", kUnicast, ""},
      {"[ff02::1]:80", kUnicast, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_link_socket_address(c.text);
    if (!c.reason) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().reason;
      EXPECT_EQ(parsed->to_string(), c.canonical);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), invalid("addresses", *c.reason));
      EXPECT_EQ(link_error_code(parsed.error()), "connection.invalid_address");
    }
  }
}

TEST(LinkPrefixes, SchemesAndWebForms) {
  const std::string base(link_web_base());
  // The prefix has to be complete: without the last slash or the # the text is neither kind of
  // link, and a plain address is not one either.
  const struct {
    std::string text;
    bool connect;
    bool relay;
  } cases[] = {
      {"tarnuvo://connect/", true, false},  {base + "/connect/#x", true, false}, {base + "/connect#x", true, false},
      {"tarnuvo://relay/1", false, true},   {base + "/relay/#", false, true},    {base + "/relay#", false, true},
      {"tarnuvo://connect", false, false},  {base + "/connect", false, false},   {"192.168.0.1:80", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_connect_link_prefix(c.text), c.connect) << c.text;
    EXPECT_EQ(has_relay_link_prefix(c.text), c.relay) << c.text;
  }
  EXPECT_TRUE(base.starts_with("https://"));
  // The prefixes are formed by appending /connect and /relay to the base, so a slash at its end
  // would be doubled.
  EXPECT_FALSE(base.ends_with("/"));
}

}  // namespace
}  // namespace tarnuvo::identity
