// Two responders and browsers wired together in memory on a manual time
// line: probing and conflicts, announcement and resolution with scope ids,
// goodbyes, verification, cache refresh, the on-link rule and legacy
// unicast answers.
#include <gtest/gtest.h>

#include "tarnuvo/discovery/mdns_engine.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery {
namespace {

using testing::addr;
using namespace std::chrono_literals;

// Fully qualified, with the trailing dot. The full names expected below are an instance name, a
// dot and this text, as in "Desk-00112233-abcdef01._tarnuvo._tcp.local.".
const std::string kType = "_tarnuvo._tcp.local.";

// The IPv4 address must stay first and the IPv6 one second, because Link::source_of picks by
// position. The link-local address carries the interface's own index as its zone: index 2 with
// fe80::1 becomes "[fe80::1%2]:0".
NetInterface iface(int index, std::string v4, std::string v6) {
  NetInterface i;
  i.index = index;
  i.name = "veth" + std::to_string(index);
  auto a4 = addr(v4 + ":0");
  auto a6 = addr("[" + v6 + "%" + std::to_string(index) + "]:0");
  i.addresses = {InterfaceAddress{a4, 24}, InterfaceAddress{a6, 64}};
  return i;
}

// The host name and the TXT entries do not depend on `instance`, so two calls that differ only in
// port describe the same name with different data. The port is written twice, as the port field
// and as the last TXT entry.
ServiceRegistration service(std::string instance, std::uint16_t port = 40123) {
  return ServiceRegistration{kType, std::move(instance), "tarnuvo-001122334455.local.", port,
                             {"v=1", "id=00112233445566778899aabbccddeeff", "name=Desk", "caps=relay-v1",
                              "port=" + std::to_string(port)}};
}

// Two hosts on one link: A (index 2: 192.168.7.1, fe80::1) and B (index 3:
// 192.168.7.2, fe80::2). Multicast from one reaches the other from its own
// address; `mute_a` drops everything A sends.
struct Link {
  MdnsEngine a{MdnsEngineOptions{.seed = 1}};
  MdnsEngine b{MdnsEngineOptions{.seed = 2}};
  NetInterface ia = iface(2, "192.168.7.1", "fe80::1");
  NetInterface ib = iface(3, "192.168.7.2", "fe80::2");
  // The only clock the two engines see. It moves in run_for alone, and direct calls such as browse
  // or verify must pass this same value.
  Instant now = Instant(std::chrono::hours(100));
  bool mute_a = false;
  std::vector<BrowseOutput> b_events;
  std::vector<RegistrationOutcome> a_outcomes;
  std::vector<RegistrationOutcome> b_outcomes;

  Link() {
    a.set_interfaces({ia}, now);
    b.set_interfaces({ib}, now);
  }

  // The sender's address as the receiver would see it, in the family of the destination. A zone
  // index means something only on the host that reads it, so the receiver's index replaces the
  // sender's: fe80::1%2 on A reaches B as fe80::1%3.
  static identity::SocketAddress source_of(const NetInterface& from, const identity::SocketAddress& to, int to_index) {
    auto src = from.addresses[to.is_v4() ? 0 : 1].address;
    // Peers speak from the mDNS port. Another source port would mark the packet as a legacy query,
    // which the last test relies on.
    src.port = 5353;
    if (!src.is_v4()) src.scope_id = static_cast<std::uint32_t>(to_index);
    return src;
  }

  // Carries datagrams both ways at one instant until neither engine has more to send, then
  // collects events and outcomes. Both outboxes are emptied before delivery, so an answer caused
  // by this round travels in the next one.
  void pump() {
    // The bound keeps two engines that go on answering each other at a standing clock from hanging
    // the test.
    for (int round = 0; round < 8; ++round) {
      auto from_a = a.take_datagrams();
      auto from_b = b.take_datagrams();
      if (from_a.empty() && from_b.empty()) break;
      for (const auto& d : from_a) {
        // Muted datagrams have already been taken from A, so they are lost and do not turn up
        // later.
        if (!mute_a) b.on_packet(d.bytes, source_of(ia, d.destination, ib.index), ib.index, now);
      }
      for (const auto& d : from_b) a.on_packet(d.bytes, source_of(ib, d.destination, ia.index), ia.index, now);
    }
    for (auto& e : b.take_events()) b_events.push_back(std::move(e));
    for (auto& o : a.take_registrations()) a_outcomes.push_back(std::move(o));
    for (auto& o : b.take_registrations()) b_outcomes.push_back(std::move(o));
  }

