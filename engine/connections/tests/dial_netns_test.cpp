// Candidate dialing over a real link: the dialer in one network namespace,
// its peers in another behind a veth pair. Unanswered candidates are
// addresses the far end drops, refused ones a port there that does not
// listen. The dialer's limits and stagger run on timers that move only when
// the test advances them; the peers' never fire.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include "listener_support.hpp"
#include "tarnuvo/connections/dial.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"

namespace tarnuvo::connections {
namespace {

using namespace testing;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::VethNamespaces;
using End = VethNamespaces::End;

identity::SocketAddress at(const std::string& ip, std::uint16_t port, std::uint32_t scope_id = 0) {
  const bool v6 = ip.find(':') != std::string::npos;
  std::string text = v6 ? "[" + ip + (scope_id != 0 ? "%" + std::to_string(scope_id) : "") + "]" : ip;
  auto parsed = identity::SocketAddress::parse(text + ":" + std::to_string(port));
  if (!parsed) throw std::runtime_error("address " + text);
  return *parsed;
}

std::string far(bool v6) {
  const auto& b = VethNamespaces::addresses(End::b);
  return v6 ? b.ipv6 : b.ipv4;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in6 local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin6_port);
}

// A socket on [::] of the far end, bound to a free port (both families).
UniqueFd far_socket() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    throw std::runtime_error("far socket");
  }
  return fd;
}

class NetnsDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net.emplace();
    if (!net->ready()) GTEST_SKIP() << net->error();
    engine.emplace(TestEngine::open(dir / "engine"));
    dialer = start_runtime(End::a, timers, "netns-dial");
    peer = start_runtime(End::b, peer_timers, "netns-peer");
    rt = dialer->handle();
    connector = *transport::new_tls_connector(engine->client_config, std::string(transport::kTlsServerName),
                                              Duration{10, 0}, Duration{120, 0}, timers);
  }
  void TearDown() override {
    if (peer) peer->shutdown();
    if (dialer) dialer->shutdown();
    // A resetter still waiting in accept wakes up to a shut-down listener.
    for (const auto& fd : held_) ::shutdown(fd.get(), SHUT_RDWR);
    for (auto& thread : resetters_) thread.join();
  }

  // A runtime whose threads live in `end`'s namespace.
  std::unique_ptr<async::Runtime> start_runtime(End end, std::shared_ptr<async::ManualTimers> clock,
                                                const char* name) {
    auto inside = net->enter(end);
    async::RuntimeOptions options;
    options.timers = std::move(clock);
    options.thread_name = name;
    auto started = async::Runtime::start(std::move(options));
    if (!started) throw std::runtime_error("runtime");
    return std::move(*started);
  }

  using DialResult = Result<transport::TlsConnection, DialFailure>;
  using DialTask = async::Task<std::optional<DialResult>>;

  DialTask dial(std::vector<identity::SocketAddress> candidates) {
    auto c = connector;
    return rt.spawn(
        [candidates, c](async::TaskScope scope) -> asio::awaitable<std::optional<DialResult>> {
          auto run = dial_candidates(scope, candidates, c);
          auto result = co_await std::move(run);
          co_return std::optional<DialResult>(std::move(result));
        },
        "dial");
  }
  // The dial's result; none when the task did not end within 10 s.
  static std::optional<DialResult> finish(DialTask task) {
    auto ended = task.wait(10s);
    if (!ended || !*ended) return std::nullopt;
    return std::move(**ended);
  }
  // Moves the dialer's clock in stagger steps until the dial ends: every
  // limit on the way is reached whenever its attempt started.
  std::optional<DialResult> run_out(DialTask task) {
    for (int step = 0; step < 200 && !task.finished(); ++step) {
      timers->advance(kDialStagger);
      std::this_thread::sleep_for(5ms);
    }
    return finish(std::move(task));
  }

  // Far-end ports: one that refuses, one that resets the connection once
  // the client's first TLS bytes arrived.
  std::uint16_t refusing() {
    auto inside = net->enter(End::b);
    held_.push_back(far_socket());
    return bound_port(held_.back().get());
  }
  std::uint16_t resetting() {
    auto inside = net->enter(End::b);
    UniqueFd listener = far_socket();
    if (::listen(listener.get(), 4) != 0) throw std::runtime_error("listen");
    const int fd = listener.get();
    held_.push_back(std::move(listener));
    resetters_.emplace_back([fd] {
      UniqueFd accepted(::accept(fd, nullptr, nullptr));
      char hello[64];
      (void)::recv(accepted.get(), hello, sizeof hello, 0);
      linger abort_close{1, 0};
      ::setsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    });
    return bound_port(fd);
  }

  // A TLS server on [::] of the far end that counts the connections it
  // accepted and the handshakes it completed, and keeps them.
  struct Server {
    std::atomic<int> tcp{0};
    std::atomic<int> handshakes{0};
    std::uint16_t port = 0;
    async::Task<void> task;
  };
  std::shared_ptr<Server> serve() {
    auto server = std::make_shared<Server>();
    auto config = engine->server_config;
    auto limits = peer_timers;
    auto bind = [config, limits]() -> asio::awaitable<std::optional<transport::TransportResult<transport::TransportListener>>> {
      const auto executor = co_await asio::this_coro::executor;
      co_return transport::bind_tls_listener(executor, transport::SocketAddress(asio::ip::address_v6::any(), 0),
                                             config, Duration{10, 0}, Duration{120, 0}, limits);
    };
    auto bound = peer->handle().block_on(bind(), 10s);
    if (!bound || !*bound || !**bound) throw std::runtime_error("server");
    server->port = transport::listener_local_addr(***bound)->port();
    auto listener = std::make_shared<transport::TransportListener>(std::move(***bound));
    server->task = peer->handle().spawn(
        [s = server.get(), listener](async::TaskScope scope) -> asio::awaitable<void> {
          for (;;) {
            auto accept = transport::accept_tcp_connection(*listener);
            auto accepted = co_await std::move(accept);
            if (!accepted) continue;
            ++s->tcp;
            auto handshake = transport::accept_tls_server(std::move(accepted->first), accepted->second,
                                                          listener->acceptor);
            (void)scope.spawn(hold_server_side(&s->handshakes, std::move(handshake)), "server_handshake");
          }
        },
        "tls_server");
    servers_.push_back(server);
    return server;
  }

  // TCP sockets of this process in the dialer's namespace, as `ss` lists
  // them (states a closed socket leaves to the kernel are not ours).
  std::string own_sockets() const {
    auto listed = net->run_in(End::a, "ss -Htanp");
    const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
    std::string out;
    std::size_t start = 0;
    while (start < listed.output.size()) {
      std::size_t end = listed.output.find('\n', start);
      if (end == std::string::npos) end = listed.output.size();
      const std::string line = listed.output.substr(start, end - start);
      if (line.find(mine) != std::string::npos) out += line + "\n";
      start = end + 1;
    }
    return out;
  }
  bool no_socket_left() const {
    return eventually([&] { return own_sockets().empty(); });
  }

  std::optional<VethNamespaces> net;
  TempDir dir;
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>();
  std::shared_ptr<async::ManualTimers> peer_timers = std::make_shared<async::ManualTimers>();
  std::unique_ptr<async::Runtime> dialer;
  std::unique_ptr<async::Runtime> peer;
  async::RuntimeHandle rt;
  std::optional<TestEngine> engine;
  transport::TransportConnector connector;
  std::vector<UniqueFd> held_;
  std::vector<std::thread> resetters_;
  std::vector<std::shared_ptr<Server>> servers_;
};

