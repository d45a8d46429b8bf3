#pragma once
// Two network namespaces joined by a veth pair, for tests that need a real
// link between two ends: addresses of both families, IPv6 link-local with
// its interface, and destinations that cross the link and are never
// answered.
//
// The namespaces have no names: only this process holds them, so parallel
// test runs never meet, and the kernel removes them (with the link) once
// the last descriptor, thread and socket in them is gone, even when a test
// fails or the process dies.
//
//   end a: interface "veth-a", 10.77.0.1/24, fd77::1/64, fe80::1/64
//   end b: interface "veth-b", 10.77.0.2/24, fd77::2/64, fe80::2/64
//
// From either end, 10.77.<1|2>.0/24 and fd77:<1|2>::/64 (1 from a, 2 from b)
// are routed over the link and dropped silently by the other end: a TCP
// connect there waits until its own limit.
//
// Needs root and `ip`; `ready()` says whether the link was made, `error()`
// why not (a test's skip reason).
#include <chrono>
#include <string>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::testing {

class VethNamespaces {
 public:
  enum class End { a, b };

  struct Addresses {
    const char* interface;
    const char* ipv4;
    const char* ipv6;
    const char* link_local;
  };
  static const Addresses& addresses(End end);
  // Addresses that, dialed from `from`, go unanswered.
  static std::string unanswered_ipv4(End from, int host);
  static std::string unanswered_ipv6(End from, int host);

  // The calling thread works in one end's namespace until the value goes.
  // Sockets made meanwhile stay in that namespace for good, and so do
  // threads started meanwhile (a runtime started inside runs there).
  class Inside {
   public:
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside();

   private:
    friend class VethNamespaces;
    explicit Inside(int target);
    int previous_ = -1;
  };

  VethNamespaces();
  ~VethNamespaces();
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  [[nodiscard]] Inside enter(End end) const;
  // Enters the namespace of one descriptor (another fixture's).
  [[nodiscard]] static Inside enter_descriptor(int namespace_fd) { return Inside(namespace_fd); }
  // Runs `command` through /bin/sh inside `end`'s namespace (standard output
  // and error both captured).
  CommandResult run_in(End end, const std::string& command) const;
  // The interface's index inside its namespace: the scope id of its
  // link-local addresses.
  unsigned interface_index(End end) const;

 private:
  int fd(End end) const { return end == End::a ? a_ : b_; }
  bool setup();

  int a_ = -1;
  int b_ = -1;
  std::string error_;
};

// Why network namespaces cannot be made here (root and `ip` are needed);
// empty when they can.
std::string namespace_prerequisites();
// A new network namespace with no name, made by a thread of its own so the
// caller never changes namespace: its descriptor, or -1 with `error` set.
int new_network_namespace(std::string& error);
// Runs `command` through /bin/sh inside the namespace of `namespace_fd`
// (standard output and error both captured).
CommandResult run_in_namespace(int namespace_fd, const std::string& command);
// Waits until `interface` in the namespace of `namespace_fd` is
// operationally up ("state UP"): the kernel marks a veth end so a little
// after both ends were set up, and a packet sent before may be lost. Polls
// for at most `limit`; empty once up, otherwise why not (with the last state
// seen).
std::string wait_until_link_up(int namespace_fd, const std::string& interface, std::chrono::milliseconds limit);
// The path of one of this process's descriptors as other programs open it.
std::string descriptor_path(int fd);

}  // namespace tarnuvo::testing
