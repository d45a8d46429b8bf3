#pragma once
// Real peers for the live discovery tests: child processes with a readable
// standard output, and two network namespaces joined by a veth pair.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::discovery::testing {

// A shell command in its own process group; killed with the group when the
// value goes away.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::string& command);
  ~Child();

  // The next line of standard output, waiting at most `limit`; nothing on
  // time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Signals the whole process group.
  void signal(int number);
  // Waits at most `limit` for the shell to end; its exit status or nothing.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  Child(int pid, UniqueFd out) : pid_(pid), out_(std::move(out)) {}
  int pid_;
  UniqueFd out_;
  std::string buffer_;
  bool reaped_ = false;
};

// Namespaces "<prefix>a" and "<prefix>b" with "va" (10.231.7.1/24) and "vb"
// (10.231.7.2/24), both up with IPv6 link-local addresses usable at once.
class NetnsPair {
 public:
  // Nothing, with the reason in `why`, when this process may not build them.
  static std::unique_ptr<NetnsPair> create(std::string& why);
  ~NetnsPair();

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // "ip netns exec <ns> " for commands.
  std::string exec_in(const std::string& ns) const { return "ip netns exec " + ns + " "; }
  // Runs `fn` on this thread inside namespace `ns`; sockets and threads it
  // creates stay there.
  template <class F>
  auto in(const std::string& ns, F fn) {
    enter(ns);
    struct Back {
      NetnsPair* self;
      ~Back() { self->leave(); }
    } back{this};
    return fn();
  }
  // The interface index of `iface` in `ns`.
  int index_of(const std::string& ns, const std::string& iface);

 private:
  NetnsPair(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {}
  void enter(const std::string& ns);
  void leave();
  std::string a_;
  std::string b_;
  UniqueFd home_;
};

}  // namespace tarnuvo::discovery::testing
