/*
 * Runs an mDNS responder and browser as a state machine: packets, interface lists and the current
 * time come in as arguments, and datagrams, events and registration outcomes are appended to
 * member lists. A packet enters at on_packet, is checked against names still being probed, then
 * goes to the query or the response side. Responses fill a record cache, from which resolve_all
 * derives the found, resolved and removed events of each browse. Timed work, from probes to cache
 * expiry, happens in on_time, and next_wakeup says when it is next due.
 */
#include "tarnuvo/discovery/mdns_engine.hpp"

#include <algorithm>

namespace tarnuvo::discovery {
namespace {

using namespace std::chrono_literals;
using identity::SocketAddress;

constexpr std::uint32_t kHostTtl = 120;     // SRV, A, AAAA
constexpr std::uint32_t kOtherTtl = 4500;   // PTR, TXT
constexpr std::uint16_t kAny = static_cast<std::uint16_t>(dns::RecordType::any);
constexpr std::uint16_t kPtr = static_cast<std::uint16_t>(dns::RecordType::ptr);
constexpr std::uint16_t kSrv = static_cast<std::uint16_t>(dns::RecordType::srv);
constexpr std::uint16_t kTxt = static_cast<std::uint16_t>(dns::RecordType::txt);
constexpr std::uint16_t kA = static_cast<std::uint16_t>(dns::RecordType::a);
constexpr std::uint16_t kAaaa = static_cast<std::uint16_t>(dns::RecordType::aaaa);
constexpr int kProbes = 3;
constexpr int kAnnouncements = 2;
constexpr int kResolveQueries = 4;
constexpr int kVerifyQueries = 3;
constexpr std::chrono::nanoseconds kMaxQueryInterval = std::chrono::hours(1);
constexpr std::uint32_t kMaxCachedTtl = 86400;

// DNS-SD lists service types, not instances, under this name; service_records answers it with a
// PTR to the type. It is parsed once, on first use.
const dns::Name& services_meta_name() {
  static const dns::Name name = *dns::Name::parse("_services._dns-sd._udp.local.");
  return name;
}

// High byte first, so that comparing strings orders the numbers correctly: 0x0102 becomes the
// bytes 01 02. The probe tie-break relies on this order.
std::string type_key(std::uint16_t type) {
  return std::string{static_cast<char>(type >> 8), static_cast<char>(type & 0xFF)};
}

// Flattens record data to bytes that serve both as the tail of a cache key and as the value
// compared when two hosts probe for one name. Names go through dns::name_key, the form used for
// lookups elsewhere.
std::string data_key(const dns::RecordData& data) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dns::RawData>) {
          return std::string(v.bytes.begin(), v.bytes.end());
        } else if constexpr (std::is_same_v<T, dns::Ipv4> || std::is_same_v<T, dns::Ipv6>) {
          return std::string(v.begin(), v.end());
        } else if constexpr (std::is_same_v<T, dns::Name>) {
          return dns::name_key(v);
        } else if constexpr (std::is_same_v<T, dns::TxtStrings>) {
          // The length byte keeps string boundaries apart: {"ab","c"} and {"a","bc"} would
          // otherwise give the same key.
          std::string out;
          for (const auto& s : v) {
            out.push_back(static_cast<char>(s.size()));
            out += s;
          }
          return out;
        } else if constexpr (std::is_same_v<T, dns::Srv>) {
          return type_key(v.priority) + type_key(v.weight) + type_key(v.port) + dns::name_key(v.target);
        } else {
          std::string out = dns::name_key(v.next);
          for (auto t : v.types) out += type_key(t);
          return out;
        }
      },
      data);
}

// Prefix of every cache key of one name and type.
std::string name_type_key(const dns::Name& name, std::uint16_t type) {
  // The cache is ordered by key, so lower_bound on this prefix followed by a starts_with test
  // walks one record set without scanning the rest. A full cache key adds the data and the
  // interface index.
  return dns::name_key(name) + '\x01' + type_key(type) + '\x01';
}

// Holds no interface index, unlike a cache key; last_multicast_ pairs it with a number for the
// interface and address family.
std::string record_key(const dns::Record& r) { return name_type_key(r.name, r.type) + data_key(r.data); }

// Matches fe80::/10: the first byte is 0xFE and the top two bits of the second are 10, so febf::
// passes and fec0:: does not.
bool is_link_local_v6(const SocketAddress& a) { return !a.is_v4() && a.ip[0] == 0xFE && (a.ip[1] & 0xC0) == 0x80; }

// Both addresses must be of one family, which on_link checks first. A prefix of 20 compares two
// whole bytes and then the third under mask 0xF0; a prefix of 0 matches everything.
bool same_prefix(const SocketAddress& a, const SocketAddress& b, int prefix) {
  const std::size_t bytes = a.is_v4() ? 4 : 16;
  int bits = std::clamp(prefix, 0, static_cast<int>(bytes * 8));
  for (std::size_t i = 0; i < bytes && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a.ip[i] & mask) != (b.ip[i] & mask)) return false;
  }
  return true;
}

SocketAddress multicast_group(bool v4, std::uint16_t port, int interface_index) {
  if (v4) return SocketAddress::v4({224, 0, 0, 251}, port);
  std::array<std::uint8_t, 16> ip{};
  ip[0] = 0xFF;
  ip[1] = 0x02;
  ip[15] = 0xFB;
  return SocketAddress::v6(ip, port, 0, static_cast<std::uint32_t>(interface_index));
}

