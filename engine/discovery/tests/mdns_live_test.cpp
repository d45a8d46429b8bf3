// The responder and browser on real sockets: hostile packets on loopback,
// and two network namespaces joined by veth where python3-zeroconf and
// avahi are the peers in both directions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>


#include "live_support.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/discovery/mdns_provider.hpp"
#include "tarnuvo/discovery/mdns_responder.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::discovery {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::NetnsPair;

// The directory comes from the build as a macro. The peer scripts zeroconf_peer.py and
// with_avahi.sh are started from it.
const std::string kData = TARNUVO_TEST_DATA_DIR;
// Must differ from live_local_id(), or observes() could accept our own service as the peer's.
const std::string kPeerId = "aabbccddeeff00112233445566778899";
// The middle part repeats the first eight digits of kPeerId. There are no spaces or shell
// characters in it, because it is pasted unquoted into shell commands.
const std::string kPeerInstance = "Kitchen-aabbccdd-12345678";

// Byte i is i * 0x11, giving 00 11 22 up to ff over sixteen bytes. In text this is the "id=" entry
// the peers must show, and its first six bytes form the host name tarnuvo-001122334455.
DiscoveryId live_local_id() {
  DiscoveryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

Advertisement live_advertisement() { return Advertisement{"Living Room PC", live_local_id(), 40123, {"relay-v1"}}; }

// Options that run the provider on a real responder bound to one interface. The sockets belong to
// the namespace in which the provider is started, so callers wrap the start in NetnsPair::in.
ProviderOptions on_interface(std::string name, std::chrono::nanoseconds verify_limit = 10s) {
  ProviderOptions options;
  options.verify_limit = verify_limit;
  // The name is captured by value because the factory runs after this function has returned.
  options.create = [name]() -> Result<std::unique_ptr<MdnsFacility>, MdnsFailure> {
    auto responder = MdnsResponder::create({.interfaces = {name}});
    if (!responder) return fail(responder.error());
    return std::unique_ptr<MdnsFacility>(std::move(*responder));
  };
  return options;
}

// Receives until `match` accepts an event or `limit` passes.
template <class Match>
std::optional<DiscoveryEvent> receive_until(MdnsProvider& provider, std::chrono::nanoseconds limit, Match match) {
  // One deadline for the whole wait. Each receive gets only the time still left, so a stream of
  // unrelated events cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = receive_mdns_events(provider, deadline - std::chrono::steady_clock::now());
    // A receive error is recorded as a test failure here and also yields nothing, so a caller that
    // ignores the result still fails.
    if (!event) {
      ADD_FAILURE() << "receive failed: " << event.error().code();
      return std::nullopt;
    }
    // An empty event is a time-out and is not passed to `match`. Events that `match` turns down
    // are consumed, and a later wait will not see them.
    if (*event && match(**event)) return *event;
  }
  return std::nullopt;
}

bool observes(const DiscoveryEvent& event, const std::string& id_hex) {
  const auto* o = std::get_if<Observation>(&event);
  return o && encode_id_hex(o->observation.id) == id_hex;
}

// `instance` is the full name with type and domain,
// "Kitchen-aabbccdd-12345678._tarnuvo._tcp.local.", not the bare kPeerInstance.
bool removes(const DiscoveryEvent& event, const std::string& instance) {
  const auto* r = std::get_if<Removal>(&event);
  return r && r->instance == instance;
}

std::vector<std::string> address_texts(const DiscoveryObservation& o) {
  std::vector<std::string> out;
  for (const auto& a : o.addresses) out.push_back(a.to_string());
  return out;
}

