/*
 * Drives an MdnsEngine from one background thread that owns the engine, the browse channels and
 * the traffic on one UDP socket per address family. Public methods queue a closure under the
 * mutex, wake the thread through an eventfd and wait for a one-shot reply, so engine state needs
 * no lock of its own. Each round of the thread runs the queued jobs, advances the engine's timers,
 * delivers its output and then polls for packets. create() finishes all setup before the thread
 * starts, and shutdown() lets accepted jobs run before joining it.
 */
#include "tarnuvo/discovery/mdns_responder.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tarnuvo/async/thread_name.hpp"
#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::discovery {
namespace {

using namespace std::chrono_literals;
using identity::SocketAddress;

constexpr std::size_t kEventCapacity = 1024;
// Limit per service type for events that do not fit in the browse channel; beyond it the oldest is
// dropped.
constexpr std::size_t kMaxOverflow = 4096;
// Limits one visit to a busy socket so that commands and timers get their turn; packets left
// behind keep the socket readable for the next poll.
constexpr int kMaxReadsPerRound = 64;

// The default argument reads errno at the call site, so call this directly after the failing
// system call, before anything else can change errno.
MdnsFailure socket_failure(std::string operation, int error = errno) {
  return MdnsFailure{MdnsFailureKind::socket, std::move(operation), error, {}};
}

int prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// Opens a non-blocking UDP socket bound to the wildcard address. Options are set in a chain in
// which the first failure skips the rest and is the one reported.
Result<UniqueFd, MdnsFailure> open_socket(bool v4, std::uint16_t port) {
  UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(socket_failure(v4 ? "socket_ipv4" : "socket_ipv6"));
  int one = 1;
  // mDNS packets are sent with a hop limit of 255, for multicast and unicast alike.
  int ttl = 255;
  auto set = [&](int level, int name, const int& value, const char* what) -> Result<void, MdnsFailure> {
    if (::setsockopt(fd.get(), level, name, &value, sizeof value) != 0) return fail(socket_failure(what));
    return {};
  };
  // Both reuse options have to be set before bind, so that other mDNS programs on the host can
  // share the port.
  Result<void, MdnsFailure> ok = set(SOL_SOCKET, SO_REUSEADDR, one, "reuse_address");
  if (ok) ok = set(SOL_SOCKET, SO_REUSEPORT, one, "reuse_port");
  if (v4) {
    // Makes the kernel report the arrival interface with each packet; receive_from drops packets
    // that lack it.
    if (ok) ok = set(IPPROTO_IP, IP_PKTINFO, one, "packet_info_ipv4");
    if (ok) ok = set(IPPROTO_IP, IP_MULTICAST_TTL, ttl, "multicast_ttl");
    if (ok) ok = set(IPPROTO_IP, IP_TTL, ttl, "unicast_ttl");
    if (ok) ok = set(IPPROTO_IP, IP_MULTICAST_LOOP, one, "multicast_loop_ipv4");
  } else {
    // Keeps this socket off IPv4 traffic, so it can bind the same port number as the separate IPv4
    // socket.
    if (ok) ok = set(IPPROTO_IPV6, IPV6_V6ONLY, one, "v6_only");
    if (ok) ok = set(IPPROTO_IPV6, IPV6_RECVPKTINFO, one, "packet_info_ipv6");
    if (ok) ok = set(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, ttl, "multicast_hops");
    if (ok) ok = set(IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl, "unicast_hops");
    if (ok) ok = set(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, one, "multicast_loop_ipv6");
  }
  if (!ok) return fail(ok.error());
  sockaddr_storage storage{};
  auto any = v4 ? SocketAddress::v4({0, 0, 0, 0}, port) : SocketAddress::v6({}, port);
  socklen_t length = any.to_sockaddr(storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return fail(socket_failure(v4 ? "bind_ipv4" : "bind_ipv6"));
  }
  return fd;
}

// Reads back the port the kernel assigned, which matters when port 0 was requested. Returns 0 on
// failure.
std::uint16_t bound_port(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  auto address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
  return address ? address->port : 0;
}

}  // namespace