// A unique record gets the cache-flush bit, which tells peers to replace what they hold for that
// name and type. PTR records pass false, because other hosts may hold PTRs under the same name.
dns::Record make_record(dns::Name name, std::uint16_t type, bool unique, std::uint32_t ttl, dns::RecordData data) {
  dns::Record r;
  r.name = std::move(name);
  r.type = type;
  r.cache_flush = unique;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

// The first copy stays, with its TTL; a later one that same_record accepts is dropped.
void add_unique(std::vector<dns::Record>& list, const dns::Record& record) {
  for (const auto& r : list) {
    if (r.same_record(record)) return;
  }
  list.push_back(record);
}

// A records travel over IPv4 only and AAAA records over IPv6 only, so that
// a peer learns each IPv6 address together with the interface (scope) it
// arrived on, and resolving over either family gives that family's address.
dns::Message for_family(dns::Message m, bool v4) {
  // The type to take out. Questions are left alone, so a query sent over IPv4 may still ask for
  // AAAA.
  const std::uint16_t other = v4 ? kAaaa : kA;
  auto drop = [other](std::vector<dns::Record>& records) {
    std::erase_if(records, [other](const dns::Record& r) { return r.type == other; });
  };
  drop(m.answers);
  drop(m.authorities);
  drop(m.additionals);
  return m;
}

}  // namespace

// A service on its way from probing through announcing to established. While probing it answers no
// queries and can still lose its name. A new interface sends an established service back to
// announcing, not to probing. next_at has no meaning once established.
struct MdnsEngine::Registration {
  ServiceRegistration service;
  dns::Name type;
  dns::Name instance;
  dns::Name host;
  std::uint64_t token = 0;
  enum class Phase { probing, announcing, established } phase = Phase::probing;
  int probes_sent = 0;
  int announcements_sent = 0;
  Instant next_at{};
};

// What one browse knows of one instance. last stays empty until the first resolved event, and once
// it is set the follow-up queries in on_time stop.
struct InstanceState {
  dns::Name name;
  std::optional<ServiceResolved> last;
  Instant last_emit{};
  int resolve_queries = 0;
  Instant next_resolve{};
};

struct MdnsEngine::Browse {
  std::string service_type;
  dns::Name type;
  Instant next_query{};
  std::chrono::nanoseconds interval = 1s;
  std::map<std::string, InstanceState> instances;  // by name key
};

// A record as heard on one interface; heard on two, it takes two entries, because the index is
// part of the key. Stage 4 means no more refresh queries and also marks a record that is being
// phased out.
struct MdnsEngine::CacheEntry {
  dns::Record record;
  int interface_index = 0;
  Instant received{};
  Instant expires{};
  int refresh_stage = 0;  // queries sent at 80, 85, 90, 95 %
  Instant next_refresh{};
};

// Ends in one of two ways: an SRV or TXT record with a nonzero TTL arrives for the name, or the
// deadline passes and the instance is removed.
struct MdnsEngine::Verification {
  dns::Name name;
  Instant started{};
  Instant deadline{};
  Instant next_query{};
  int queries = 0;
};

// Answers waiting out their random delay. handle_query merges into an existing entry, so there is
// at most one per interface and address family.
struct MdnsEngine::PendingAnswer {
  int interface_index = 0;
  bool v4 = true;
  Instant due{};
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additionals;
};

MdnsEngine::MdnsEngine(MdnsEngineOptions options) : options_(options) {
  // Zero asks for a random seed. A fixed nonzero seed makes the jitter sequence repeatable.
  if (options_.seed == 0) options_.seed = std::random_device{}();
  random_.seed(options_.seed);
}

// Defaulted here and not in the class, because the nested structs are defined in this file and
// destroying or moving their owners needs the complete types.
MdnsEngine::~MdnsEngine() = default;
MdnsEngine::MdnsEngine(MdnsEngine&&) noexcept = default;
MdnsEngine& MdnsEngine::operator=(MdnsEngine&&) noexcept = default;

// Both ends are included. An empty or reversed range returns low without drawing a random number.
std::chrono::nanoseconds MdnsEngine::jitter(std::chrono::nanoseconds low, std::chrono::nanoseconds high) {
  if (high <= low) return low;
  std::uniform_int_distribution<std::int64_t> pick(low.count(), high.count());
  return std::chrono::nanoseconds(pick(random_));
}

// The pointer refers into interfaces_ and goes stale when set_interfaces replaces the list.
const NetInterface* MdnsEngine::find_interface(int index) const {
  for (const auto& i : interfaces_) {
    if (i.index == index) return &i;
  }
  return nullptr;
}

bool MdnsEngine::on_link(const SocketAddress& source, int interface_index) const {
  const auto* iface = find_interface(interface_index);
  if (!iface) return false;
  if (is_link_local_v6(source)) return source.scope_id == 0 || source.scope_id == static_cast<std::uint32_t>(interface_index);
  for (const auto& a : iface->addresses) {
    if (a.address.family == source.family && same_prefix(a.address, source, a.prefix_length)) return true;
  }
  return false;
}

void MdnsEngine::set_interfaces(std::vector<NetInterface> interfaces, Instant now) {
  bool added = false;
  for (const auto& i : interfaces) {
    // Compares with the old list, so this loop has to run before interfaces_ is replaced.
    if (!find_interface(i.index)) added = true;
  }
  interfaces_ = std::move(interfaces);
  // Peers on a new interface have heard neither our announcements nor our questions, so
  // established services announce again and browses start over at the shortest interval. Services
  // still probing or announcing keep their schedule, as their next messages go to the new list
  // anyway.
  if (!added) return;
  for (auto& r : registrations_) {
    if (r->phase == Registration::Phase::established) {
      r->phase = Registration::Phase::announcing;
      r->announcements_sent = 0;
      r->next_at = now;
    }
  }
  for (auto& b : browses_) {
    b->next_query = now;
    b->interval = 1s;
  }
}

// Uses the addresses of one interface, so peers on a link learn the addresses that belong to that
// link.
std::vector<dns::Record> MdnsEngine::host_records(const Registration& r, const NetInterface& iface,
                                                  std::uint32_t ttl) const {
  std::vector<dns::Record> out;
  for (const auto& a : iface.addresses) {
    if (a.address.is_v4()) {
      out.push_back(make_record(r.host, kA, true, ttl, dns::Ipv4{a.address.ip[0], a.address.ip[1], a.address.ip[2], a.address.ip[3]}));
    } else {
      out.push_back(make_record(r.host, kAaaa, true, ttl, dns::Ipv6(a.address.ip)));
    }
  }
  return out;
}