// A unicast query from an ephemeral port (a legacy querier) and its answer,
// asked up to `attempts` times, 3 s each: a query is a datagram, which a
// receive buffer full of earlier packets drops.
std::optional<dns::Message> ask(std::uint16_t port, const std::string& name, std::uint16_t type, int attempts = 1) {
  // Never bound, so the kernel picks a port at the first send. All attempts share this socket, and
  // a late answer to an earlier query still counts.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dns::Message query;
  query.id = 0x5151;
  query.questions.push_back(dns::Question{*dns::Name::parse(name), type, dns::kClassIn, false});
  auto bytes = *dns::encode(query);
  bool readable = false;
  for (int attempt = 0; attempt < attempts && !readable; ++attempt) {
    ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd.get(), POLLIN, 0};
    // A time-out and a poll error both leave this false and lead to another attempt, if one is
    // left.
    readable = ::poll(&p, 1, 3000) > 0;
  }
  if (!readable) return std::nullopt;
  // 9000 bytes is the largest message mDNS allows, so a valid answer is not cut short.
  std::uint8_t buffer[9000];
  auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  // An answer that does not decode gives nothing, just like silence; callers cannot tell the two
  // apart.
  auto reply = dns::decode(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
  if (!reply) return std::nullopt;
  return *reply;
}

TEST(LiveResponder, HostilePacketsOnLoopbackLeaveItAnswering) {
  // Port 0 lets the system choose, so the test does not need 5353 to be free. The real port is
  // read back with port().
  auto responder = MdnsResponder::create({.port = 0, .interfaces = {"lo"}});
  ASSERT_TRUE(responder) << responder.error().describe();
  auto& r = **responder;
  ServiceRegistration service{"_tarnuvo._tcp.local.", "Desk-00112233-abcdef01", "tarnuvo-001122334455.local.", 40123,
                              {"v=1", "id=00112233445566778899aabbccddeeff", "name=Desk", "caps=a", "port=40123"}};
  auto full_name = r.register_service(service);
  ASSERT_TRUE(full_name) << full_name.error().describe();

  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(r.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](std::vector<std::uint8_t> packet) {
    ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // A DNS header of twelve bytes that claims one question and nothing else. Whatever with()
  // appends therefore starts at offset 12, which the compression pointers below count on.
  std::vector<std::uint8_t> header{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](std::initializer_list<int> body) {
    auto p = header;
    for (int b : body) p.push_back(static_cast<std::uint8_t>(b));
    return p;
  };
  // An empty UDP datagram is valid and does arrive, so the responder has to cope with a length of
  // zero.
  send({});
  send({0xff});
  send(with({0xC0, 12, 0, 1, 0, 1}));                  // pointer to itself
  send(with({0xC0, 0x3F, 0, 1, 0, 1}));                // pointer forward
  send(with({64, 'a', 'b'}));                          // reserved label length
  send(std::vector<std::uint8_t>(9000, 0xC0));         // pointers everywhere
  send({0, 0, 0x84, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0});  // 65535 answers claimed
  std::vector<std::uint8_t> loop = header;             // two names pointing at each other
  // Offset 12 holds a pointer to 14, and offset 14 a pointer back to 12. A decoder that follows
  // pointers without a limit would never finish, and checking only for a pointer to itself would
  // not catch it.
  loop.insert(loop.end(), {0xC0, 14, 0xC0, 12, 0, 1, 0, 1});
  send(loop);
  // The fixed seed gives the same 200 packets on each run, so a failure can be repeated. Lengths
  // run from 0 to 599 bytes.
  std::mt19937 random(42);
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> junk(random() % 600);
    for (auto& b : junk) b = static_cast<std::uint8_t>(random());
    send(junk);
  }

  // The junk can fill the responder's receive buffer on a busy machine, and
  // the kernel then drops the query itself: ask again, as a querier would.
  auto reply = ask(r.port(), *full_name, 33, 5);
  ASSERT_TRUE(reply) << "the responder stopped answering";
  EXPECT_EQ(reply->id, 0x5151);
  ASSERT_FALSE(reply->answers.empty());
  EXPECT_EQ(std::get<dns::Srv>(reply->answers[0].data).port, 40123);
  // ask() sends from an ephemeral port, so the answer follows the legacy rule with its lifetime of
  // at most 10 s.
  EXPECT_LE(reply->answers[0].ttl, 10u);
  EXPECT_TRUE(r.unregister(*full_name));
  EXPECT_TRUE(r.shutdown());
}

class LiveNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pair_ = NetnsPair::create(why);
    // Lacking the rights to build namespaces is no defect of the code under test. Skipping in
    // SetUp also keeps the test body from running with a null pair_.
    if (!pair_) GTEST_SKIP() << why;
  }
  // Owned by the fixture, so it outlives the providers and child processes that test bodies keep
  // as locals and that run inside these namespaces.
  std::unique_ptr<NetnsPair> pair_;
};

// Tries the import with the same interpreter that runs the peer script, so a module installed for
// another Python does not count.
bool have_zeroconf() {
  return tarnuvo::testing::run_command(std::string(tarnuvo::testing::kSystemPython) + " -c 'import zeroconf, ifaddr'")
             .exit_code == 0;
}

// `args` goes into a shell command unquoted and must be made of plain words.
std::string zeroconf(const std::string& args) {
  return std::string(tarnuvo::testing::kSystemPython) + " " + kData + "/zeroconf_peer.py " + args;
}

// The private mount namespace keeps mounts made under this command from reaching the rest of the
// system. `command` is passed on as arguments to the script, and callers put exec_in in front so
// that all of it runs in namespace b.
std::string with_avahi(const std::string& command) {
  return "unshare -m --propagation private sh " + kData + "/with_avahi.sh vb " + command;
}

TEST_F(LiveNamespaces, ZeroconfResolvesOurServiceOnBothFamilies) {
  if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is missing";
  // Started inside namespace a, where its sockets and threads stay. The test thread is back home
  // when in() returns and can go on using the provider from there.
  auto provider = pair_->in(pair_->a(), [] { return start_mdns_provider(live_advertisement(), on_interface("va")); });
  ASSERT_TRUE(provider) << provider.error().code();
  auto browser = Child::spawn(pair_->exec_in(pair_->b()) + zeroconf("browse 8"));
  // The zone is vb's index inside namespace b, since the peer there is the one printing the
  // address.
  const std::string scope = "%" + std::to_string(pair_->index_of(pair_->b(), "vb"));
  bool both = false;
  std::string seen;
  // Ends when the peer exits or stays silent for 9 s; `both` then tells whether it saw enough.
  while (auto line = browser->read_line(9s)) {
    seen += *line + "\n";
    if (line->find(provider->own_full_name()) == std::string::npos) continue;
    EXPECT_NE(line->find("\"server\": \"tarnuvo-001122334455.local.\""), std::string::npos) << *line;
    EXPECT_NE(line->find("\"port\": 40123"), std::string::npos) << *line;
    // The whole list is matched as one piece of text, so the order of the TXT entries is checked
    // as well as their content.
    EXPECT_NE(line->find("\"txt\": [\"v=1\", \"id=00112233445566778899aabbccddeeff\", \"name=Living Room PC\", "
                         "\"caps=relay-v1\", \"port=40123\"]"),
              std::string::npos)
        << *line;
    bool scoped_link_local = false;
    // Looks at each quoted text that begins with fe80::. `at` is the opening quote and `end` the
    // closing one, which the substring leaves out, so for "fe80::1%3" the comparison with "%3"
    // meets the end of the address.
    for (auto at = line->find("\"fe80::"); at != std::string::npos; at = line->find("\"fe80::", at + 1)) {
      auto end = line->find('"', at + 1);
      if (end != std::string::npos && std::string_view(*line).substr(at, end - at).ends_with(scope)) {
        scoped_link_local = true;
      }
    }
    // Both families must appear in the same line. A line with only one of them is an early,
    // partial result, and reading goes on.
    both = line->find("\"10.231.7.1\"") != std::string::npos && scoped_link_local;
    if (both) break;
  }
  EXPECT_TRUE(both) << "zeroconf never saw both addresses; it printed:\n" << seen;
}