// getifaddrs yields one entry per address, so entries are merged by interface index and come out
// in index order. With no names given, loopback and non-multicast interfaces are left out; a named
// interface only has to be up, so loopback can be chosen explicitly.
Result<std::vector<NetInterface>, MdnsFailure> list_interfaces(const std::vector<std::string>& names) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(MdnsFailure{MdnsFailureKind::interfaces, "getifaddrs", errno, {}});
  std::map<int, NetInterface> found;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const std::string name = entry->ifa_name;
    if (names.empty()) {
      if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_MULTICAST)) continue;
    } else if (std::find(names.begin(), names.end(), name) == names.end()) {
      continue;
    }
    const int index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    // Zero means the name no longer resolves, for instance because the interface vanished after
    // the list was taken.
    if (index == 0) continue;
    auto address = SocketAddress::from_sockaddr(entry->ifa_addr, family == AF_INET ? sizeof(sockaddr_in)
                                                                                   : sizeof(sockaddr_in6));
    if (!address) continue;
    address->port = 0;
    // Only link-local IPv6 addresses need a scope. The mask tests the top ten bits: a second byte
    // of 0x80 to 0xBF gives 0x80 and matches, while 0xC0 gives 0xC0 and does not.
    if (!address->is_v4()) address->scope_id = (address->ip[0] == 0xFE && (address->ip[1] & 0xC0) == 0x80)
                                                   ? static_cast<std::uint32_t>(index)
                                                   : 0;
    auto& iface = found[index];
    iface.index = index;
    iface.name = name;
    iface.addresses.push_back(InterfaceAddress{*address, prefix_of(entry->ifa_netmask)});
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [index, iface] : found) out.push_back(std::move(iface));
  return out;
}

// Everything the thread works on. The public object holds it through a shared_ptr while the thread
// uses a raw pointer, so the thread must be joined before the last reference goes.
struct MdnsResponder::State {
  MdnsResponderOptions options;
  std::shared_ptr<const Clock> clock;
  UniqueFd v4;
  UniqueFd v6;
  UniqueFd wake;
  std::uint16_t port = 0;

  std::mutex mutex;  // guards commands and stopping
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  std::thread thread;

  // Owned by the thread from here on.
  MdnsEngine engine;
  std::map<std::string, async::Sender<BrowseEvent>> browse_senders;
  // Events waiting for room in their channel, by service type. Every event passes through here
  // first, which keeps the order when the channel fills up.
  std::map<std::string, std::deque<BrowseEvent>> overflow;
  // Callers still waiting for a registration outcome, keyed by the token given to the engine.
  std::map<std::uint64_t, async::OneshotSender<Result<std::string, MdnsFailure>>> registrations;
  std::uint64_t next_token = 1;
  // Indexes of interfaces whose multicast group was joined, so that a refresh adds only the new
  // ones.
  std::set<int> joined_v4;
  std::set<int> joined_v6;

  // This engine is a placeholder without a port; create() replaces it once the socket is bound.
  explicit State(MdnsResponderOptions o) : options(std::move(o)), engine(MdnsEngineOptions{.seed = options.seed}) {}

  Instant now() const { return clock->steady_now(); }