std::vector<dns::Record> MdnsEngine::service_records(const Registration& r, std::uint32_t ttl) const {
  // SRV uses the shorter host TTL whatever ttl is, except for 0, which has to pass through because
  // it turns the set into a goodbye.
  std::uint32_t host_ttl = ttl == 0 ? 0 : kHostTtl;
  std::vector<dns::Record> out;
  out.push_back(make_record(r.type, kPtr, false, ttl, r.instance));
  out.push_back(make_record(r.instance, kSrv, true, host_ttl, dns::Srv{0, 0, r.service.port, r.host}));
  out.push_back(make_record(r.instance, kTxt, true, ttl, dns::TxtStrings(r.service.txt)));
  out.push_back(make_record(services_meta_name(), kPtr, false, ttl, r.type));
  return out;
}

std::vector<dns::Record> MdnsEngine::all_records(const Registration& r, const NetInterface& iface,
                                                 std::uint32_t ttl) const {
  auto out = service_records(r, ttl);
  auto host = host_records(r, iface, ttl == 0 ? 0 : kHostTtl);
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

// Sends one datagram for each address family the interface has. The message is encoded anew for
// each, because for_family removes different records. A family whose message does not encode is
// skipped.
void MdnsEngine::send_multicast(const NetInterface& iface, const dns::Message& message) {
  bool has_v4 = false;
  bool has_v6 = false;
  for (const auto& a : iface.addresses) (a.address.is_v4() ? has_v4 : has_v6) = true;
  for (bool v4 : {true, false}) {
    if (!(v4 ? has_v4 : has_v6)) continue;
    auto bytes = dns::encode(for_family(message, v4));
    if (!bytes) continue;
    datagrams_.push_back(Datagram{iface.index, multicast_group(v4, options_.port, iface.index), std::move(*bytes)});
  }
}

// build runs once for each interface, since address records differ between them; returning nullopt
// skips that interface.
void MdnsEngine::send_everywhere(const std::function<std::optional<dns::Message>(const NetInterface&)>& build) {
  for (const auto& iface : interfaces_) {
    if (auto m = build(iface)) send_multicast(iface, *m);
  }
}

// Asks for any record under the instance and host names and puts the records we intend to use in
// the authority section, where a rival prober can compare them with its own. The first probe alone
// asks for unicast replies.
void MdnsEngine::send_probe(Registration& r) {
  const bool first = r.probes_sent == 0;
  send_everywhere([&](const NetInterface& iface) -> std::optional<dns::Message> {
    dns::Message m;
    m.questions.push_back(dns::Question{r.instance, kAny, dns::kClassIn, first});
    m.questions.push_back(dns::Question{r.host, kAny, dns::kClassIn, first});
    auto records = service_records(r, kOtherTtl);
    for (auto& rec : records) {
      // Leaves out the two PTR records: they are shared and claim no name, so they have no place
      // in a probe.
      if (rec.name.equals(r.instance)) m.authorities.push_back(rec);
    }
    auto host = host_records(r, iface, kHostTtl);
    m.authorities.insert(m.authorities.end(), host.begin(), host.end());
    return m;
  });
}

// ttl_scale is a switch, not a factor: 0 sends a goodbye, other values a normal announcement. The
// goodbye leaves out the address records, so another service on the same host name keeps its
// addresses.
void MdnsEngine::send_announcement(Registration& r, std::uint32_t ttl_scale) {
  send_everywhere([&](const NetInterface& iface) -> std::optional<dns::Message> {
    dns::Message m;
    // Response bit plus authoritative answer bit.
    m.flags = 0x8400;
    if (ttl_scale == 0) {
      m.answers = service_records(r, 0);
    } else {
      m.answers = all_records(r, iface, kOtherTtl);
    }
    return m;
  });
}

// known goes into the answer section, which tells responders what they need not repeat. An empty
// question list sends nothing, so on_time can pass its refresh list unchecked.
void MdnsEngine::send_questions(std::vector<dns::Question> questions, const std::vector<dns::Record>& known) {
  if (questions.empty()) return;
  send_everywhere([&](const NetInterface&) -> std::optional<dns::Message> {
    dns::Message m;
    m.questions = questions;
    m.answers = known;
    return m;
  });
}

void MdnsEngine::send_browse_query(Browse& b, Instant now) {
  std::vector<dns::Record> known;
  const std::string prefix = name_type_key(b.type, kPtr);
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix); ++it) {
    const auto& e = it->second;
    auto total = e.expires - e.received;
    auto left = e.expires - now;
    // Lists a record as known while more than half its lifetime is left. A PTR with TTL 4500
    // received 2000 s ago has 2500 s left and is listed; at 2250 s left it is not, so its owner
    // answers and renews it.
    if (left * 2 <= total || left <= 0s) continue;
    auto record = e.record;
    // Sends the time left and not the original TTL, because responders judge by this value whether
    // our copy is fresh enough.
    record.ttl = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    add_unique(known, record);
    if (known.size() >= 32) break;
  }
  send_questions({dns::Question{b.type, kPtr, dns::kClassIn, false}}, known);
}