TEST_F(LiveNamespaces, WeResolveZeroconfSeeItsGoodbyeAndVerifyAKilledOneAway) {
  if (!have_zeroconf()) GTEST_SKIP() << "python3-zeroconf is missing";
  // The 3 s verification limit, in place of the default 10 s, lets the removal at the end arrive
  // within the 6 s wait.
  auto provider =
      pair_->in(pair_->a(), [] { return start_mdns_provider(live_advertisement(), on_interface("va", 3s)); });
  ASSERT_TRUE(provider) << provider.error().code();
  const std::string publish = pair_->exec_in(pair_->b()) + zeroconf("publish " + kPeerInstance + " " + kPeerId + " 40999");
  const std::string full = kPeerInstance + "._tarnuvo._tcp.local.";
  const std::string scope = "%" + std::to_string(pair_->index_of(pair_->a(), "va"));

  auto peer = Child::spawn(publish);
  // Waiting for this line keeps the peer's start-up time out of the limit for resolving it.
  ASSERT_EQ(peer->read_line(8s), "registered");
  auto seen = receive_until(*provider, 8s, [](const DiscoveryEvent& e) { return observes(e, kPeerId); });
  ASSERT_TRUE(seen) << "zeroconf's service never resolved";
  const auto& o = std::get<Observation>(*seen).observation;
  EXPECT_EQ(o.instance, full);
  EXPECT_EQ(o.display_name, "Kitchen");
  EXPECT_EQ(o.capabilities, (std::vector<std::string>{"relay-v1"}));
  auto addresses = address_texts(o);
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.231.7.2:40999"), addresses.end());
  // The zone is va's index in namespace a, because here we are the receiver. The port is the
  // peer's SRV port.
  EXPECT_TRUE(std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
    return a.starts_with("[fe80::") && a.ends_with(scope + "]:40999");
  })) << "no link-local address with scope " << scope;

  // Unlike the SIGKILL below, SIGTERM leaves the publisher a chance to send its goodbye.
  peer->signal(SIGTERM);
  EXPECT_TRUE(receive_until(*provider, 5s, [&](const DiscoveryEvent& e) { return removes(e, full); }))
      << "the goodbye never arrived";
  // The first publisher should be gone before a second one claims the same name, or the two could
  // meet in a conflict.
  peer->wait(5000ms);

  peer = Child::spawn(publish);
  ASSERT_EQ(peer->read_line(8s), "registered");
  ASSERT_TRUE(receive_until(*provider, 8s, [](const DiscoveryEvent& e) { return observes(e, kPeerId); }));
  // A verification pass walks the tracked names only, so without this entry the check below would
  // prove nothing.
  ASSERT_TRUE(provider->tracked().contains(full));
  // A killed process sends no goodbye, so the removal must come from the verification pass.
  peer->signal(SIGKILL);
  peer->wait(5000ms);
  ASSERT_TRUE(verify_mdns_service(*provider, 32));
  EXPECT_TRUE(receive_until(*provider, 6s, [&](const DiscoveryEvent& e) { return removes(e, full); }))
      << "verification did not report the killed publisher";
}

bool have_avahi() {
  return tarnuvo::testing::have_program("avahi-daemon") && tarnuvo::testing::have_program("avahi-browse") &&
         tarnuvo::testing::have_program("avahi-publish") && tarnuvo::testing::have_program("dbus-daemon") &&
         tarnuvo::testing::have_program("unshare");
}