  // The eventfd counter remembers the write, so a wake sent before the thread reaches poll makes
  // that poll return at once.
  void wake_thread() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }

  // Runs `job` on the thread and waits, bounded, for its answer.
  template <class T>
  Result<T, MdnsFailure> call(std::function<void(async::OneshotSender<Result<T, MdnsFailure>>)> job,
                              std::string_view operation) {
    auto [tx, rx] = async::make_oneshot<Result<T, MdnsFailure>>();
    {
      // Checking stopping and queuing happen under one lock, and run() reads both under the same
      // lock, so an accepted command is always run before the loop ends.
      std::lock_guard lock(mutex);
      if (stopping) return fail(MdnsFailure{MdnsFailureKind::not_running, std::string(operation), 0, {}});
      // std::function needs a copyable target, so the sender is held through a shared_ptr. It is
      // moved out when the job runs, so a job can run only once.
      commands.push_back([job = std::move(job), tx = std::make_shared<decltype(tx)>(std::move(tx))]() mutable {
        job(std::move(*tx));
      });
    }
    wake_thread();
    // After a timeout the job is still queued and may run later, so jobs must own what they
    // capture and not refer to the caller's stack. For a registration this limit also covers the
    // time the engine takes to settle the name.
    auto answer = rx.receive_blocking(options.command_timeout);
    if (!answer) {
      auto kind = answer.error().kind == async::RuntimeErrorKind::timed_out ? MdnsFailureKind::timed_out
                                                                            : MdnsFailureKind::not_running;
      return fail(MdnsFailure{kind, std::string(operation), 0, {}});
    }
    return std::move(*answer);
  }

  void refresh_interfaces() {
    auto listed = list_interfaces(options.interfaces);
    // If listing fails, the engine keeps the interfaces it already has.
    if (!listed) return;
    for (const auto& iface : *listed) {
      bool has_v4 = false;
      bool has_v6 = false;
      for (const auto& a : iface.addresses) (a.address.is_v4() ? has_v4 : has_v6) = true;
      if (has_v4 && !joined_v4.contains(iface.index)) {
        ip_mreqn request{};
        request.imr_multiaddr.s_addr = htonl(0xE00000FB);
        request.imr_ifindex = iface.index;
        // EADDRINUSE means the socket is already a member, which counts as joined. After any other
        // error the index stays out of the set and the join is tried again at the next refresh.
        if (::setsockopt(v4.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ||
            errno == EADDRINUSE) {
          joined_v4.insert(iface.index);
        }
      }
      if (has_v6 && !joined_v6.contains(iface.index)) {
        ipv6_mreq request{};
        request.ipv6mr_multiaddr.s6_addr[0] = 0xFF;
        request.ipv6mr_multiaddr.s6_addr[1] = 0x02;
        request.ipv6mr_multiaddr.s6_addr[15] = 0xFB;
        request.ipv6mr_interface = static_cast<unsigned>(iface.index);
        if (::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0 ||
            errno == EADDRINUSE) {
          joined_v6.insert(iface.index);
        }
      }
    }
    // The full list goes to the engine, including interfaces whose join failed.
    engine.set_interfaces(std::move(*listed), now());
  }

  // Sends one datagram through the socket of its address family, with a control message that fixes
  // the outgoing interface. Without it the routing table would choose, and the same multicast
  // packet could not be aimed at each link in turn.
  void send(const Datagram& d) {
    const bool v4_dest = d.destination.is_v4();
    int fd = v4_dest ? v4.get() : v6.get();
    sockaddr_storage storage{};
    socklen_t length = d.destination.to_sockaddr(storage);
    iovec iov{const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
    // Sized for the larger IPv6 structure so that one buffer serves both families; msg_controllen
    // is then set to the part in use.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr msg{};
    msg.msg_name = &storage;
    msg.msg_namelen = length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    auto* cmsg = reinterpret_cast<cmsghdr*>(control);
    if (v4_dest) {
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsg->cmsg_level = IPPROTO_IP;
      cmsg->cmsg_type = IP_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = d.interface_index;
      std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsg->cmsg_level = IPPROTO_IPV6;
      cmsg->cmsg_type = IPV6_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_ifindex = static_cast<unsigned>(d.interface_index);
      std::memcpy(CMSG_DATA(cmsg), &info, sizeof info);
    }
    // A failed send (an interface that just went away) is dropped like a
    // lost packet; the schedules send again.
    (void)::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Reads until the socket is empty, an error occurs or the round limit is reached, passing usable
  // packets to the engine with their source and arrival interface.
  void receive_from(int fd, bool is_v4) {
    // The extra byte exposes oversized packets: one of kMaxPacket + 1 bytes fits but fails the
    // length check, and a longer one sets MSG_TRUNC. Both are dropped instead of being parsed in
    // part.
    std::vector<std::uint8_t> buffer(dns::kMaxPacket + 1);
    for (int round = 0; round < kMaxReadsPerRound; ++round) {
      sockaddr_storage source{};
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &source;
      msg.msg_namelen = sizeof source;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      // The kernel overwrites the name and control lengths on each receive, so the header is
      // rebuilt every round.
      msg.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (got < 0) return;
      if ((msg.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(got) > dns::kMaxPacket) continue;
      int index = 0;
      for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (is_v4 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = info.ipi_ifindex;
        } else if (!is_v4 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          index = static_cast<int>(info.ipi6_ifindex);
        }
      }
      auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&source), msg.msg_namelen);
      // The engine works per interface, so a packet whose interface is unknown cannot be placed.
      if (!from || index == 0) continue;
      engine.on_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)), *from, index,
                       now());
    }
  }

  // Moves the engine's output outward: datagrams to the sockets, registration results to waiting
  // callers, and browse events through overflow into their channels. Call it only on the thread,
  // since it changes maps that have no lock.
  void deliver() {
    for (auto& d : engine.take_datagrams()) send(d);
    for (auto& outcome : engine.take_registrations()) {
      auto waiter = registrations.find(outcome.token);
      if (waiter == registrations.end()) continue;
      (void)waiter->second.send(std::move(outcome.full_name));
      registrations.erase(waiter);
    }
    for (auto& out : engine.take_events()) {
      auto& queue = overflow[out.service_type];
      if (queue.size() >= kMaxOverflow) queue.pop_front();
      queue.push_back(std::move(out.event));
    }
    for (auto it = overflow.begin(); it != overflow.end();) {
      auto sender = browse_senders.find(it->first);
      // The browse has ended or never had a channel, so its events have no reader.
      if (sender == browse_senders.end()) {
        it = overflow.erase(it);
        continue;
      }
      auto& queue = it->second;
      while (!queue.empty()) {
        auto sent = sender->second.try_send(queue.front());
        // Only a full channel keeps the event for later. Any other failure falls through to the
        // pop, so events for a receiver that is gone do not pile up.
        if (!sent && sent.error().kind == async::RuntimeErrorKind::full) break;
        queue.pop_front();
      }
      ++it;
    }
  }

  void run() {
    async::set_current_thread_name("tarnuvo-mdns");
    for (;;) {
      std::deque<std::function<void()>> jobs;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        // Taking the whole queue at once lets jobs run without the lock, so callers can queue more
        // meanwhile.
        jobs.swap(commands);
        stop = stopping;
      }
      // Jobs come before timers and delivery, so packets and events they cause go out in the same
      // round.
      for (auto& job : jobs) job();
      engine.on_time(now());
      deliver();
      // The jobs deque is not emptied after running, so a round that had work loops once more and
      // the thread ends only after finding no commands left.
      if (stop && jobs.empty()) break;

      auto wait = options.poll_slice;
      if (auto next = engine.next_wakeup()) {
        // A wakeup already due gives 0. The upper bound of poll_slice makes the loop look at the
        // clock again even if an injected clock jumps ahead.
        wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now()), 0ns, wait);
      }
      bool overflowing = std::any_of(overflow.begin(), overflow.end(), [](const auto& q) { return !q.second.empty(); });
      // Nothing wakes the thread when a reader makes room in its channel, so waiting events are
      // retried at short intervals.
      if (overflowing) wait = std::min<std::chrono::nanoseconds>(wait, 10ms);
      pollfd fds[3] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      // poll takes whole milliseconds, so the wait is rounded up: 1.2 ms plus 0.999 ms is 2.199
      // ms, giving 2. Plain truncation would give 1 and wake before the timer is due.
      int timeout_ms = static_cast<int>((wait + 999us) / 1ms);
      // The revents fields are not usable after a failed poll, such as one interrupted by a
      // signal, so the round starts over.
      if (::poll(fds, 3, timeout_ms) < 0) continue;
      if (fds[2].revents & POLLIN) {
        std::uint64_t count = 0;
        // One read resets the counter however many wakes were added; left unread, it would make
        // every later poll return at once.
        [[maybe_unused]] auto read = ::read(wake.get(), &count, sizeof count);
      }
      if (fds[0].revents & POLLIN) receive_from(v4.get(), true);
      if (fds[1].revents & POLLIN) receive_from(v6.get(), false);
    }
    // Goodbyes for whatever is still registered, then the browses end.
    engine.goodbye_all(now());
    for (auto& [type, sender] : browse_senders) sender.close();
    // goodbye_all only queues its packets in the engine; this last delivery sends them while the
    // sockets are still open.
    deliver();
    browse_senders.clear();
    registrations.clear();
  }
};