// Success means that the registration is queued, not that the name is ours. The final result
// arrives later in outcomes_ under token: the full name after probing, or a failure on a conflict
// or an early unregister.
Result<void, MdnsFailure> MdnsEngine::start_register(ServiceRegistration service, std::uint64_t token, Instant now) {
  auto type = dns::Name::parse(service.service_type);
  auto host = dns::Name::parse(service.host_name);
  std::optional<dns::Name> instance;
  if (type && !service.instance_name.empty() && service.instance_name.size() <= dns::kMaxLabel) {
    instance = dns::Name{};
    // Added as one label and not parsed, so a dot within an instance name such as "Lamp 1.2" does
    // not split it.
    instance->labels.push_back(service.instance_name);
    instance->labels.insert(instance->labels.end(), type->labels.begin(), type->labels.end());
    if (instance->wire_size() > dns::kMaxNameWire) instance.reset();
  }
  // A TXT string carries its length in one byte on the wire, hence the limit of 255.
  bool txt_ok = std::all_of(service.txt.begin(), service.txt.end(),
                            [](const std::string& s) { return !s.empty() && s.size() <= 255; });
  if (!type || !host || !instance || type->labels.empty() || host->labels.empty() || !txt_ok || service.port == 0) {
    return fail(MdnsFailure{MdnsFailureKind::invalid_name, "build_record", 0, service.instance_name});
  }
  for (const auto& r : registrations_) {
    if (r->instance.equals(*instance)) {
      return fail(MdnsFailure{MdnsFailureKind::already_registered, "register", 0, instance->text()});
    }
  }
  auto r = std::make_unique<Registration>();
  r->service = std::move(service);
  r->type = std::move(*type);
  r->instance = std::move(*instance);
  r->host = std::move(*host);
  r->token = token;
  // The random start keeps hosts that come up together from probing in step.
  r->next_at = now + jitter(0ns, 20ms);
  registrations_.push_back(std::move(r));
  return {};
}

Result<void, MdnsFailure> MdnsEngine::unregister(const std::string& full_name, Instant now) {
  (void)now;
  auto name = dns::Name::parse(full_name);
  for (auto it = registrations_.begin(); name && it != registrations_.end(); ++it) {
    if (!(*it)->instance.equals(*name)) continue;
    // A service still probing has announced nothing, so there is nothing to withdraw, but its
    // token still awaits an outcome and gets one here. In the later phases the outcome has been
    // delivered and peers get a goodbye.
    if ((*it)->phase == Registration::Phase::probing) {
      outcomes_.push_back({(*it)->token, fail(MdnsFailure{MdnsFailureKind::not_running, "register", 0, full_name})});
    } else {
      send_announcement(**it, 0);
    }
    registrations_.erase(it);
    return {};
  }
  return fail(MdnsFailure{MdnsFailureKind::unknown_service, "unregister", 0, full_name});
}

// Removes the front registration until none is left; services still probing get a failure outcome
// instead of a goodbye, as in unregister.
void MdnsEngine::goodbye_all(Instant now) {
  while (!registrations_.empty()) (void)unregister(registrations_.front()->instance.text(), now);
}

bool MdnsEngine::is_browsing(const std::string& service_type) const {
  return std::any_of(browses_.begin(), browses_.end(),
                     [&](const auto& b) { return b->service_type == service_type; });
}

Result<void, MdnsFailure> MdnsEngine::browse(const std::string& service_type, Instant now) {
  auto type = dns::Name::parse(service_type);
  if (!type || type->labels.empty()) {
    return fail(MdnsFailure{MdnsFailureKind::invalid_name, "browse", 0, service_type});
  }
  if (is_browsing(service_type)) return fail(MdnsFailure{MdnsFailureKind::already_registered, "browse", 0, service_type});
  auto b = std::make_unique<Browse>();
  b->service_type = service_type;
  b->type = std::move(*type);
  b->next_query = now + jitter(20ms, 120ms);
  // Queued before resolve_all runs, so that SearchStarted precedes events drawn from the cache.
  // The browse must also be in browses_ by then, since resolve_all walks that list.
  events_.push_back({service_type, SearchStarted{}});
  browses_.push_back(std::move(b));
  // Whatever the cache holds already resolves at once.
  resolve_all(now);
  return {};
}

// Instances vanish with the browse and no removed events are sent for them. The cache is left as
// it is, so a new browse for the type can resolve from it at once.
Result<void, MdnsFailure> MdnsEngine::stop_browse(const std::string& service_type) {
  for (auto it = browses_.begin(); it != browses_.end(); ++it) {
    if ((*it)->service_type != service_type) continue;
    events_.push_back({service_type, SearchStopped{}});
    browses_.erase(it);
    return {};
  }
  return fail(MdnsFailure{MdnsFailureKind::unknown_service, "stop_browse", 0, service_type});
}

// Sends nothing itself; the first query is due at once and goes out with the next on_time. A
// repeated request succeeds but does not move the first deadline.
Result<void, MdnsFailure> MdnsEngine::verify(const std::string& full_name, std::chrono::nanoseconds limit,
                                             Instant now) {
  auto name = dns::Name::parse(full_name);
  if (!name || name->labels.empty()) return fail(MdnsFailure{MdnsFailureKind::invalid_name, "verify", 0, full_name});
  for (auto& v : verifications_) {
    if (v.name.equals(*name)) return {};  // already being asked
  }
  verifications_.push_back(Verification{std::move(*name), now, now + limit, now, 0});
  return {};
}

void MdnsEngine::on_packet(std::span<const std::uint8_t> packet, const SocketAddress& source, int interface_index,
                           Instant now) {
  if (!on_link(source, interface_index)) return;
  // on_link has just found this index, so the pointer is not null.
  const auto* iface = find_interface(interface_index);
  auto message = dns::decode(packet);
  if (!message) return;
  // Only standard queries and responses (opcode 0, response code 0).
  if ((message->flags & 0x780F) != 0) return;
  // Has to see queries as well as responses, since a rival's probe arrives as a query.
  check_conflicts(*message, *iface);
  if (message->is_response()) {
    if (source.port != options_.port) return;  // responses come from the mDNS port
    handle_response(*message, *iface, now);
  } else {
    handle_query(*message, source, *iface, now);
  }
}

