#pragma once
// The service a responder publishes and the events its browse delivers.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tarnuvo/identity/socket_address.hpp"

namespace tarnuvo::discovery {

// One service to publish. The responder publishes the current addresses of
// every interface it serves for the host name.
struct ServiceRegistration {
  std::string service_type;   // "_tarnuvo._tcp.local."
  std::string instance_name;  // one label, such as "Desk-00112233-abcdef01"
  std::string host_name;      // "tarnuvo-001122334455.local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // written in this order
};

struct SearchStarted {
  bool operator==(const SearchStarted&) const = default;
};
struct ServiceFound {
  std::string full_name;
  bool operator==(const ServiceFound&) const = default;
};
struct ServiceResolved {
  std::string full_name;
  std::string host_name;
  std::uint16_t port = 0;
  // Port 0; an IPv6 link-local address carries its interface's scope id.
  std::vector<identity::SocketAddress> addresses;
  std::vector<std::string> txt;  // raw entries, in the order received
  bool operator==(const ServiceResolved&) const = default;
};
struct ServiceRemoved {
  std::string service_type;
  std::string full_name;
  bool operator==(const ServiceRemoved&) const = default;
};
struct SearchStopped {
  bool operator==(const SearchStopped&) const = default;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

}  // namespace tarnuvo::discovery