  // Timers run before the exchange at each step, and the clock ends at the first step at or past
  // the span. With 1990 ms and 10 ms steps the last on_time falls at 1980 ms and `now` is left at
  // 1990 ms.
  void run_for(std::chrono::nanoseconds span, std::chrono::nanoseconds step = 10ms) {
    for (auto end = now + span; now < end; now += step) {
      a.on_time(now);
      b.on_time(now);
      pump();
    }
  }

  template <class T>
  std::vector<T> b_events_of() const {
    // Copies without draining: counts taken from this cover everything since the Link was made,
    // not just the last run_for.
    std::vector<T> out;
    for (const auto& e : b_events) {
      if (const auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
    }
    return out;
  }
};

TEST(MdnsEngine, ProbesAnnouncesAndResolvesWithScopeIdsAndTxtOrder) {
  Link link;
  ASSERT_TRUE(link.a.start_register(service("Desk-00112233-abcdef01"), 1, link.now));
  // Three probes with 250 ms after each need at least 750 ms, so no outcome may exist at 600 ms,
  // while the full second reached below has to be enough.
  link.run_for(600ms);
  EXPECT_TRUE(link.a_outcomes.empty()) << "three probes 250 ms apart come first";
  link.run_for(400ms);
  ASSERT_EQ(link.a_outcomes.size(), 1u);
  EXPECT_EQ(link.a_outcomes[0].full_name.value(), "Desk-00112233-abcdef01._tarnuvo._tcp.local.");

  ASSERT_TRUE(link.b.browse(kType, link.now));
  link.run_for(2s);
  auto resolved = link.b_events_of<ServiceResolved>();
  ASSERT_FALSE(resolved.empty());
  const auto& r = resolved.back();  // the IPv6 answer may come second
  EXPECT_EQ(r.full_name, "Desk-00112233-abcdef01._tarnuvo._tcp.local.");
  EXPECT_EQ(r.host_name, "tarnuvo-001122334455.local.");
  EXPECT_EQ(r.port, 40123);
  // The instance name "x" is irrelevant because the TXT list does not use it. Comparing the
  // vectors checks the order of the entries too.
  EXPECT_EQ(r.txt, service("x").txt);
  std::vector<std::string> addresses;
  for (const auto& a : r.addresses) addresses.push_back(a.to_string());
  // The order in which the two addresses arrive is not part of the expectation. Digits sort before
  // '[', which puts the IPv4 text first.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"192.168.7.1:0", "[fe80::1%3]:0"}));
  // An instance may resolve more than once as addresses arrive, but the search start and the
  // discovery are each reported a single time.
  EXPECT_EQ(link.b_events_of<SearchStarted>().size(), 1u);
  EXPECT_EQ(link.b_events_of<ServiceFound>().size(), 1u);

  // Goodbye: removed about a second later.
  ASSERT_TRUE(link.a.unregister("Desk-00112233-abcdef01._tarnuvo._tcp.local.", link.now));
  link.run_for(1500ms);
  auto removed = link.b_events_of<ServiceRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].full_name, "Desk-00112233-abcdef01._tarnuvo._tcp.local.");
}

TEST(MdnsEngine, AProbeThatMeetsAnotherHostsRecordsFailsWithConflict) {
  Link link;
  ASSERT_TRUE(link.b.start_register(service("Desk-00112233-abcdef01", 40000), 7, link.now));
  link.run_for(1500ms);
  ASSERT_EQ(link.b_outcomes.size(), 1u);
  ASSERT_TRUE(link.b_outcomes[0].full_name);

  // Same name, different port: the SRV data differs from what B already holds, and that is what
  // makes it a conflict.
  ASSERT_TRUE(link.a.start_register(service("Desk-00112233-abcdef01", 40123), 9, link.now));
  link.run_for(1s);
  ASSERT_EQ(link.a_outcomes.size(), 1u);
  // The outcome carries the token given to start_register, which is how a caller matches it to its
  // request.
  EXPECT_EQ(link.a_outcomes[0].token, 9u);
  ASSERT_FALSE(link.a_outcomes[0].full_name);
  EXPECT_EQ(link.a_outcomes[0].full_name.error().kind, MdnsFailureKind::conflict);
  // The same name twice on one responder is refused at once.
  ASSERT_TRUE(link.b.start_register(service("Desk-00112233-abcdef01"), 8, link.now).error().kind ==
              MdnsFailureKind::already_registered);
}