// Tests the packet against names still being probed; a service past that phase is skipped and
// keeps its name. A loser is removed and its token gets a conflict outcome, with no other name
// tried.
void MdnsEngine::check_conflicts(const dns::Message& m, const NetInterface& iface) {
  (void)iface;
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    auto& r = **it;
    if (r.phase != Registration::Phase::probing) {
      ++it;
      continue;
    }
    // Gathers our addresses from all interfaces, because a packet we sent on one may come back on
    // another. With the receiving interface alone, our own address would look like a rival's.
    std::vector<dns::Record> ours = service_records(r, kOtherTtl);
    for (const auto& other : interfaces_) {
      auto host = host_records(r, other, kHostTtl);
      ours.insert(ours.end(), host.begin(), host.end());
    }
    auto is_ours = [&](const dns::Record& record) {
      return std::any_of(ours.begin(), ours.end(), [&](const dns::Record& o) { return o.same_record(record); });
    };
    auto concerns = [&](const dns::Name& name) { return name.equals(r.instance) || name.equals(r.host); };
    std::optional<dns::Name> lost;
    if (m.is_response()) {
      for (const auto* section : {&m.answers, &m.additionals}) {
        for (const auto& record : *section) {
          // A record with TTL 0 withdraws a claim, so it is no conflict.
          if (concerns(record.name) && record.ttl > 0 && !is_ours(record)) lost = record.name;
        }
      }
    } else {
      // A simultaneous probe: the lexicographically later record set wins.
      for (const auto* probed : {&r.instance, &r.host}) {
        std::vector<std::string> theirs;
        std::vector<std::string> mine;
        for (const auto& record : m.authorities) {
          if (record.name.equals(*probed)) theirs.push_back(type_key(record.klass) + type_key(record.type) + data_key(record.data));
        }
        // Without a proposed record for this name the query is no rival probe for it.
        if (theirs.empty()) continue;
        for (const auto& record : ours) {
          if (record.name.equals(*probed)) mine.push_back(type_key(record.klass) + type_key(record.type) + data_key(record.data));
        }
        std::sort(theirs.begin(), theirs.end());
        std::sort(mine.begin(), mine.end());
        // Our own probe, seen again on another interface or looped back,
        // is a subset of what we hold.
        bool subset = std::includes(mine.begin(), mine.end(), theirs.begin(), theirs.end());
        if (!subset && std::lexicographical_compare(mine.begin(), mine.end(), theirs.begin(), theirs.end())) {
          lost = *probed;
        }
      }
    }
    if (lost) {
      // The token is read before the erase, because r refers to the object being destroyed.
      outcomes_.push_back({r.token, fail(MdnsFailure{MdnsFailureKind::conflict, "probe", 0, lost->text()})});
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
}

// Collects the answers from our services, then either replies to the sender at once or queues a
// multicast answer. A source port other than the mDNS port marks a plain DNS resolver, which needs
// an ordinary DNS reply.
void MdnsEngine::handle_query(const dns::Message& m, const SocketAddress& source, const NetInterface& iface,
                              Instant now) {
  const bool legacy = source.port != options_.port;
  const bool probe = !m.authorities.empty();
  bool unicast = legacy;
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additionals;
  for (const auto& q : m.questions) {
    if (q.klass != dns::kClassIn && q.klass != 255) continue;
    if (q.unicast_response) unicast = true;
    for (const auto& r : registrations_) {
      if (r->phase == Registration::Phase::probing) continue;
      auto records = all_records(*r, iface, kOtherTtl);
      for (const auto& record : records) {
        if (!record.name.equals(q.name) || (q.type != kAny && q.type != record.type)) continue;
        // The asker already holds this record with at least half its TTL left. For our TTL of
        // 4500, a listed TTL of 2250 silences the answer and 2249 does not.
        bool known = std::any_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& k) {
          return k.same_record(record) && k.ttl >= record.ttl / 2;
        });
        if (known) continue;
        add_unique(answers, record);
        // A PTR answer brings SRV, TXT and addresses along, so a browser can resolve the instance
        // without asking again. The PTR in the service type list has another name and brings
        // nothing.
        if (record.type == kPtr && record.name.equals(r->type)) {
          for (const auto& extra : records) {
            if (extra.type != kPtr) add_unique(additionals, extra);
          }
        } else if (record.type == kSrv) {
          for (const auto& extra : host_records(*r, iface, kHostTtl)) add_unique(additionals, extra);
        }
      }
    }
  }
  if (answers.empty()) return;
  // A record asked for directly may also have been added as an extra; it stays in the answers
  // only.
  std::erase_if(additionals, [&](const dns::Record& a) {
    return std::any_of(answers.begin(), answers.end(), [&](const dns::Record& b) { return a.same_record(b); });
  });

  // One question that wants unicast sends the whole reply that way, with neither the delay nor the
  // once-a-second limit below.
  if (unicast) {
    dns::Message reply;
    reply.flags = 0x8400;
    if (legacy) {
      // A plain resolver matches replies by id and question, so both are echoed.
      reply.id = m.id;
      reply.questions = m.questions;
      for (auto& q : reply.questions) q.unicast_response = false;
    }
    reply.answers = answers;
    reply.additionals = additionals;
    if (legacy) {
      for (auto* section : {&reply.answers, &reply.additionals}) {
        for (auto& r : *section) {
          // Such a resolver does not hear later goodbyes, so it may hold the record for 10 s at
          // most. It would also read the cache-flush bit as part of the class.
          r.ttl = std::min<std::uint32_t>(r.ttl, 10);
          r.cache_flush = false;
        }
      }
    }
    if (auto bytes = dns::encode(for_family(std::move(reply), source.is_v4()))) {
      datagrams_.push_back(Datagram{iface.index, source, std::move(*bytes)});
    }
    return;
  }

  // Multicast: at most once a second per record and interface, except in
  // defence of a name being probed.
  if (!probe) {
    std::erase_if(answers, [&](const dns::Record& r) {
      // The number keeps the address families of one interface apart: interface 3 gives 7 for IPv4
      // and 6 for IPv6.
      auto last = last_multicast_.find({iface.index * 2 + (source.is_v4() ? 1 : 0), record_key(r)});
      return last != last_multicast_.end() && now - last->second < 1s;
    });
    if (answers.empty()) return;
  }
  // Several hosts may answer for a shared record, so a random wait spreads their replies. Unique
  // records have a single owner and can go out at once.
  const bool shared = std::any_of(answers.begin(), answers.end(), [](const dns::Record& r) { return !r.cache_flush; });
  Instant due = shared ? now + jitter(20ms, 120ms) : now;
  for (auto& p : pending_answers_) {
    if (p.interface_index == iface.index && p.v4 == source.is_v4()) {
      for (const auto& a : answers) add_unique(p.answers, a);
      for (const auto& a : additionals) add_unique(p.additionals, a);
      // The earlier time wins, so an urgent answer takes the waiting ones with it.
      p.due = std::min(p.due, due);
      // May erase p, so nothing may use it after this call.
      on_time(now);
      return;
    }
  }
  pending_answers_.push_back(PendingAnswer{iface.index, source.is_v4(), due, answers, additionals});
  if (due <= now) on_time(now);
}

