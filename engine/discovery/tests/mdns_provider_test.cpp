// The provider over a scripted responder: start-up order and failures, what
// becomes an observation, tracking bounds, the rotating verification cursor,
// refresh and shut-down.
#include <gtest/gtest.h>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/discovery/mdns_provider.hpp"
#include "test_addresses.hpp"

namespace tarnuvo::discovery {
namespace {

using testing::addr;
using namespace std::chrono_literals;

// Everything the provider asked, and the failures to answer with.
struct Script {
  // Call names in order, failed calls included. Creating the facility is not recorded here.
  std::vector<std::string> calls;
  std::optional<ServiceRegistration> registered;
  // Names are added before the scripted failure is looked up, so a verification that fails is
  // listed too.
  std::vector<std::string> verified;
  // The sending end of the latest browse channel, through which tests feed events to the provider.
  // It is replaced at each successful browse.
  async::Sender<BrowseEvent> events;
  std::map<std::string, MdnsFailure> failures;  // by call name
  // Counts attempts, whether or not they succeed.
  int shutdowns = 0;
};

// Logs each call into the shared Script and answers with the failure set for it, if there is one.
// The provider owns the facility, so the Script is held by shared_ptr and the test can still read
// it after the facility is gone.
class ScriptedFacility final : public MdnsFacility {
 public:
  explicit ScriptedFacility(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<std::string, MdnsFailure> register_service(ServiceRegistration service) override {
    if (auto f = check("register")) return fail(*f);
    script_->registered = service;
    return service.instance_name + "." + service.service_type;
  }
  Result<async::Receiver<BrowseEvent>, MdnsFailure> browse(std::string) override {
    if (auto f = check("browse")) return fail(*f);
    // Tests queue their events before receiving any. The largest batch is 260, so 512 places keep
    // try_send from failing for lack of room.
    auto [tx, rx] = async::make_channel<BrowseEvent>(512);
    // Overwrites the former sender. A test that wants to watch the old channel has to copy it
    // before a refresh.
    script_->events = std::move(tx);
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
  Result<void, MdnsFailure> stop_browse(std::string) override { return plain("stop_browse"); }
  Result<void, MdnsFailure> unregister(std::string) override { return plain("unregister"); }
  Result<void, MdnsFailure> verify(std::string name, std::chrono::nanoseconds limit) override {
    // scripted() leaves verify_limit alone, so this pins the provider's default and checks that it
    // reaches the responder.
    EXPECT_EQ(limit, 10s);
    script_->verified.push_back(name);
    return plain("verify");
  }
  Result<void, MdnsFailure> shutdown() override {
    ++script_->shutdowns;
    return plain("shutdown");
  }

 private:
  // Logs first and looks up second, so failed calls show in `calls`. A failure is not used up: it
  // repeats until the test clears the map.
  std::optional<MdnsFailure> check(const std::string& call) {
    script_->calls.push_back(call);
    if (auto it = script_->failures.find(call); it != script_->failures.end()) return it->second;
    return std::nullopt;
  }
  Result<void, MdnsFailure> plain(const std::string& call) {
    if (auto f = check(call)) return fail(*f);
    return {};
  }
  std::shared_ptr<Script> script_;
};

ProviderOptions scripted(const std::shared_ptr<Script>& script) {
  ProviderOptions options;
  options.create = [script]() -> Result<std::unique_ptr<MdnsFacility>, MdnsFailure> {
    // Stands for a responder that cannot start. No facility exists then, so nothing is logged and
    // nothing can be shut down.
    if (auto it = script->failures.find("create"); it != script->failures.end()) return fail(it->second);
    return std::unique_ptr<MdnsFacility>(new ScriptedFacility(script));
  };
  return options;
}

// Byte i is i * 0x11, so the text form is 00112233445566778899aabbccddeeff. Its first four bytes
// appear in the instance name and its first six in the host name.
DiscoveryId local_id() {
  DiscoveryId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 0x11);
  return id;
}

Advertisement advertisement() { return Advertisement{"Living Room PC", local_id(), 40123, {"relay-v1"}}; }

// The defaults agree with peer_txt(): port 40123 in both, and one routable address. The addresses
// carry port 0, since the service port arrives separately.
ServiceResolved resolved(std::string full_name, std::vector<std::string> txt,
                         std::vector<std::string> addresses = {"192.168.1.7:0"}, std::uint16_t port = 40123) {
  ServiceResolved r;
  r.full_name = std::move(full_name);
  r.host_name = "tarnuvo-aabbccddeeff.local.";
  r.port = port;
  r.txt = std::move(txt);
  for (const auto& a : addresses) r.addresses.push_back(addr(a));
  return r;
}

// A complete set that passes each check. The refusal cases below start from it and spoil one thing
// at a time.
std::vector<std::string> peer_txt() {
  return {"v=1", "id=aabbccddeeff00112233445566778899", "name=Kitchen", "caps=relay-v1,platform-linux",
          "port=40123"};
}

TEST(MdnsProvider, StartsInOrderAndRegistersTheAdvertisedNames) {
  auto script = std::make_shared<Script>();
  auto provider = start_mdns_provider(advertisement(), scripted(script));
  ASSERT_TRUE(provider) << provider.error().code();
  EXPECT_EQ(script->calls, (std::vector<std::string>{"register", "browse"}));
  const auto& service = *script->registered;
  // The hash is taken over the display name with its spaces, while the readable part of the
  // instance name drops them: "Living Room PC" becomes "LivingRoomPC".
  const std::string hash = blake3_hex("Living Room PC").substr(0, 8);
  EXPECT_EQ(service.service_type, "_tarnuvo._tcp.local.");
  EXPECT_EQ(service.instance_name, "LivingRoomPC-00112233-" + hash);
  EXPECT_EQ(service.host_name, "tarnuvo-001122334455.local.");
  EXPECT_EQ(service.port, 40123);
  EXPECT_EQ(service.txt, (std::vector<std::string>{"v=1", "id=00112233445566778899aabbccddeeff",
                                                   "name=Living Room PC", "caps=relay-v1", "port=40123"}));
  EXPECT_EQ(provider->own_full_name(), "LivingRoomPC-00112233-" + hash + "._tarnuvo._tcp.local.");

  // Shut down once completely; a second time touches nothing.
  ASSERT_TRUE(shutdown_mdns_provider(*provider));
  EXPECT_TRUE(provider->shut_down());
  // Remembers the call count, so that a second shut-down which reached the responder again would
  // show.
  auto calls = script->calls.size();
  EXPECT_TRUE(shutdown_mdns_provider(*provider));
  EXPECT_EQ(script->calls.size(), calls);
  EXPECT_EQ(script->calls, (std::vector<std::string>{"register", "browse", "stop_browse", "unregister", "shutdown"}));
  // Afterwards everything answers at once.
  EXPECT_FALSE(receive_mdns_events(*provider, 1h).value());
  EXPECT_TRUE(verify_mdns_service(*provider, 32));
  EXPECT_TRUE(refresh_mdns_browse(*provider));
}

TEST(MdnsProvider, StartFailuresNameTheStepAndReleaseTheResponder) {
  struct Case {
    const char* fail_at;
    MdnsFailureKind kind;
    std::string_view operation;
  };
  // The two "register" rows fail at the same call. The kind decides which step is named:
  // invalid_name is reported as "build_advertisement", a conflict as "register".
  const Case cases[] = {
      {"create", MdnsFailureKind::socket, "start"},
      {"register", MdnsFailureKind::conflict, "register"},
      {"register", MdnsFailureKind::invalid_name, "build_advertisement"},
      {"browse", MdnsFailureKind::socket, "browse"},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->failures[c.fail_at] = MdnsFailure{c.kind, "step", 0, "x"};
    auto provider = start_mdns_provider(advertisement(), scripted(script));
    ASSERT_FALSE(provider) << c.fail_at;
    ASSERT_EQ(provider.error().code(), "discovery.provider");
    EXPECT_EQ(provider.error().get<ProviderFailure>()->operation, c.operation);
    EXPECT_EQ(provider.error().get<ProviderFailure>()->cause->kind, c.kind);
    // When creation fails there is no responder to release. In the other rows one exists already
    // and must be shut down exactly once.
    EXPECT_EQ(script->shutdowns, std::string_view(c.fail_at) == "create" ? 0 : 1) << c.fail_at;
  }
  // An invalid advertisement registers nothing.
  auto script = std::make_shared<Script>();
  auto bad = advertisement();
  bad.port = 0;
  auto provider = start_mdns_provider(bad, scripted(script));
  ASSERT_FALSE(provider);
  EXPECT_EQ(*provider.error().get<InvalidField>(), (InvalidField{"advertisement.port", "must be non-zero"}));
  // The responder is created before the advertisement is checked, so it still has to be released,
  // but neither register nor browse may be called.
  EXPECT_EQ(script->calls, std::vector<std::string>{"shutdown"});
}

TEST(MdnsProvider, ResolvedServicesBecomeObservationsOnlyWhenEveryCheckHolds) {
  // Replaces the value of one entry. The "=" belongs to the match, so a key does not catch another
  // that merely starts with it. A key that is not there changes nothing.
  auto with = [](std::string key, std::string value) {
    auto txt = peer_txt();
    for (auto& entry : txt) {
      if (entry.starts_with(key + "=")) entry = key + "=" + value;
    }
    return txt;
  };
  auto without = [](std::string key) {
    auto txt = peer_txt();
    std::erase_if(txt, [&](const std::string& e) { return e.starts_with(key + "="); });
    return txt;
  };
  std::vector<std::string> seventeen;
  for (int i = 1; i <= 17; ++i) seventeen.push_back("10.0.0." + std::to_string(i) + ":0");
  struct Case {
    const char* what;
    ServiceResolved service;
    bool accepted;
  };
  const std::string name = "Kitchen-aabbccdd-12345678._tarnuvo._tcp.local.";
  // The second row ends with a contradicting "v=2" and is still accepted, since the first entry of
  // a key counts and keys ignore case. The upper-case id is refused, because that freedom does not
  // extend to its value.
  const Case cases[] = {
      {"good", resolved(name, peer_txt()), true},
      {"keys in any case, first entry wins",
       resolved(name, {"V=1", "Id=aabbccddeeff00112233445566778899", "NAME=Kitchen", "Caps=relay-v1", "PORT=40123",
                       "v=2"}),
       true},
      {"port with plus", resolved(name, with("port", "+40123")), true},
      {"link-local v4", resolved(name, peer_txt(), {"169.254.10.20:0"}), true},
      {"v 2", resolved(name, with("v", "2")), false},
      {"no v", resolved(name, without("v")), false},
      {"upper-case id", resolved(name, with("id", "AABBCCDDEEFF00112233445566778899")), false},
      {"31-character id", resolved(name, with("id", "abbccddeeff00112233445566778899")), false},
      {"no name", resolved(name, without("name")), false},
      {"name not UTF-8", resolved(name, with("name", "\xff\xfe")), false},
      {"no caps", resolved(name, without("caps")), false},
      {"empty caps", resolved(name, with("caps", "")), false},
      {"two commas", resolved(name, with("caps", "a,,b")), false},
      {"port 0", resolved(name, with("port", "0")), false},
      {"port only plus", resolved(name, with("port", "+")), false},
      {"port only minus", resolved(name, with("port", "-")), false},
      {"port 65536", resolved(name, with("port", "65536")), false},
      {"port differs from SRV", resolved(name, with("port", "40124")), false},
      {"no port", resolved(name, without("port")), false},
      {"only loopback", resolved(name, peer_txt(), {"127.0.0.1:0", "[::1]:0"}), false},
      {"17 routable", resolved(name, peer_txt(), seventeen), false},
  };
  for (const auto& c : cases) {
    auto o = observation_from_resolved(c.service);
    EXPECT_EQ(o.has_value(), c.accepted) << c.what;
  }
  // Loopback dropped, link-local v6 keeps its scope, the SRV port applied.
  auto o = observation_from_resolved(
      resolved(name, with("caps", "b,a"), {"127.0.0.1:0", "[fe80::1%4]:0", "192.168.1.7:0"}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->instance, name);
  EXPECT_EQ(o->display_name, "Kitchen");
  // Capabilities keep the order of the TXT entry; "b,a" is not sorted.
  EXPECT_EQ(o->capabilities, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(o->addresses.size(), 2u);
  // The port 0 the address came with is replaced by the SRV port, and the zone 4 stays.
  EXPECT_EQ(o->addresses[0].to_string(), "[fe80::1%4]:40123");
  EXPECT_EQ(o->addresses[1].to_string(), "192.168.1.7:40123");
  // resolved() sets no lifetime, so this value is the provider's own.
  EXPECT_EQ(o->ttl, 120s);
  EXPECT_EQ(encode_id_hex(o->id), "aabbccddeeff00112233445566778899");
}

// Padding to three digits makes the names sort in number order: peer-002 comes before peer-010,
// while an unpadded peer-10 would come before peer-2. The expected verification order follows the
// numbers.
std::string instance(int i) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "peer-%03d._tarnuvo._tcp.local.", i);
  return buffer;
}

TEST(MdnsProvider, TracksAtMost256AndReportsEveryRemoval) {
  auto script = std::make_shared<Script>();
  auto provider = start_mdns_provider(advertisement(), scripted(script)).value();

  // Refused resolutions and other events are skipped within one receive.
  ASSERT_TRUE(script->events.try_send(SearchStarted{}));
  ASSERT_TRUE(script->events.try_send(ServiceFound{instance(0)}));
  ASSERT_TRUE(script->events.try_send(resolved(instance(0), {"v=2"})));
  // One more than the tracking limit of 256, so the last name is the one that finds no place.
  for (int i = 1; i <= 257; ++i) ASSERT_TRUE(script->events.try_send(resolved(instance(i), peer_txt())));
  for (int i = 1; i <= 257; ++i) {
    // The first call must pass over the three events queued above, the refused "v=2" among them,
    // and return instance 1.
    auto event = receive_mdns_events(provider, 1s);
    ASSERT_TRUE(event && *event) << i;
    ASSERT_EQ(std::get<Observation>(**event).observation.instance, instance(i));
  }
  EXPECT_EQ(provider.tracked().size(), 256u);
  // Its observation was delivered like the others. A full set stops the tracking, not the
  // reporting.
  EXPECT_FALSE(provider.tracked().contains(instance(257)));

  // The own instance is reported but never tracked.
  auto own = peer_txt();
  // The TXT data carries the peer's id, so it is the full name that marks this instance as our
  // own.
  ASSERT_TRUE(script->events.try_send(resolved(provider.own_full_name(), own)));
  auto event = receive_mdns_events(provider, 1s);
  ASSERT_TRUE(event && *event);
  EXPECT_FALSE(provider.tracked().contains(provider.own_full_name()));

  // A removal of a name never tracked still comes out; a tracked removal
  // makes room for the next new one.
  ASSERT_TRUE(script->events.try_send(ServiceRemoved{"_tarnuvo._tcp.local.", "never-seen._tarnuvo._tcp.local."}));
  EXPECT_EQ(std::get<Removal>(**receive_mdns_events(provider, 1s)).instance, "never-seen._tarnuvo._tcp.local.");
  ASSERT_TRUE(script->events.try_send(ServiceRemoved{"_tarnuvo._tcp.local.", instance(5)}));
  EXPECT_EQ(std::get<Removal>(**receive_mdns_events(provider, 1s)).instance, instance(5));
  // Removing instance 5 left 255 names, while the name never seen freed nothing. This one brings
  // the set back to 256.
  ASSERT_TRUE(script->events.try_send(resolved(instance(300), peer_txt())));
  ASSERT_TRUE(receive_mdns_events(provider, 1s).value());
  EXPECT_TRUE(provider.tracked().contains(instance(300)));
  EXPECT_EQ(provider.tracked().size(), 256u);

  // Nothing pending: the timeout gives nothing; a closed channel is an error.
  auto idle = receive_mdns_events(provider, 20ms);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  script->events.close();
  // The hour shows that a closed channel ends the wait at once: a receive that sat out its limit
  // would stall the test.
  auto closed = receive_mdns_events(provider, 1h);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().get<ProviderFailure>()->operation, "receive");
  EXPECT_EQ(closed.error().get<ProviderFailure>()->message, "mDNS event channel disconnected");
}

TEST(MdnsProvider, VerificationPassesRotateThroughTheTrackedSet) {
  auto script = std::make_shared<Script>();
  auto provider = start_mdns_provider(advertisement(), scripted(script)).value();
  // Forty names against passes of 32, so the second pass has to wrap around.
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(script->events.try_send(resolved(instance(i), peer_txt())));
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(receive_mdns_events(provider, 1s).value());

  // A limit of zero succeeds without asking the responder anything.
  ASSERT_TRUE(verify_mdns_service(provider, 0));
  EXPECT_TRUE(script->verified.empty());
  ASSERT_TRUE(verify_mdns_service(provider, 32));
  std::vector<std::string> expected;
  for (int i = 1; i <= 32; ++i) expected.push_back(instance(i));
  EXPECT_EQ(script->verified, expected);
  EXPECT_EQ(provider.cursor(), 32u);

  script->verified.clear();
  ASSERT_TRUE(verify_mdns_service(provider, 32));
  expected.clear();
  // The second pass starts at the cursor and takes the last 8 names, then 24 from the front. The
  // cursor ends at (32 + 32) mod 40 = 24.
  for (int i = 33; i <= 40; ++i) expected.push_back(instance(i));
  for (int i = 1; i <= 24; ++i) expected.push_back(instance(i));
  EXPECT_EQ(script->verified, expected);
  EXPECT_EQ(provider.cursor(), 24u);

  // The first failure ends the pass; the cursor has moved already.
  script->verified.clear();
  script->failures["verify"] = MdnsFailure{MdnsFailureKind::not_running, "verify", 0, {}};
  auto failed = verify_mdns_service(provider, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().get<ProviderFailure>()->operation, "verify_service");
  EXPECT_EQ(script->verified.size(), 1u);
  // The cursor moves by the whole pass before the first call, 24 + 5 = 29, although only one name
  // was asked. The next pass thus starts past the failing name instead of meeting it again.
  EXPECT_EQ(provider.cursor(), 29u);
}

TEST(MdnsProvider, RefreshReplacesTheReceiverAndKeepsTrackedNames) {
  auto script = std::make_shared<Script>();
  auto provider = start_mdns_provider(advertisement(), scripted(script)).value();
  ASSERT_TRUE(script->events.try_send(resolved(instance(1), peer_txt())));
  ASSERT_TRUE(receive_mdns_events(provider, 1s).value());
  // Copied because the refresh puts a new sender into the script; the copy still refers to the
  // first channel.
  auto old_sender = script->events;

  ASSERT_TRUE(refresh_mdns_browse(provider));
  // The provider has let go of the old receiver, so events sent into the first channel have
  // nowhere to go.
  EXPECT_TRUE(old_sender.is_closed());
  EXPECT_TRUE(provider.tracked().contains(instance(1)));
  ASSERT_TRUE(script->events.try_send(resolved(instance(2), peer_txt())));
  EXPECT_TRUE(receive_mdns_events(provider, 1s).value());

  script->failures["stop_browse"] = MdnsFailure{MdnsFailureKind::unknown_service, "stop_browse", 0, {}};
  // The operation name sets a failed refresh apart from a shut-down failing at the same responder
  // call, which reports plain "stop_browse".
  EXPECT_EQ(refresh_mdns_browse(provider).error().get<ProviderFailure>()->operation, "stop_browse_for_refresh");
  // A failed shut-down leaves the provider running; the next one runs every step.
  EXPECT_EQ(shutdown_mdns_provider(provider).error().get<ProviderFailure>()->operation, "stop_browse");
  EXPECT_FALSE(provider.shut_down());
  script->failures.clear();
  // Stopping works again and only the new browse fails, which reaches the second step of the
  // refresh and its own operation name.
  script->failures["browse"] = MdnsFailure{MdnsFailureKind::socket, "browse", 0, {}};
  EXPECT_EQ(refresh_mdns_browse(provider).error().get<ProviderFailure>()->operation, "browse_after_refresh");
  script->failures.clear();
  // The browse that failed just before does not stand in the way: the provider can still be shut
  // down completely.
  EXPECT_TRUE(shutdown_mdns_provider(provider));
  EXPECT_TRUE(provider.shut_down());
}

}  // namespace
}  // namespace tarnuvo::discovery
