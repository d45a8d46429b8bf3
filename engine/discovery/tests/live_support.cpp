/*
 * Gives live network tests shell commands run as child processes and a pair of network namespaces
 * joined by a veth link. A child has its own process group and its standard output on a pipe; it
 * is read line by line against a deadline, and the destructor kills and reaps it unless wait()
 * already has. A namespace pair needs root and the ip program, and says why when it cannot be
 * built. The calling thread moves in with enter() and back with leave(), so sockets it opens in
 * between belong to that namespace.
 */
#include "live_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::discovery::testing {

using namespace std::chrono_literals;

std::unique_ptr<Child> Child::spawn(const std::string& command) {
  int pipe_fds[2];
  // Both ends close on exec, but the copy dup2 puts on descriptor 1 does not inherit the flag, so
  // the command keeps its output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  // Parent and child both call setpgid, so the group exists whichever of them runs first and
  // kill(-pid) reaches the shell and what it started.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipe_fds[1], 1);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(pipe_fds[1]);
  // The parent has closed its write end by now; otherwise the pipe would never report end of file
  // after the child is gone.
  return std::unique_ptr<Child>(new Child(pid, UniqueFd(pipe_fds[0])));
}

Child::~Child() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Looks in the buffer before the clock, so a line already read is returned even with a limit of 0.
// Returns nullopt at the deadline, at end of file or on a read error; an unfinished line stays in
// buffer_.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd fd{out_.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(out_.get(), chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

void Child::signal(int number) { ::kill(-pid_, number); }

// Returns the raw waitpid status, or nullopt if the child still runs at the limit; it then stays
// with the destructor to kill. Without a pidfd it looks just once.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends.
  UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (process) {
    pollfd fd{process.get(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(limit.count()));
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  reaped_ = true;
  return status;
}

namespace {
bool run(const std::string& command) {
  return tarnuvo::testing::run_command(command + " >/dev/null 2>&1").exit_code == 0;
}
}  // namespace

std::unique_ptr<NetnsPair> NetnsPair::create(std::string& why) {
  if (!tarnuvo::testing::is_root()) {
    why = "network namespaces need root";
    return nullptr;
  }
  if (!tarnuvo::testing::have_program("ip")) {
    why = "the ip program (iproute2) is missing";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  // The pid separates concurrent test processes and the counter the pairs within one: pid 4321
  // starts with tnvd4321x0a and tnvd4321x0b.
  const std::string prefix = "tnvd" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  // Owned before the first command runs, so an early return deletes whatever was already created.
  std::unique_ptr<NetnsPair> pair(new NetnsPair(prefix + "a", prefix + "b"));
  const auto& a = pair->a_;
  const auto& b = pair->b_;
  bool ok = run("ip netns add " + a) && run("ip netns add " + b);
  // Comes before the link is added, because the default setting applies to interfaces made
  // afterwards. Without duplicate address detection their link-local addresses are usable at once.
  for (const auto* ns : {&a, &b}) {
    ok = ok && run("ip netns exec " + *ns + " sysctl -qw net.ipv6.conf.default.accept_dad=0 "
                   "net.ipv6.conf.all.accept_dad=0");
  }
  ok = ok && run("ip link add va netns " + a + " type veth peer name vb netns " + b) &&
       run("ip -n " + a + " addr add 10.231.7.1/24 dev va") && run("ip -n " + b + " addr add 10.231.7.2/24 dev vb") &&
       run("ip -n " + a + " link set lo up") && run("ip -n " + b + " link set lo up") &&
       run("ip -n " + a + " link set va up") && run("ip -n " + b + " link set vb up");
  if (!ok) {
    why = "could not build the network namespaces (ip netns, veth)";
    return nullptr;
  }
  // The link-local addresses come with the link; wait (bounded) until both show.
  for (int i = 0; i < 200; ++i) {
    bool a_ready = tarnuvo::testing::run_command("ip -n " + a + " -6 addr show dev va scope link").output.find("fe80") !=
                   std::string::npos;
    bool b_ready = tarnuvo::testing::run_command("ip -n " + b + " -6 addr show dev vb scope link").output.find("fe80") !=
                   std::string::npos;
    if (a_ready && b_ready) return pair;
    ::poll(nullptr, 0, 10);
  }
  why = "the veth link-local addresses did not appear";
  return nullptr;
}

NetnsPair::~NetnsPair() {
  run("ip netns del " + a_);
  run("ip netns del " + b_);
}

void NetnsPair::enter(const std::string& ns) {
  // Opened before the switch, while it still names the namespace to return to. It goes through
  // thread-self because setns moves only the calling thread.
  home_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  UniqueFd target(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(home_ && target);
  ASSERT_EQ(::setns(target.get(), CLONE_NEWNET), 0);
}

// Does nothing without a saved namespace, so a second call is harmless.
void NetnsPair::leave() {
  if (home_) {
    EXPECT_EQ(::setns(home_.get(), CLONE_NEWNET), 0);
  }
  home_.reset();
}

// Runs inside the namespace because ip netns exec mounts a matching /sys there. A failed read
// yields 0, which is no valid interface index.
int NetnsPair::index_of(const std::string& ns, const std::string& iface) {
  auto out = tarnuvo::testing::run_command("ip netns exec " + ns + " cat /sys/class/net/" + iface + "/ifindex");
  return std::atoi(out.output.c_str());
}

}  // namespace tarnuvo::discovery::testing
