#pragma once
// The multicast DNS responder and browser as a state machine without
// sockets or threads: packets and the time go in, datagrams to send, browse
// events and finished registrations come out. `MdnsResponder` runs it on a
// thread of its own over real sockets; tests and the fuzzer drive it
// directly.
//
// Responder: probes the instance and host names three times 250 ms apart
// (a conflicting answer or a winning simultaneous probe fails the
// registration), announces twice one second apart, answers queries on the
// interface they came in on (unicast for QU questions and legacy queriers,
// known answers suppressed, shared answers delayed 20-120 ms, at most one
// multicast of a record per interface and second), and says goodbye with
// TTL 0. Browser: continuous PTR querying with doubling intervals and known
// answers, a cache refreshed at 80, 85, 90 and 95 % of each record's TTL,
// PTR to SRV/TXT/A/AAAA resolution, cache-flush handling, and verification
// of an instance by a fresh query with a deadline.
//
// Packets from sources that are not on the receiving interface's link are
// dropped (RFC 6762 section 11), so unicast answers only go on-link.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/dns_message.hpp"
#include "tarnuvo/discovery/error.hpp"
#include "tarnuvo/discovery/mdns_events.hpp"
#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::discovery {

using Instant = Clock::SteadyTime;

struct InterfaceAddress {
  identity::SocketAddress address;  // port 0; IPv6 scope id is the interface index
  int prefix_length = 0;
};

struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<InterfaceAddress> addresses;
};

// One datagram to send from the mDNS port: to the multicast group of
// `destination`'s family on interface `interface_index`, or to a unicast
// destination.
struct Datagram {
  int interface_index = 0;
  identity::SocketAddress destination;
  std::vector<std::uint8_t> bytes;
};

struct BrowseOutput {
  std::string service_type;  // as given to browse
  BrowseEvent event;
};

struct RegistrationOutcome {
  std::uint64_t token = 0;
  Result<std::string, MdnsFailure> full_name;
};

struct MdnsEngineOptions {
  std::uint16_t port = 5353;  // the port of multicast destinations and of the legacy-querier test
  std::chrono::nanoseconds probe_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds announce_interval = std::chrono::seconds(1);
  std::uint64_t seed = 0;  // 0: from the system's random source
};

inline constexpr std::size_t kMaxCacheEntries = 4096;

class MdnsEngine {
 public:
  explicit MdnsEngine(MdnsEngineOptions options = {});
  ~MdnsEngine();
  MdnsEngine(MdnsEngine&&) noexcept;
  MdnsEngine& operator=(MdnsEngine&&) noexcept;

  // The interfaces served now; new ones are announced on.
  void set_interfaces(std::vector<NetInterface> interfaces, Instant now);
  const std::vector<NetInterface>& interfaces() const { return interfaces_; }

  // Starts probing; the outcome comes out of take_registrations() under
  // `token`. Immediate failures (bad names, a full name already held) are
  // returned at once.
  Result<void, MdnsFailure> start_register(ServiceRegistration service, std::uint64_t token, Instant now);
  Result<void, MdnsFailure> unregister(const std::string& full_name, Instant now);
  Result<void, MdnsFailure> browse(const std::string& service_type, Instant now);
  Result<void, MdnsFailure> stop_browse(const std::string& service_type);
  Result<void, MdnsFailure> verify(const std::string& full_name, std::chrono::nanoseconds limit, Instant now);
  // Goodbyes for every registration; registrations still probing fail.
  void goodbye_all(Instant now);

  void on_packet(std::span<const std::uint8_t> packet, const identity::SocketAddress& source, int interface_index,
                 Instant now);
  void on_time(Instant now);
  std::optional<Instant> next_wakeup() const;

  std::vector<Datagram> take_datagrams() { return std::exchange(datagrams_, {}); }
  std::vector<BrowseOutput> take_events() { return std::exchange(events_, {}); }
  std::vector<RegistrationOutcome> take_registrations() { return std::exchange(outcomes_, {}); }

  bool is_browsing(const std::string& service_type) const;
  std::size_t cache_size() const { return cache_.size(); }

 private:
  struct Registration;
  struct Browse;
  struct CacheEntry;
  struct Verification;
  struct PendingAnswer;

  const NetInterface* find_interface(int index) const;
  bool on_link(const identity::SocketAddress& source, int interface_index) const;
  std::vector<dns::Record> host_records(const Registration& r, const NetInterface& iface, std::uint32_t ttl) const;
  std::vector<dns::Record> service_records(const Registration& r, std::uint32_t ttl) const;
  std::vector<dns::Record> all_records(const Registration& r, const NetInterface& iface, std::uint32_t ttl) const;
  void send_multicast(const NetInterface& iface, const dns::Message& message);
  void send_everywhere(const std::function<std::optional<dns::Message>(const NetInterface&)>& build);
  void send_probe(Registration& r);
  void send_announcement(Registration& r, std::uint32_t ttl_scale);
  void send_browse_query(Browse& b, Instant now);
  void send_questions(std::vector<dns::Question> questions, const std::vector<dns::Record>& known);
  void handle_query(const dns::Message& m, const identity::SocketAddress& source, const NetInterface& iface,
                    Instant now);
  void handle_response(const dns::Message& m, const NetInterface& iface, Instant now);
  void check_conflicts(const dns::Message& m, const NetInterface& iface);
  void cache_record(const dns::Record& record, int interface_index, Instant now, std::set<std::string>& flushed);
  void resolve_all(Instant now);
  void drop_instance(const std::string& instance_key);
  std::chrono::nanoseconds jitter(std::chrono::nanoseconds low, std::chrono::nanoseconds high);

  MdnsEngineOptions options_;
  std::mt19937_64 random_;
  std::vector<NetInterface> interfaces_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::vector<std::unique_ptr<Browse>> browses_;
  std::map<std::string, CacheEntry> cache_;
  std::vector<Verification> verifications_;
  std::vector<PendingAnswer> pending_answers_;
  // (interface index * 2 + 1 for IPv4, record key) -> last multicast
  std::map<std::pair<int, std::string>, Instant> last_multicast_;
  std::vector<Datagram> datagrams_;
  std::vector<BrowseOutput> events_;
  std::vector<RegistrationOutcome> outcomes_;
};

}  // namespace tarnuvo::discovery
