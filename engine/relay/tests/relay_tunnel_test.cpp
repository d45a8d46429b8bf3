// Tunnel halves at a real listener on loopback: parking, pairing and the
// splice, refusals that answer 0 or nothing, expiry on the manual clock, and
// the checks that admit a new tunnel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <cstring>

#include "../../connections/tests/listener_support.hpp"
#include "tarnuvo/relay/relay_server.hpp"

namespace tarnuvo::relay {
namespace {

using namespace connections::testing;
using tarnuvo::testing::TempDir;

transport::TunnelToken token_of(std::uint8_t fill) {
  transport::TunnelToken token{};
  token.fill(fill);
  return token;
}

Bytes32 tunnel_device(std::uint8_t first) {
  Bytes32 id{};
  id.fill(0x44);
  id[0] = first;
  return id;
}

bool send_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The next byte within `limit`: the byte, -1 for end of file or error, -2
// when nothing came.
int next_byte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -2;
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 1 ? byte : -1;
}

// `count` bytes, fewer when the connection ends or stays silent for 5 s.
std::string read_exact(int fd, std::size_t count) {
  std::string out;
  while (out.size() < count) {
    const int byte = next_byte(fd, 5000ms);
    if (byte < 0) break;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

UniqueFd half_with(std::uint16_t port, const transport::TunnelToken& token) {
  UniqueFd fd = plain_connect("127.0.0.1", port);
  const auto record = transport::encode_relay_rendezvous(token);
  EXPECT_TRUE(send_all(fd.get(), record.data(), record.size()));
  return fd;
}

class RelayTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_test_clock()->advance(61s);
    clear_diagnostic_lines();
    relay = relay_state_new();
    relay->server.with([](RelayServerState& s) {
      s.enabled = true;
      s.online_clients[tunnel_device(2)].device_id = tunnel_device(2);
    });
    server.emplace(dir / "server", std::nullopt, relay);
    install_relay_server_services(server->listener_services());
  }
  void TearDown() override { server.reset(); }

  std::string enter(std::uint8_t initiator_fill, std::uint8_t responder_fill, std::string id = "") {
    static int counter = 0;
    if (id.empty()) id = "t" + std::to_string(++counter);
    auto granted = enter_relay_tunnel(*relay, tunnel_device(1), tunnel_device(2), token_of(initiator_fill),
                                      token_of(responder_fill), server->timers->clock().steady_now(),
                                      [id] { return id; });
    EXPECT_TRUE(granted);
    return id;
  }
  std::size_t pending() const {
    return relay->server.with([](RelayServerState& s) { return s.tunnels.size(); });
  }

  TempDir dir;
  std::shared_ptr<RelayState> relay;
  std::optional<ListeningEngine> server;
};

// The first half hears nothing until the second arrives; then both get 1,
// bytes cross in both directions, and the closing line carries the counts.
TEST_F(RelayTunnelTest, PairsAndSplices) {
  const std::string id = enter(0xA1, 0xB1);
  UniqueFd initiator = half_with(server->port(), token_of(0xA1));
  ASSERT_TRUE(eventually([&] { return relay->server.with([&](RelayServerState& s) {
    return s.tunnels.at(id)->initiator_half.has_value();
  }); }));
  EXPECT_EQ(next_byte(initiator.get(), 300ms), -2);

  UniqueFd responder = half_with(server->port(), token_of(0xB1));
  EXPECT_EQ(next_byte(initiator.get(), 5000ms), 1);
  EXPECT_EQ(next_byte(responder.get(), 5000ms), 1);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(eventually([&] { return count_lines("RELAY_TUN paired tunnel_id=" + id + " wait_ms=") == 1; }));
  EXPECT_EQ(count_lines("active_tunnels=1"), 1u);

  ASSERT_TRUE(send_all(initiator.get(), "hello", 5));
  ASSERT_TRUE(send_all(responder.get(), "abc", 3));
  EXPECT_EQ(read_exact(responder.get(), 5), "hello");
  EXPECT_EQ(read_exact(initiator.get(), 3), "abc");
  ::shutdown(initiator.get(), SHUT_WR);
  EXPECT_EQ(next_byte(responder.get(), 5000ms), -1);  // the half-close is passed on
  ::shutdown(responder.get(), SHUT_WR);
  EXPECT_TRUE(eventually([&] {
    return count_lines("RELAY_TUN closed tunnel_id=" + id) == 1;
  }));
  EXPECT_EQ(count_lines("a_to_c_bytes=5 c_to_a_bytes=3 end_reason=eof"), 1u);
  EXPECT_TRUE(eventually([&] { return relay->tunnel_permits->available() == kTunnelPermits; }));

  // A token opens one connection only.
  UniqueFd again = half_with(server->port(), token_of(0xA1));
  EXPECT_EQ(next_byte(again.get(), 5000ms), 0);
  EXPECT_EQ(count_lines("RELAY_TUN rejected reason=unknown_or_expired_token"), 1u);
}

// Connections the listener refuses: which answer byte comes, if any, and
// which line.
TEST_F(RelayTunnelTest, RefusedHalves) {
  struct Case {
    const char* name;
    std::string bytes;
    bool disable;
    int answer;  // -1: closed without a byte
    const char* line;
  };
  const std::string good(reinterpret_cast<const char*>(transport::encode_relay_rendezvous(token_of(0xC1)).data()),
                         transport::kRendezvousRecordSize);
  std::string bad_magic = good;
  bad_magic[3] = 'X';
  const Case cases[] = {
      {"unknown token", std::string("TNR1") + std::string(32, '\x07'), false, 0,
       "RELAY_TUN rejected reason=unknown_or_expired_token"},
      {"disabled", good, true, 0, "RELAY_SRV accept_when_disabled"},
      {"bad magic", bad_magic, false, -1, "RELAY_SRV accept_invalid_magic"},
      {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, -1, "RELAY_SRV accept_invalid_magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_test_clock()->advance(61s);
    clear_diagnostic_lines();
    const std::string id = enter(0xC1, 0xC2);
    relay->server.with([&](RelayServerState& s) { s.enabled = !c.disable; });
    UniqueFd fd = plain_connect("127.0.0.1", server->port());
    ASSERT_TRUE(send_all(fd.get(), c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(next_byte(fd.get(), 5000ms), c.answer);
    EXPECT_TRUE(eventually([&] { return count_lines(c.line) == 1; }));
    // None of them uses up the token; disabled, it stays for its tunnel's expiry.
    EXPECT_TRUE(relay->server.with([](RelayServerState& s) { return s.tokens.contains(token_of(0xC1)); }));
    relay->server.with([&](RelayServerState& s) {
      s.enabled = true;
      s.tokens.clear();
      s.tunnels.clear();
    });
  }
}

// A tunnel that waited out its expiry: the parked half gets 0, the line
// says who arrived, and a late half is refused as expired.
TEST_F(RelayTunnelTest, ExpiresOnTheManualClock) {
  const std::string lone = enter(0xD1, 0xD2);
  const std::string empty = enter(0xE1, 0xE2);
  UniqueFd initiator = half_with(server->port(), token_of(0xD1));
  ASSERT_TRUE(eventually([&] { return relay->server.with([&](RelayServerState& s) {
    return s.tunnels.at(lone)->initiator_half.has_value();
  }); }));
  const auto expiry = tunnel_expiry(relay->tunnel_timeout_ms);
  EXPECT_EQ(expiry, 15000ms);
  // Both sleeps end at the same instant of the manual clock (other waits,
  // such as the listener's for the parked half, come and go meanwhile).
  const auto due = server->timers->clock().steady_now() + expiry;
  auto a = server->rt.spawn(expire_relay_tunnel(lone, expiry, server->context), "expire");
  auto b = server->rt.spawn(expire_relay_tunnel(empty, expiry, server->context), "expire");
  ASSERT_TRUE(eventually([&] { return server->timers->waiting_until(due) == 2; }));
  server->timers->advance(14999ms);
  EXPECT_EQ(next_byte(initiator.get(), 200ms), -2);
  server->timers->advance(1ms);
  EXPECT_EQ(next_byte(initiator.get(), 5000ms), 0);
  EXPECT_TRUE(eventually([&] {
    return count_lines("RELAY_TUN expired tunnel_id=" + lone + " arrived=initiator_only") == 1 &&
           count_lines("RELAY_TUN expired tunnel_id=" + empty + " arrived=none") == 1;
  }));
  EXPECT_EQ(pending(), 0u);
  UniqueFd late = half_with(server->port(), token_of(0xD2));
  EXPECT_EQ(next_byte(late.get(), 5000ms), 0);
}

// Shutting the runtime down while a half is parked closes that half with
// the runtime: the relay state that outlives it holds no socket of it.
TEST_F(RelayTunnelTest, ShutdownClosesParkedHalves) {
  const std::string id = enter(0xC1, 0xC2);
  auto expiry = server->rt.spawn(expire_relay_tunnel(id, std::chrono::hours(1), server->context), "expire");
  UniqueFd initiator = half_with(server->port(), token_of(0xC1));
  ASSERT_TRUE(eventually([&] { return relay->server.with([&](RelayServerState& s) {
    return s.tunnels.count(id) == 1 && s.tunnels.at(id)->initiator_half.has_value();
  }); }));
  server.reset();
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(relay->server.with([](RelayServerState& s) { return s.tokens.empty(); }));
  EXPECT_TRUE(closed_by_peer(initiator.get(), 5000ms));
  EXPECT_EQ(count_lines("RELAY_TUN expired"), 0u);
}

// With every splice permit taken, a completed pair is answered 0 twice.
TEST_F(RelayTunnelTest, NinthPairIsBusy) {
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < kTunnelPermits; ++i) held.push_back(std::move(*relay->tunnel_permits->try_acquire()));
  const std::string id = enter(0xF1, 0xF2);
  UniqueFd initiator = half_with(server->port(), token_of(0xF1));
  ASSERT_TRUE(eventually([&] { return relay->server.with([&](RelayServerState& s) {
    return s.tunnels.at(id)->initiator_half.has_value();
  }); }));
  UniqueFd responder = half_with(server->port(), token_of(0xF2));
  EXPECT_EQ(next_byte(initiator.get(), 5000ms), 0);
  EXPECT_EQ(next_byte(responder.get(), 5000ms), 0);
  EXPECT_TRUE(eventually([&] { return count_lines("RELAY_TUN rejected tunnel_id=" + id + " reason=busy") == 1; }));
}

// The number after `key=` in `line`, or -1.
long long field_of(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + key.size() + 2));
}

// An independent TLS client and server (python's ssl module, a certificate
// made by openssl) as the two ends of a tunnel: the end-to-end handshake and
// a MiB one way, half a MiB the other, cross the splice unchanged, and the
// closing line counts at least those bytes.
TEST_F(RelayTunnelTest, IndependentTlsEndsThroughTheSplice) {
  if (!tarnuvo::testing::have_program("openssl") ||
      tarnuvo::testing::run_command("python3 -c 'import ssl' 2>/dev/null").exit_code != 0) {
    GTEST_SKIP() << "needs python3 with its ssl module and the openssl program";
  }
  const std::string id = enter(0xA7, 0xB7);
  const std::string command = std::string("python3 ") + TARNUVO_SOURCE_DIR + "/engine/relay/tests/tunnel_tls_ends.py " +
                              std::to_string(server->port()) + " " + to_hex(token_of(0xA7)) + " " +
                              to_hex(token_of(0xB7)) + " 1048576 " +
                              tarnuvo::testing::shell_quote((dir / "tls-ends").string()) + " 2>&1";
  const auto run = tarnuvo::testing::run_command(command);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "ok 1048576 524288\n");
  EXPECT_TRUE(eventually([&] { return count_lines("RELAY_TUN closed tunnel_id=" + id) == 1; }));
  std::string closed;
  for (const auto& line : state::dashboard_snapshot().diagnostic_lines) {
    if (line.find("RELAY_TUN closed tunnel_id=" + id) != std::string::npos) closed = line;
  }
  EXPECT_NE(closed.find("end_reason=eof"), std::string::npos) << closed;
  EXPECT_GT(field_of(closed, "a_to_c_bytes"), 1048576) << closed;
  EXPECT_GT(field_of(closed, "c_to_a_bytes"), 524288 + 32) << closed;
  EXPECT_TRUE(eventually([&] { return relay->tunnel_permits->available() == kTunnelPermits; }));
}