MdnsResponder::MdnsResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Sets up sockets, engine and memberships on the calling thread. None of it takes the lock, which
// works because the thread starts last and sees everything written before.
Result<std::unique_ptr<MdnsResponder>, MdnsFailure> MdnsResponder::create(MdnsResponderOptions options) {
  auto state = std::make_shared<State>(std::move(options));
  state->clock = state->options.clock ? state->options.clock : Clock::system();
  auto v4 = open_socket(true, state->options.port);
  if (!v4) return fail(v4.error());
  // The IPv6 socket and the engine must use the port really bound. If port 0 was requested and the
  // kernel chose 40000, both get 40000.
  state->port = bound_port(v4->get());
  auto v6 = open_socket(false, state->port);
  if (!v6) return fail(v6.error());
  state->v4 = std::move(*v4);
  state->v6 = std::move(*v6);
  state->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->wake) return fail(socket_failure("eventfd"));
  state->engine = MdnsEngine(MdnsEngineOptions{.port = state->port, .seed = state->options.seed});
  // refresh_interfaces ignores a failed listing, so the list is fetched here once just to report
  // the error to the caller.
  auto listed = list_interfaces(state->options.interfaces);
  if (!listed) return fail(listed.error());
  state->refresh_interfaces();
  try {
    state->thread = std::thread([raw = state.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(MdnsFailure{MdnsFailureKind::not_running, "thread_start", error.code().value(), {}});
  }
  return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(state)));
}