// Stores a record or, for TTL 0, lets the stored one run out. flushed is shared by all records of
// one packet, so each name and type is flushed once per packet and interface.
void MdnsEngine::cache_record(const dns::Record& record, int interface_index, Instant now,
                              std::set<std::string>& flushed) {
  const std::string prefix = name_type_key(record.name, record.type);
  if (record.cache_flush && record.ttl > 0 && flushed.insert(prefix + std::to_string(interface_index)).second) {
    for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix); ++it) {
      auto& e = it->second;
      // Ages the older data of the set. Entries heard within the last second are spared, as the
      // peer may have split its set over several packets. The others get one more second, not
      // instant removal; one that follows in this same packet gets its full lifetime back below.
      if (e.interface_index == interface_index && now - e.received > 1s && !e.record.same_record(record)) {
        e.expires = std::min(e.expires, now + 1s);
        e.refresh_stage = 4;
      }
    }
  }
  const std::string key = prefix + data_key(record.data) + '\x01' + std::to_string(interface_index);
  auto it = cache_.find(key);
  // A goodbye shortens the life of an entry to one second and creates none.
  if (record.ttl == 0) {
    if (it != cache_.end()) {
      it->second.expires = std::min(it->second.expires, now + 1s);
      it->second.refresh_stage = 4;
    }
    return;
  }
  if (it == cache_.end()) {
    // A full cache turns away new records but still renews the ones it holds.
    if (cache_.size() >= kMaxCacheEntries) return;
    it = cache_.emplace(key, CacheEntry{}).first;
  }
  auto& e = it->second;
  e.record = record;
  // A peer may claim up to 136 years; a day is plenty and keeps the
  // arithmetic below far from overflow.
  e.record.ttl = std::min<std::uint32_t>(record.ttl, kMaxCachedTtl);
  e.interface_index = interface_index;
  e.received = now;
  const std::chrono::nanoseconds ttl = std::chrono::seconds(e.record.ttl);
  e.expires = now + ttl;
  e.refresh_stage = 0;
  // For a TTL of 120 s the first refresh falls between 96 and 98.4 s; the jitter keeps several
  // listeners from asking in step.
  e.next_refresh = now + ttl * 80 / 100 + jitter(0ns, ttl * 2 / 100);
}

// Works in two passes, because an address is kept only if a cached SRV record names its host. With
// service records stored first, the order of records in the packet does not matter.
void MdnsEngine::handle_response(const dns::Message& m, const NetInterface& iface, Instant now) {
  std::set<std::string> flushed;
  std::vector<const dns::Record*> records;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) records.push_back(&r);
  }
  // Keeps unrelated traffic out of the cache: PTRs must carry a browsed type as their name, and
  // SRV and TXT names must have at least one label in front of it.
  auto wanted_service_record = [&](const dns::Record& r) {
    for (const auto& b : browses_) {
      if (r.type == kPtr && r.name.equals(b->type)) return true;
      if ((r.type == kSrv || r.type == kTxt) && r.name.labels.size() > b->type.labels.size() &&
          r.name.ends_with(b->type)) {
        return true;
      }
    }
    return false;
  };
  for (const auto* r : records) {
    for (auto it = verifications_.begin(); it != verifications_.end(); ++it) {
      // A nonzero TTL shows that the service is alive, which a goodbye does not. The break is
      // needed because erase invalidates the iterator; verify allows one entry per name, so
      // nothing is missed.
      if ((r->type == kSrv || r->type == kTxt) && r->ttl > 0 && r->name.equals(it->name)) {
        verifications_.erase(it);
        break;
      }
    }
    if (wanted_service_record(*r)) cache_record(*r, iface.index, now, flushed);
  }
  // Addresses only of hosts that a cached SRV record names.
  for (const auto* r : records) {
    if (r->type != kA && r->type != kAaaa) continue;
    bool targeted = false;
    for (const auto& [key, e] : cache_) {
      if (e.record.type == kSrv && std::get_if<dns::Srv>(&e.record.data) &&
          std::get<dns::Srv>(e.record.data).target.equals(r->name)) {
        targeted = true;
        break;
      }
    }
    if (targeted) cache_record(*r, iface.index, now, flushed);
  }
  resolve_all(now);
}