// The admission checks of a new tunnel, in their order.
TEST(RelayTunnelEntry, Checks) {
  const Bytes32 me = tunnel_device(1), peer = tunnel_device(2), other = tunnel_device(3);
  auto prepared = [&](bool enabled, std::size_t mine, std::size_t others) {
    auto relay = relay_state_new();
    relay->server.with([&](RelayServerState& s) {
      s.enabled = enabled;
      s.online_clients[peer].device_id = peer;
      s.online_clients[other].device_id = other;
    });
    std::uint8_t fill = 1;
    for (std::size_t i = 0; i < mine + others; ++i) {
      const std::string id = "p" + std::to_string(i);
      const auto first = token_of(fill++), second = token_of(fill++);
      EXPECT_TRUE(enter_relay_tunnel(*relay, i < mine ? me : tunnel_device(static_cast<std::uint8_t>(10 + i)), peer, first, second, {}, [id] { return id; }));
    }
    return relay;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::size_t mine, others;
    Bytes32 target;
    std::optional<TunnelRefusal> refusal;
  };
  const Case cases[] = {
      {"admitted", true, 3, 0, peer, std::nullopt},
      {"disabled", false, 0, 0, peer, TunnelRefusal::off},
      {"target offline", true, 0, 0, tunnel_device(9), TunnelRefusal::offline},
      {"fifth of one initiator", true, 4, 0, peer, TunnelRefusal::per_peer},
      {"sixteen waiting", true, 3, 13, peer, TunnelRefusal::too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = c.enabled ? prepared(true, c.mine, c.others) : prepared(true, 0, 0);
    if (!c.enabled) relay->server.with([](RelayServerState& s) { s.enabled = false; });
    auto granted = enter_relay_tunnel(*relay, me, c.target, token_of(0xAA), token_of(0xBB), {}, [] { return "new1"; });
    if (c.refusal) {
      ASSERT_FALSE(granted);
      EXPECT_EQ(granted.error(), *c.refusal);
      EXPECT_FALSE(relay->server.with([](RelayServerState& s) { return s.tokens.contains(token_of(0xAA)); }));
    } else {
      ASSERT_TRUE(granted);
      EXPECT_EQ(granted->tunnel_id, "new1");
      relay->server.with([](RelayServerState& s) {
        EXPECT_EQ(s.tokens.at(token_of(0xAA))->role, TunnelRole::initiator);
        EXPECT_EQ(s.tokens.at(token_of(0xBB))->role, TunnelRole::responder);
      });
    }
  }
}

// An id in use is drawn again; one that never frees up refuses as busy.
TEST(RelayTunnelEntry, IdDrawnAgainWhileInUse) {
  auto relay = relay_state_new();
  const Bytes32 peer = tunnel_device(2);
  relay->server.with([&](RelayServerState& s) {
    s.enabled = true;
    s.online_clients[peer].device_id = peer;
  });
  ASSERT_TRUE(enter_relay_tunnel(*relay, tunnel_device(1), peer, token_of(1), token_of(2), {}, [] { return "same"; }));
  int draws = 0;
  auto second = enter_relay_tunnel(*relay, tunnel_device(3), peer, token_of(3), token_of(4), {},
                                   [&] { return ++draws < 3 ? std::string("same") : std::string("fresh"); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tunnel_id, "fresh");
  EXPECT_EQ(draws, 3);
  auto stuck = enter_relay_tunnel(*relay, tunnel_device(3), peer, token_of(5), token_of(6), {}, [] { return "same"; });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), TunnelRefusal::busy);
}

TEST(RelayTunnelEntry, ExpiryAndItsWireValue) {
  struct Case {
    std::uint64_t setting_ms;
    std::chrono::milliseconds expiry;
    std::uint32_t wire;
  };
  const Case cases[] = {
      {15000, 15000ms, 15000}, {0, 50ms, 50}, {120000, 120000ms, 60000}, {1ull << 33, std::chrono::milliseconds(1ll << 33), 15000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting_ms);
    EXPECT_EQ(tunnel_expiry(c.setting_ms), c.expiry);
    EXPECT_EQ(tunnel_expires_in_ms(tunnel_expiry(c.setting_ms)), c.wire);
  }
}

}  // namespace
}  // namespace tarnuvo::relay