// Joining the thread here keeps its raw State pointer valid until it has finished.
MdnsResponder::~MdnsResponder() { (void)shutdown(); }

// Written before the thread starts and not changed afterwards, so it can be read without the lock.
std::uint16_t MdnsResponder::port() const { return state_->port; }

// Success is not answered by the job itself. The reply is parked under a token until deliver()
// sees the engine's outcome, so the caller waits for the final name.
Result<std::string, MdnsFailure> MdnsResponder::register_service(ServiceRegistration service) {
  auto* s = state_.get();
  return s->call<std::string>(
      [s, service = std::move(service)](async::OneshotSender<Result<std::string, MdnsFailure>> reply) mutable {
        auto token = s->next_token++;
        auto started = s->engine.start_register(std::move(service), token, s->now());
        if (!started) {
          (void)reply.send(fail(started.error()));
          return;
        }
        // The outcome cannot slip past this entry, because deliver() runs on the same thread after
        // the job returns.
        s->registrations.emplace(token, std::move(reply));
      },
      "register");
}

Result<async::Receiver<BrowseEvent>, MdnsFailure> MdnsResponder::browse(std::string service_type) {
  auto* s = state_.get();
  return s->call<async::Receiver<BrowseEvent>>(
      [s, type = std::move(service_type)](
          async::OneshotSender<Result<async::Receiver<BrowseEvent>, MdnsFailure>> reply) mutable {
        // Joins interfaces that appeared since the last browse, so stopping and restarting a
        // browse also picks up network changes.
        s->refresh_interfaces();
        auto [tx, rx] = async::make_channel<BrowseEvent>(kEventCapacity);
        auto started = s->engine.browse(type, s->now());
        if (!started) {
          (void)reply.send(fail(started.error()));
          return;
        }
        // Stored before the next delivery; otherwise the first events would find no sender and be
        // thrown away.
        s->browse_senders.insert_or_assign(type, std::move(tx));
        (void)reply.send(std::move(rx));
      },
      "browse");
}

Result<void, MdnsFailure> MdnsResponder::stop_browse(std::string service_type) {
  auto* s = state_.get();
  return s->call<void>(
      [s, type = std::move(service_type)](async::OneshotSender<Result<void, MdnsFailure>> reply) mutable {
        auto stopped = s->engine.stop_browse(type);
        if (stopped) {
          // Hands over events the engine has already produced while the channel is still open.
          s->deliver();
          // Whatever did not fit is discarded, so a later browse for this type does not begin with
          // old events.
          s->overflow.erase(type);
          if (auto it = s->browse_senders.find(type); it != s->browse_senders.end()) {
            it->second.close();
            s->browse_senders.erase(it);
          }
        }
        (void)reply.send(std::move(stopped));
      },
      "stop_browse");
}

Result<void, MdnsFailure> MdnsResponder::unregister(std::string full_name) {
  auto* s = state_.get();
  return s->call<void>(
      [s, name = std::move(full_name)](async::OneshotSender<Result<void, MdnsFailure>> reply) mutable {
        (void)reply.send(s->engine.unregister(name, s->now()));
      },
      "unregister");
}

// Answers once the engine has taken or refused the request; it does not wait for the network,
// since the thread running this job is also the one that reads packets.
Result<void, MdnsFailure> MdnsResponder::verify(std::string full_name, std::chrono::nanoseconds limit) {
  auto* s = state_.get();
  return s->call<void>(
      [s, name = std::move(full_name), limit](async::OneshotSender<Result<void, MdnsFailure>> reply) mutable {
        (void)reply.send(s->engine.verify(name, limit, s->now()));
      },
      "verify");
}

// May be called repeatedly: once the thread is joined, later calls return at once. The lock is
// released before the join because the thread needs it to see stopping, and holding it would block
// both.
Result<void, MdnsFailure> MdnsResponder::shutdown() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping && !state_->thread.joinable()) return {};
    state_->stopping = true;
  }
  state_->wake_thread();
  if (state_->thread.joinable()) {
    // A thread cannot join itself, so a call from the responder's own thread only sets the flag
    // and leaves the loop to end.
    if (state_->thread.get_id() == std::this_thread::get_id()) return {};
    state_->thread.join();
  }
  return {};
}

}  // namespace tarnuvo::discovery