// What a dial over the link ends in, per mix of far-end behaviours. Every
// row also checks that no socket of the dial is left open.
TEST_F(NetnsDialTest, FailureTable) {
  enum class Far { refused, unanswered_v4, unanswered_v6, reset_in_tls, serving };
  struct Row {
    const char* name;
    std::vector<Far> candidates;
    bool connects;
    const char* code;
    bool refused;
    bool all_timed_out;
    const char* attempt_codes;
  };
  const Row rows[] = {
      {"refused and unanswered", {Far::refused, Far::unanswered_v4}, false, "connection.peer_unreachable", true,
       false, "c1=ConnectionRefused,c2=timeout"},
      {"every candidate unanswered", {Far::unanswered_v4, Far::unanswered_v6}, false,
       "connection.peer_unreachable", true, true, "c1=timeout,c2=timeout"},
      {"reset during TLS", {Far::reset_in_tls}, false, "transport.tls_handshake", false, false, "c1=tls"},
      {"reset during TLS beside refused and unanswered", {Far::reset_in_tls, Far::refused, Far::unanswered_v4},
       false, "transport.tls_handshake", false, false, "c1=tls,c2=ConnectionRefused,c3=timeout"},
      {"nine refused: eight dialed", std::vector<Far>(9, Far::refused), false, "connection.peer_unreachable", true,
       false,
       "c1=ConnectionRefused,c2=ConnectionRefused,c3=ConnectionRefused,c4=ConnectionRefused,"
       "c5=ConnectionRefused,c6=ConnectionRefused,c7=ConnectionRefused,c8=ConnectionRefused"},
      {"a serving candidate behind failed ones", {Far::refused, Far::unanswered_v4, Far::serving}, true, "", false,
       false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<identity::SocketAddress> candidates;
    std::uint16_t serving_port = 0;
    int host = 1;
    for (Far far_end : row.candidates) {
      switch (far_end) {
        case Far::refused: candidates.push_back(at(far(false), refusing())); break;
        case Far::unanswered_v4: candidates.push_back(at(VethNamespaces::unanswered_ipv4(End::a, host++), 9)); break;
        case Far::unanswered_v6: candidates.push_back(at(VethNamespaces::unanswered_ipv6(End::a, host++), 9)); break;
        case Far::reset_in_tls: candidates.push_back(at(far(false), resetting())); break;
        case Far::serving:
          serving_port = serve()->port;
          candidates.push_back(at(far(false), serving_port));
          break;
      }
    }
    {
      auto result = run_out(dial(candidates));
      ASSERT_TRUE(result);
      ASSERT_EQ(bool(*result), row.connects) << (*result ? "" : result->error().message);
      if (row.connects) {
        EXPECT_EQ((*result)->peer_address().port(), serving_port);
      } else {
        const DialFailure& f = result->error();
        EXPECT_EQ(f.code, row.code);
        EXPECT_EQ(f.refused, row.refused);
        EXPECT_EQ(f.all_timed_out, row.all_timed_out);
        EXPECT_EQ(f.attempt_codes, row.attempt_codes);
        const std::size_t dialed = std::min(row.candidates.size(), kMaxDialCandidates);
        EXPECT_TRUE(f.message.starts_with("All " + std::to_string(dialed) + " connection candidate(s) failed.\n"))
            << f.message;
        EXPECT_EQ(f.message.find("Candidate " + std::to_string(dialed + 1)), std::string::npos);
      }
    }
    EXPECT_TRUE(no_socket_left()) << own_sockets();
  }
}

// Classes A, A, B (private IPv4 twice, then unique local IPv6): B starts
// 250 ms after the As, or as soon as one A fails; the As still connecting
// are then aborted with their sockets.
TEST_F(NetnsDialTest, StaggerBetweenScopeClasses) {
  {
    SCOPED_TRACE("B after the stagger");
    auto b = serve();
    auto task = dial({at(VethNamespaces::unanswered_ipv4(End::a, 1), 9),
                      at(VethNamespaces::unanswered_ipv4(End::a, 2), 9), at(far(true), b->port)});
    // Two connect limits and the stagger wait.
    ASSERT_TRUE(eventually([&] { return timers->waiting() == 3; }));
    timers->advance(249ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b->tcp.load(), 0);
    timers->advance(1ms);
    {
      auto result = finish(std::move(task));
      ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message : "");
      EXPECT_EQ((*result)->peer_address().address().to_string(), far(true));
      EXPECT_TRUE(eventually([&] { return b->handshakes.load() == 1; }));
    }
    EXPECT_TRUE(no_socket_left()) << own_sockets();
  }
  {
    SCOPED_TRACE("B as soon as an A fails");
    auto b = serve();
    const auto before = timers->clock().steady_now();
    {
      auto result = finish(dial({at(far(false), refusing()), at(VethNamespaces::unanswered_ipv4(End::a, 3), 9),
                                 at(far(true), b->port)}));
      ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message : "");
      EXPECT_EQ((*result)->peer_address().address().to_string(), far(true));
    }
    // The clock never moved: the refusal, not the stagger, let B start.
    EXPECT_EQ(timers->clock().steady_now(), before);
    EXPECT_TRUE(no_socket_left()) << own_sockets();
  }
}

// A link-local candidate dials over the link only with the scope id of the
// dialer's interface; without one the system cannot tell which link.
TEST_F(NetnsDialTest, LinkLocalCandidateNeedsItsScopeId) {
  auto b = serve();
  const std::string link_local = VethNamespaces::addresses(End::b).link_local;
  const unsigned scope = net->interface_index(End::a);
  ASSERT_NE(scope, 0u);
  {
    auto result = finish(dial({at(link_local, b->port, scope)}));
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message : "");
    const auto peer_address = (*result)->peer_address();
    EXPECT_EQ(peer_address.address().to_v6().scope_id(), scope);
    EXPECT_EQ(from_endpoint(peer_address), at(link_local, b->port, scope));
    EXPECT_TRUE(eventually([&] { return b->handshakes.load() == 1; }));
  }
  {
    auto result = finish(dial({at(link_local, b->port)}));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().attempt_codes, "c1=InvalidInput") << result->error().message;
    EXPECT_EQ(b->tcp.load(), 1);
  }
  EXPECT_TRUE(no_socket_left()) << own_sockets();
}

}  // namespace
}  // namespace tarnuvo::connections
