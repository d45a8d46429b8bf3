#pragma once
// The multicast DNS responder and browser on real sockets: UDP port 5353 over
// IPv4 (224.0.0.251) and IPv6 (ff02::fb), joined on every served interface,
// with the receiving interface of every packet taken from its packet
// information, and the port shared with other responders (SO_REUSEADDR,
// SO_REUSEPORT). It runs `MdnsEngine` on a thread of its own
// ("tarnuvo-mdns"); calls hand it commands and wait, bounded, for its answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/mdns_engine.hpp"
#include "tarnuvo/discovery/mdns_facility.hpp"

namespace tarnuvo::discovery {

struct MdnsResponderOptions {
  // 5353; 0 takes a free port (tests: only unicast queries reach it then).
  std::uint16_t port = 5353;
  // Interface names to serve; empty: every interface that is up and
  // multicast-capable, the loopback interface excepted.
  std::vector<std::string> interfaces;
  std::shared_ptr<const Clock> clock;  // empty: the system clock
  // Longest sleep of the thread between looks at the clock.
  std::chrono::nanoseconds poll_slice = std::chrono::milliseconds(100);
  // How long a call waits for the thread (a registration: probing included).
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(5);
  std::uint64_t seed = 0;
};

// The interfaces that are up, with their IPv4 and IPv6 addresses and prefix
// lengths; `names` filters when not empty.
Result<std::vector<NetInterface>, MdnsFailure> list_interfaces(const std::vector<std::string>& names);

class MdnsResponder final : public MdnsFacility {
 public:
  static Result<std::unique_ptr<MdnsResponder>, MdnsFailure> create(MdnsResponderOptions options);
  ~MdnsResponder() override;

  Result<std::string, MdnsFailure> register_service(ServiceRegistration service) override;
  Result<async::Receiver<BrowseEvent>, MdnsFailure> browse(std::string service_type) override;
  Result<void, MdnsFailure> stop_browse(std::string service_type) override;
  Result<void, MdnsFailure> unregister(std::string full_name) override;
  Result<void, MdnsFailure> verify(std::string full_name, std::chrono::nanoseconds limit) override;
  Result<void, MdnsFailure> shutdown() override;

  // The bound port (the given one, or the free one taken for 0).
  std::uint16_t port() const;

  struct State;

 private:
  explicit MdnsResponder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarnuvo::discovery
