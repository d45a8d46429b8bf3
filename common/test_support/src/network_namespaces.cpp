/*
 * Builds the two joined namespaces by running `ip` commands, each in a short-lived thread that
 * first moves into the namespace concerned. The constructor checks the prerequisites, makes both
 * namespaces and then runs the setup; the first failure is kept in `error_` and the steps after it
 * are skipped. The open descriptors in `a_` and `b_` hold the namespaces and are handed to the
 * free functions below, which other fixtures can use with descriptors of their own. Only `enter`
 * and `enter_descriptor` move the calling thread itself, until the returned value is destroyed.
 */
#include "tarnuvo/testing/network_namespaces.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tarnuvo::testing {

namespace {

constexpr VethNamespaces::Addresses kEndA{"veth-a", "10.77.0.1", "fd77::1", "fe80::1"};
constexpr VethNamespaces::Addresses kEndB{"veth-b", "10.77.0.2", "fd77::2", "fe80::2"};

// The namespace belongs to the thread, not to the process: `/proc/self` would give the main
// thread's, which may be a different one.
int open_own_namespace() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }


}  // namespace

const VethNamespaces::Addresses& VethNamespaces::addresses(End end) { return end == End::a ? kEndA : kEndB; }

std::string VethNamespaces::unanswered_ipv4(End from, int host) {
  return std::string(from == End::a ? "10.77.1." : "10.77.2.") + std::to_string(host);
}

std::string VethNamespaces::unanswered_ipv6(End from, int host) {
  return std::string(from == End::a ? "fd77:1::" : "fd77:2::") + std::to_string(host);
}

// Must be destroyed on the thread that created it, because setns moves only the calling thread.
VethNamespaces::Inside::Inside(int target) {
  // Opened before the switch; afterwards the same path would already name the target.
  previous_ = open_own_namespace();
  if (previous_ < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here. The
    // close may overwrite errno, hence the copy.
    const int error = errno;
    if (previous_ >= 0) ::close(previous_);
    errno = error;
    throw std::runtime_error(std::string("entering a network namespace: ") + std::strerror(errno));
  }
}

VethNamespaces::Inside::~Inside() {
  // A thread left in the wrong namespace would put every later socket of
  // the test program there; better to stop at once.
  if (::setns(previous_, CLONE_NEWNET) != 0) std::abort();
  ::close(previous_);
}

VethNamespaces::VethNamespaces() {
  error_ = namespace_prerequisites();
  if (!error_.empty()) return;
  // A slot that was not reached stays at -1, which the destructor skips.
  for (int* slot : {&a_, &b_}) {
    *slot = new_network_namespace(error_);
    if (*slot < 0) return;
  }
  setup();
}

VethNamespaces::~VethNamespaces() {
  if (a_ >= 0) ::close(a_);
  if (b_ >= 0) ::close(b_);
}

VethNamespaces::Inside VethNamespaces::enter(End end) const { return Inside(fd(end)); }

CommandResult VethNamespaces::run_in(End end, const std::string& command) const {
  return run_in_namespace(fd(end), command);
}

unsigned VethNamespaces::interface_index(End end) const {
  unsigned index = 0;
  // The index is looked up in the namespace of the asking thread, so a thread of its own goes
  // there and the caller stays put. The result is 0 when the interface does not exist.
  std::thread reader([&] {
    Inside inside(fd(end));
    index = ::if_nametoindex(addresses(end).interface);
  });
  reader.join();
  return index;
}