TEST_F(LiveNamespaces, AvahiBrowseResolvesOurServiceOnBothFamilies) {
  if (!have_avahi()) GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is missing";
  auto provider = pair_->in(pair_->a(), [] { return start_mdns_provider(live_advertisement(), on_interface("va")); });
  ASSERT_TRUE(provider) << provider.error().code();
  auto browser = Child::spawn(pair_->exec_in(pair_->b()) + with_avahi("avahi-browse -rp _tarnuvo._tcp"));
  // Avahi prints instance, type and domain as separate fields, so only the part before the first
  // dot can be compared.
  const std::string label = provider->own_full_name().substr(0, provider->own_full_name().find('.'));
  // avahi-browse lists TXT strings last first; the wire order itself is
  // checked against zeroconf, which keeps it.
  const std::string txt =
      "\"port=40123\" \"caps=relay-v1\" \"name=Living Room PC\" \"id=00112233445566778899aabbccddeeff\" \"v=1\"";
  // Avahi reports each family on a line of its own, so the two results are gathered over several
  // lines.
  bool v4 = false;
  bool v6 = false;
  while (!(v4 && v6)) {
    auto line = browser->read_line(9s);
    if (!line) break;
    // =;vb;IPv4;<instance>;_tarnuvo._tcp;local;<host>;<address>;<port>;<txt>
    if (!line->starts_with("=;vb;") || line->find(";" + label + ";") == std::string::npos) continue;
    EXPECT_NE(line->find(";tarnuvo-001122334455.local;"), std::string::npos) << *line;
    EXPECT_NE(line->find(";40123;"), std::string::npos) << *line;
    // The TXT strings are the last field, so matching the end of the line also shows that nothing
    // follows them.
    EXPECT_TRUE(line->ends_with(txt)) << *line;
    // The address is checked along with the protocol field, as the two need not agree. Once set, a
    // flag is not cleared by a later line.
    if (line->find(";IPv4;") != std::string::npos) v4 = v4 || line->find(";10.231.7.1;") != std::string::npos;
    if (line->find(";IPv6;") != std::string::npos) v6 = v6 || line->find(";fe80::") != std::string::npos;
  }
  EXPECT_TRUE(v4) << "avahi did not resolve the IPv4 address";
  EXPECT_TRUE(v6) << "avahi did not resolve the link-local IPv6 address";
}

TEST_F(LiveNamespaces, WeResolveAnAvahiPublishedServiceAndItsGoodbye) {
  if (!have_avahi()) GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon is missing";
  auto provider = pair_->in(pair_->a(), [] { return start_mdns_provider(live_advertisement(), on_interface("va")); });
  ASSERT_TRUE(provider) << provider.error().code();
  // The port appears twice, as the service port and in TXT, and both must be 40777: an observation
  // is refused when they differ.
  auto peer = Child::spawn(pair_->exec_in(pair_->b()) +
                           with_avahi("avahi-publish -s " + kPeerInstance + " _tarnuvo._tcp 40777 v=1 id=" + kPeerId +
                                      " name=Kitchen caps=relay-v1,platform-linux port=40777"));
  ASSERT_EQ(peer->read_line(8s), "ready");
  const std::string full = kPeerInstance + "._tarnuvo._tcp.local.";
  const std::string scope = "%" + std::to_string(pair_->index_of(pair_->a(), "va"));
  // Avahi resolves the A and AAAA records one after the other: wait for both.
  std::optional<DiscoveryObservation> both;
  // The result is not needed, because the match function stores the observation it accepts in
  // `both`. Observations with one family are passed over.
  receive_until(*provider, 8s, [&](const DiscoveryEvent& e) {
    if (!observes(e, kPeerId)) return false;
    auto addresses = address_texts(std::get<Observation>(e).observation);
    bool v4 = std::find(addresses.begin(), addresses.end(), "10.231.7.2:40777") != addresses.end();
    bool v6 = std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
      return a.starts_with("[fe80::") && a.ends_with(scope + "]:40777");
    });
    if (v4 && v6) both = std::get<Observation>(e).observation;
    return v4 && v6;
  });
  ASSERT_TRUE(both) << "avahi's service never resolved with both families";
  EXPECT_EQ(both->instance, full);
  // The single "caps" entry is split at its comma, and the order is kept.
  EXPECT_EQ(both->capabilities, (std::vector<std::string>{"relay-v1", "platform-linux"}));

  peer->signal(SIGTERM);
  EXPECT_TRUE(receive_until(*provider, 5s, [&](const DiscoveryEvent& e) { return removes(e, full); }))
      << "avahi's goodbye never arrived";
}

}  // namespace
}  // namespace tarnuvo::discovery