// Compares the live cache with what each browse has reported and queues the difference, so it can
// run after any cache change. Expired entries are ignored even if on_time has not yet erased them.
void MdnsEngine::resolve_all(Instant now) {
  for (auto& b : browses_) {
    // Keyed by name, so an instance heard on several interfaces counts once.
    std::map<std::string, dns::Name> present;
    const std::string prefix = name_type_key(b->type, kPtr);
    for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix); ++it) {
      if (it->second.expires <= now) continue;
      if (const auto* target = std::get_if<dns::Name>(&it->second.record.data)) {
        if (target->labels.size() > b->type.labels.size() && target->ends_with(b->type)) {
          present.emplace(dns::name_key(*target), *target);
        }
      }
    }
    for (auto it = b->instances.begin(); it != b->instances.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      events_.push_back({b->service_type, ServiceRemoved{b->service_type, it->second.name.text()}});
      it = b->instances.erase(it);
    }
    for (const auto& [key, name] : present) {
      // An instance already known keeps its state. A fresh one is due for follow-up queries at
      // once, unless this pass resolves it.
      auto [state, fresh] = b->instances.try_emplace(key);
      if (fresh) {
        state->second.name = name;
        state->second.next_resolve = now;
        events_.push_back({b->service_type, ServiceFound{name.text()}});
      }
      // The freshest SRV and TXT of the instance, the addresses of its host.
      const CacheEntry* srv = nullptr;
      const CacheEntry* txt = nullptr;
      Instant newest{};
      for (auto [type, slot] : {std::pair{kSrv, &srv}, std::pair{kTxt, &txt}}) {
        const std::string p = name_type_key(name, type);
        for (auto it = cache_.lower_bound(p); it != cache_.end() && it->first.starts_with(p); ++it) {
          if (it->second.expires <= now) continue;
          // For up to a second after a change the old and the new record sit side by side; the
          // later arrival wins.
          if (!*slot || it->second.received > (*slot)->received) *slot = &it->second;
        }
        if (*slot) newest = std::max(newest, (*slot)->received);
      }
      // Resolving needs SRV, TXT and at least one address. Until then the instance stays found but
      // unresolved, and on_time asks for the rest.
      if (!srv || !txt) continue;
      const auto& target = std::get<dns::Srv>(srv->record.data);
      ServiceResolved resolved;
      resolved.full_name = name.text();
      resolved.host_name = target.target.text();
      resolved.port = target.port;
      resolved.txt = std::get<dns::TxtStrings>(txt->record.data);
      for (auto type : {kA, kAaaa}) {
        const std::string p = name_type_key(target.target, type);
        for (auto it = cache_.lower_bound(p); it != cache_.end() && it->first.starts_with(p); ++it) {
          const auto& e = it->second;
          if (e.expires <= now) continue;
          newest = std::max(newest, e.received);
          SocketAddress a;
          if (const auto* v4 = std::get_if<dns::Ipv4>(&e.record.data)) {
            a = SocketAddress::v4(*v4, 0);
          } else if (const auto* v6 = std::get_if<dns::Ipv6>(&e.record.data)) {
            a = SocketAddress::v6(*v6, 0);
            // A link-local address can be used only together with its interface, so it takes the
            // one the record was heard on.
            if (is_link_local_v6(a)) a.scope_id = static_cast<std::uint32_t>(e.interface_index);
          } else {
            continue;
          }
          if (std::find(resolved.addresses.begin(), resolved.addresses.end(), a) == resolved.addresses.end()) {
            resolved.addresses.push_back(a);
          }
        }
      }
      if (resolved.addresses.empty()) continue;
      auto& s = state->second;
      // Report a change at once, a re-announcement at most once a second.
      bool changed = !s.last || *s.last != resolved;
      // Needs both tests: something must have arrived since the last event, or timer calls alone
      // would repeat it, and a second must have passed, which limits repeats from a chatty peer.
      bool renewed = newest > s.last_emit && now - s.last_emit >= 1s;
      if (changed || renewed) {
        s.last = resolved;
        s.last_emit = now;
        events_.push_back({b->service_type, std::move(resolved)});
      }
    }
  }
}

// Takes out the SRV and TXT records of the instance and the PTRs that point to it. The PTRs are
// stored under the type name, hence the full scan. Host addresses stay, since other services may
// use them.
void MdnsEngine::drop_instance(const std::string& instance_key) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    const auto& r = it->second.record;
    bool named = dns::name_key(r.name) == instance_key && (r.type == kSrv || r.type == kTxt);
    const auto* target = std::get_if<dns::Name>(&r.data);
    bool pointed = r.type == kPtr && target && dns::name_key(*target) == instance_key;
    it = (named || pointed) ? cache_.erase(it) : std::next(it);
  }
}