bool VethNamespaces::setup() {
  // After the first failure each further call does nothing, so `error_` names the command that
  // broke the setup and not one that failed as a consequence.
  const auto run = [this](End end, const std::string& command) {
    if (!error_.empty()) return;
    auto done = run_in(end, command);
    if (done.exit_code != 0) error_ = "`" + command + "` failed: " + done.output;
  };
  // The peer is created directly in b's namespace. `ip` is another process, so it gets the
  // descriptor as a path under this process's /proc entry.
  run(End::a, std::string("ip link add ") + kEndA.interface + " type veth peer name " + kEndB.interface +
                  " netns " + descriptor_path(b_));
  for (End end : {End::a, End::b}) {
    const Addresses& own = addresses(end);
    const std::string dev = std::string(" dev ") + own.interface;
    const Addresses& other = addresses(end == End::a ? End::b : End::a);
    const char* routed_out = end == End::a ? "1" : "2";  // dialed from here, dropped there
    const char* dropped_in = end == End::a ? "2" : "1";  // dialed from there, dropped here
    // Only the fixed link-local address: no kernel-made one still in its
    // duplicate address detection.
    run(end, "ip link set lo up && ip link set" + dev + " addrgenmode none");
    run(end, std::string("ip addr add ") + own.ipv4 + "/24" + dev);
    run(end, std::string("ip addr add ") + own.ipv6 + "/64" + dev + " nodad");
    run(end, std::string("ip addr add ") + own.link_local + "/64" + dev + " nodad");
    run(end, "ip link set" + dev + " up");
    // The gateway is reachable only through the address and the link set up above, so the routes
    // come after them.
    run(end, std::string("ip route add 10.77.") + routed_out + ".0/24 via " + other.ipv4);
    run(end, std::string("ip -6 route add fd77:") + routed_out + "::/64 via " + other.ipv6);
    // A blackhole route discards without an answer; an unreachable one would send an error back
    // and end the connect early.
    run(end, std::string("ip route add blackhole 10.77.") + dropped_in + ".0/24");
    run(end, std::string("ip -6 route add blackhole fd77:") + dropped_in + "::/64");
  }
  // A link set up is not yet carrying: wait for both ends, so that the first
  // packet of a test is not lost.
  for (End end : {End::a, End::b}) {
    if (error_.empty()) error_ = wait_until_link_up(fd(end), addresses(end).interface, std::chrono::seconds(5));
  }
  return error_.empty();
}

std::string namespace_prerequisites() {
  if (!is_root()) return "network namespaces need root";
  if (!have_program("ip")) return "the ip program (iproute2) is not installed";
  return {};
}

// unshare moves only the `maker` thread. The descriptor it opens keeps the new namespace alive
// after the thread has ended.
int new_network_namespace(std::string& error) {
  int made = -1;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = std::string("unshare(CLONE_NEWNET) refused: ") + std::strerror(errno);
      return;
    }
    made = open_own_namespace();
    if (made < 0) error = std::string("opening the new namespace: ") + std::strerror(errno);
  });
  maker.join();
  return made;
}

CommandResult run_in_namespace(int namespace_fd, const std::string& command) {
  // The shell is forked by this thread and so starts in its namespace.
  CommandResult result;
  std::thread runner([&] {
    VethNamespaces::Inside inside = VethNamespaces::enter_descriptor(namespace_fd);
    // The parentheses make the redirection cover the whole command: with "x && y" the errors of
    // both are captured.
    result = run_command("( " + command + " ) 2>&1");
  });
  runner.join();
  return result;
}

// The state is read before the deadline is tested, so even a zero limit gets one look.
std::string wait_until_link_up(int namespace_fd, const std::string& interface, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;  // the last answer: "state <WORD>", or what `ip` said
  for (;;) {
    const CommandResult shown = run_in_namespace(namespace_fd, "ip -o link show dev " + shell_quote(interface));
    if (shown.exit_code != 0) {
      seen = shown.output;
    } else {
      // "<n>: <name>@<peer>: <FLAGS> mtu ... state UP mode ..."
      const auto at = shown.output.find(" state ");
      // " state " is seven characters long, so the word starts at `at + 7` and ends before the
      // next space: "state DOWN mode" gives "DOWN".
      const std::string word =
          at == std::string::npos ? "none" : shown.output.substr(at + 7, shown.output.find(' ', at + 7) - (at + 7));
      if (word == "UP") return {};
      seen = "state " + word;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!seen.empty() && (seen.back() == '\n' || seen.back() == ' ')) seen.pop_back();
  return "link " + interface + " did not come up within " + std::to_string(limit.count()) + " ms (" + seen + ")";
}

// Works only while this process runs and keeps `fd` open.
std::string descriptor_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace tarnuvo::testing
