#pragma once
// What the provider asks of a multicast DNS responder and browser, and what
// the browse hands back. `MdnsResponder` (mdns_responder.hpp) is the real
// one; tests may put a scripted one in its place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/async/channel.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/discovery/error.hpp"
#include "tarnuvo/discovery/mdns_events.hpp"

namespace tarnuvo::discovery {

class MdnsFacility {
 public:
  virtual ~MdnsFacility() = default;
  // Probes the names and announces the service; the full name on success,
  // "mdns.conflict" when another host holds the instance or host name.
  virtual Result<std::string, MdnsFailure> register_service(ServiceRegistration service) = 0;
  // Browse events of `service_type` until stop_browse (then the channel closes).
  virtual Result<async::Receiver<BrowseEvent>, MdnsFailure> browse(std::string service_type) = 0;
  virtual Result<void, MdnsFailure> stop_browse(std::string service_type) = 0;
  // Sends the goodbye; does not wait for it to leave.
  virtual Result<void, MdnsFailure> unregister(std::string full_name) = 0;
  // Asks the instance again; when nothing answers within `limit` it is
  // reported removed on the browse events.
  virtual Result<void, MdnsFailure> verify(std::string full_name, std::chrono::nanoseconds limit) = 0;
  virtual Result<void, MdnsFailure> shutdown() = 0;
};

using MdnsFacilityFactory = std::function<Result<std::unique_ptr<MdnsFacility>, MdnsFailure>()>;

}  // namespace tarnuvo::discovery