// Each step tests its own due time, so an early call sends nothing. resolve_all has to come last,
// so that records expired or dropped above show up as removed events in the same call.
void MdnsEngine::on_time(Instant now) {
  // Registrations: probe, then announce.
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    auto& r = **it;
    if (r.phase == Registration::Phase::established || now < r.next_at) continue;
    if (r.phase == Registration::Phase::probing) {
      // With probe interval i and a first probe at t, the others go out at t+i and t+2i, and the
      // name is ours at t+3i. The wait after the last probe leaves a rival time to object.
      if (r.probes_sent < kProbes) {
        send_probe(r);
        ++r.probes_sent;
        r.next_at = now + options_.probe_interval;
        continue;
      }
      r.phase = Registration::Phase::announcing;
      // Passed only on the way out of probing, so a service that announces again for a new
      // interface reports no second outcome.
      outcomes_.push_back({r.token, r.instance.text()});
    }
    send_announcement(r, 1);
    if (++r.announcements_sent >= kAnnouncements) {
      r.phase = Registration::Phase::established;
    } else {
      r.next_at = now + options_.announce_interval;
    }
  }

  // Delayed multicast answers.
  for (auto it = pending_answers_.begin(); it != pending_answers_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    // The interface may have gone while the answer waited; the answer is then dropped.
    const auto* iface = find_interface(it->interface_index);
    if (iface) {
      dns::Message m;
      m.flags = 0x8400;
      m.answers = std::move(it->answers);
      m.additionals = std::move(it->additionals);
      // Has to run before m is moved into for_family. Additionals are not recorded, so they do not
      // hold back a later direct answer.
      for (const auto& a : m.answers) last_multicast_[{iface->index * 2 + (it->v4 ? 1 : 0), record_key(a)}] = now;
      if (auto bytes = dns::encode(for_family(std::move(m), it->v4))) {
        datagrams_.push_back(Datagram{iface->index, multicast_group(it->v4, options_.port, iface->index), *bytes});
      }
    }
    it = pending_answers_.erase(it);
  }
  // Entries a second old no longer hold anything back, so dropping them keeps the map small.
  std::erase_if(last_multicast_, [&](const auto& entry) { return now - entry.second >= 1s; });

  // Continuous querying.
  for (auto& b : browses_) {
    if (now < b->next_query) continue;
    send_browse_query(*b, now);
    // Doubling the interval from 1 s puts the queries at about 0, 1, 3, 7 and 15 s after the
    // first, until the gap reaches an hour.
    b->next_query = now + b->interval;
    b->interval = std::min(b->interval * 2, kMaxQueryInterval);
  }

  // Cache expiry and refresh at 80, 85, 90 and 95 % of the TTL.
  std::vector<dns::Question> refresh;
  for (auto it = cache_.begin(); it != cache_.end();) {
    auto& e = it->second;
    if (e.expires <= now) {
      it = cache_.erase(it);
      continue;
    }
    if (e.refresh_stage < 4 && e.next_refresh <= now) {
      dns::Question q{e.record.name, e.record.type, dns::kClassIn, false};
      // Several entries may share a name and type, for instance one per interface; a single
      // question covers them.
      if (std::find(refresh.begin(), refresh.end(), q) == refresh.end()) refresh.push_back(q);
      ++e.refresh_stage;
      auto ttl = std::chrono::nanoseconds(std::chrono::seconds(e.record.ttl));
      // The stage has already been raised, so for a TTL of 120 s the second refresh falls at 102
      // s, or 85 %, plus jitter.
      e.next_refresh = e.received + ttl * (80 + 5 * e.refresh_stage) / 100 + jitter(0ns, ttl * 2 / 100);
    }
    ++it;
  }
  // Entries whose question is cut off have already moved on a stage and are asked for again at
  // their next mark, if one is left.
  if (refresh.size() > dns::kMaxQuestions) refresh.resize(dns::kMaxQuestions);
  send_questions(std::move(refresh), {});

  // Verification: ask again; no answer by the deadline means gone.
  for (auto it = verifications_.begin(); it != verifications_.end();) {
    if (now >= it->deadline) {
      const std::string key = dns::name_key(it->name);
      drop_instance(key);
      for (auto& b : browses_) {
        if (!it->name.ends_with(b->type)) continue;
        // Takes the instance out by hand along with its event, so that resolve_all below, which
        // finds it in neither the browse nor the cache, does not report the removal twice.
        b->instances.erase(key);
        events_.push_back({b->service_type, ServiceRemoved{b->service_type, it->name.text()}});
      }
      it = verifications_.erase(it);
      continue;
    }
    // Up to three rounds a second apart, as far as the deadline allows.
    if (it->queries < kVerifyQueries && now >= it->next_query) {
      send_questions({dns::Question{it->name, kSrv, dns::kClassIn, false},
                      dns::Question{it->name, kTxt, dns::kClassIn, false}},
                     {});
      ++it->queries;
      it->next_query = now + 1s;
    }
    ++it;
  }

  // Instances found but not resolved yet: ask for their records.
  for (auto& b : browses_) {
    for (auto& [key, s] : b->instances) {
      if (s.last || s.resolve_queries >= kResolveQueries || now < s.next_resolve) continue;
      std::vector<dns::Question> questions{dns::Question{s.name, kSrv, dns::kClassIn, false},
                                           dns::Question{s.name, kTxt, dns::kClassIn, false}};
      // Once the SRV record is cached the host is known, so its addresses are asked for in the
      // same message.
      const std::string p = name_type_key(s.name, kSrv);
      for (auto it = cache_.lower_bound(p); it != cache_.end() && it->first.starts_with(p); ++it) {
        const auto& target = std::get<dns::Srv>(it->second.record.data).target;
        questions.push_back(dns::Question{target, kA, dns::kClassIn, false});
        questions.push_back(dns::Question{target, kAaaa, dns::kClassIn, false});
        break;
      }
      send_questions(std::move(questions), {});
      // The waits are 1, 2 and 4 s, so the four queries go out at about 0, 1, 3 and 7 s; after
      // that the instance waits for unprompted answers.
      s.next_resolve = now + std::chrono::seconds(1 << s.resolve_queries);
      ++s.resolve_queries;
    }
  }
  resolve_all(now);
}

// Returns the earliest time at which on_time has work, or nullopt when nothing is waiting; a time
// not later than now means at once. The conditions must match those in on_time: a time offered
// here that on_time neither acts on nor moves forward would wake the caller again and again.
std::optional<Instant> MdnsEngine::next_wakeup() const {
  std::optional<Instant> next;
  auto consider = [&](Instant t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& r : registrations_) {
    if (r->phase != Registration::Phase::established) consider(r->next_at);
  }
  for (const auto& p : pending_answers_) consider(p.due);
  for (const auto& b : browses_) {
    consider(b->next_query);
    for (const auto& [key, s] : b->instances) {
      if (!s.last && s.resolve_queries < kResolveQueries) consider(s.next_resolve);
    }
  }
  for (const auto& [key, e] : cache_) {
    consider(e.expires);
    if (e.refresh_stage < 4) consider(e.next_refresh);
  }
  for (const auto& v : verifications_) {
    consider(v.deadline);
    if (v.queries < kVerifyQueries) consider(v.next_query);
  }
  return next;
}

}  // namespace tarnuvo::discovery