TEST(MdnsEngine, VerificationRemovesASilentInstanceAtItsDeadlineOnly) {
  Link link;
  ASSERT_TRUE(link.a.start_register(service("Desk-00112233-abcdef01"), 1, link.now));
  ASSERT_TRUE(link.b.browse(kType, link.now));
  link.run_for(3s);
  ASSERT_FALSE(link.b_events_of<ServiceResolved>().empty());
  const std::string name = "Desk-00112233-abcdef01._tarnuvo._tcp.local.";

  // A live instance answers the fresh query.
  ASSERT_TRUE(link.b.verify(name, 2s, link.now));
  // Runs a second past the 2 s limit, so a verification that the answer had not settled would have
  // removed the instance by now.
  link.run_for(3s);
  EXPECT_TRUE(link.b_events_of<ServiceRemoved>().empty());

  // From here B hears neither answers nor a goodbye, so only the verification deadline can remove
  // the instance.
  link.mute_a = true;
  ASSERT_TRUE(link.b.verify(name, 2s, link.now));
  // The last timer call comes at 1980 ms, short of the deadline. The next 20 ms add calls at 1990
  // and 2000 ms, and the second of them reaches it.
  link.run_for(1990ms);
  EXPECT_TRUE(link.b_events_of<ServiceRemoved>().empty());
  link.run_for(20ms);
  ASSERT_EQ(link.b_events_of<ServiceRemoved>().size(), 1u);
  EXPECT_EQ(link.b_events_of<ServiceRemoved>()[0].full_name, name);
}

TEST(MdnsEngine, CacheRefreshKeepsALiveInstanceResolvedPastItsTtl) {
  Link link;
  ASSERT_TRUE(link.a.start_register(service("Desk-00112233-abcdef01"), 1, link.now));
  ASSERT_TRUE(link.b.browse(kType, link.now));
  link.run_for(3s);
  // The baseline count. Later resolutions have to exceed it, since the event list is never
  // cleared.
  auto first = link.b_events_of<ServiceResolved>().size();
  ASSERT_GT(first, 0u);
  // Past the 120 s TTL of SRV and addresses: the refresh queries at 80 %
  // brought fresh answers, reported as re-announcements.
  link.run_for(200s, 50ms);
  EXPECT_GT(link.b_events_of<ServiceResolved>().size(), first);
  EXPECT_TRUE(link.b_events_of<ServiceRemoved>().empty());
}

TEST(MdnsEngine, OffLinkSourcesAreIgnoredAndLegacyQueriersGetUnicastAnswers) {
  Link link;
  ASSERT_TRUE(link.a.start_register(service("Desk-00112233-abcdef01"), 1, link.now));
  link.run_for(3s);
  (void)link.a.take_datagrams();

  dns::Message query;
  query.id = 0x4242;
  // Type 33 is SRV, which is why the first answer is read as dns::Srv below.
  query.questions.push_back(dns::Question{*dns::Name::parse("Desk-00112233-abcdef01._tarnuvo._tcp.local."), 33,
                                          dns::kClassIn, false});
  auto bytes = *dns::encode(query);

  link.a.on_packet(bytes, addr("10.9.9.9:40000"), link.ia.index, link.now);
  link.a.on_packet(bytes, addr("192.168.7.9:40000"), 99, link.now);  // unknown interface
  EXPECT_TRUE(link.a.take_datagrams().empty());

  link.a.on_packet(bytes, addr("192.168.7.9:40000"), link.ia.index, link.now);
  // Neither the clock nor on_time ran in between, so a legacy answer has to be ready as soon as
  // on_packet returns.
  auto replies = link.a.take_datagrams();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].destination.to_string(), "192.168.7.9:40000");
  auto reply = dns::decode(replies[0].bytes);
  ASSERT_TRUE(reply);
  // An ordinary DNS client matches a reply by id and question, so a legacy answer must repeat
  // both.
  EXPECT_EQ(reply->id, 0x4242);
  ASSERT_EQ(reply->questions.size(), 1u);
  ASSERT_FALSE(reply->answers.empty());
  for (const auto& record : reply->answers) {
    // A legacy querier does not follow later multicast updates, so it gets short lifetimes, and no
    // cache-flush bit, which plain DNS does not know.
    EXPECT_LE(record.ttl, 10u);
    EXPECT_FALSE(record.cache_flush);
  }
  EXPECT_EQ(std::get<dns::Srv>(reply->answers[0].data).port, 40123);
  // The host's address rides along.
  ASSERT_FALSE(reply->additionals.empty());
}

}  // namespace
}  // namespace tarnuvo::discovery
