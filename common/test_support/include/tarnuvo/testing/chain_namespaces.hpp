#pragma once
// Three network namespaces in a line, a - r - b, each neighbouring pair
// joined by a veth pair; r forwards nothing, so a and b can reach r but not
// each other (the setting of a relay between two devices on separate
// networks).
//
//   a: "ch-a", 10.78.1.1/24          r: "ch-ra", 10.78.1.2/24
//                                    r: "ch-rb", 10.78.2.2/24
//   b: "ch-b", 10.78.2.1/24
//
// Like VethNamespaces, the namespaces have no names and go with the last
// descriptor, thread or socket in them. Needs root and `ip`.
#include <array>
#include <string>

#include "tarnuvo/testing/network_namespaces.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::testing {

class ChainNamespaces {
 public:
  enum class Node { a, r, b };

  // The IPv4 address under which `node` is reached from `from` (r has one
  // per side; a and b only the one of their link).
  static std::string address_of(Node node, Node from);

  ChainNamespaces();
  ~ChainNamespaces();
  ChainNamespaces(const ChainNamespaces&) = delete;
  ChainNamespaces& operator=(const ChainNamespaces&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The calling thread works in `node`'s namespace until the value goes.
  [[nodiscard]] VethNamespaces::Inside enter(Node node) const;
  // Runs `command` through /bin/sh inside `node`'s namespace.
  CommandResult run_in(Node node, const std::string& command) const;

 private:
  int fd(Node node) const { return fds_[static_cast<int>(node)]; }
  void setup();

  std::array<int, 3> fds_{-1, -1, -1};
  std::string error_;
};

}  // namespace tarnuvo::testing
