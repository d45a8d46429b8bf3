// One engine side of a handshake in a process of its own.
//
//   tarnuvo_handshake_peer <folder> server
//       prints "port <n>", takes one connection, runs the server handshake
//   tarnuvo_handshake_peer <folder> client <port> [expect-id=<64 hex>]
//       [expect-text=<32 hex>] [remember]
//       dials 127.0.0.1:<port> and runs the client handshake
//
// Then prints "ok first_contact=<0|1> peer=<64 hex> name=<name>" or
// "error <code>", and after a failed handshake "closed" once the peer has
// ended its side of the connection.
#include <asio/detached.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "handshake_support.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/transport/framed_io.hpp"

using namespace tarnuvo;
using namespace tarnuvo::connections;
using namespace tarnuvo::connections::testing;

namespace {

void report(const SessionResult<HandshakeOutcome>& result) {
  if (result) {
    std::cout << "ok first_contact=" << (result->first_contact ? 1 : 0)
              << " peer=" << to_hex(result->peer.device_id) << " name=" << result->peer_display_name
              << std::endl;
  } else {
    std::cout << "error " << result.error().code() << std::endl;
  }
}

// After a failure: waits (bounded) for the peer's end of the connection.
asio::awaitable<void> await_peer_end(transport::TlsConnection& connection) {
  for (int i = 0; i < 8; ++i) {
    auto read = co_await transport::read_control(connection, Duration{10, 0});
    if (!read) break;
  }
  std::cout << "closed" << std::endl;
}

asio::awaitable<void> run_server(TestEngine engine, transport::TransportListener& listener) {
  auto connection = co_await accept_one(listener);
  if (!connection) {
    std::cout << "error " << connection.error().code() << std::endl;
    co_return;
  }
  auto context = engine.context();
  auto result = co_await server_handshake(context, *connection);
  report(result);
  if (!result) co_await await_peer_end(*connection);
}

asio::awaitable<void> run_client(TestEngine engine, std::uint16_t port, ExpectedPeer expected,
                                 bool remember) {
  const auto connector = engine.connector();
  const auto address = loopback(port);
  auto connection = co_await transport::connect_tls(connector, address);
  if (!connection) {
    std::cout << "error " << connection.error().code() << std::endl;
    co_return;
  }
  auto context = engine.context();
  const std::optional<SessionId> no_session_id;
  auto result = co_await client_handshake(context, *connection, expected, no_session_id, remember);
  report(result);
  if (!result) co_await await_peer_end(*connection);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto engine = TestEngine::open(argv[1]);
  const std::string role = argv[2];
  asio::io_context io;
  if (role == "server") {
    auto listener = listen_loopback(io, engine);
    std::cout << "port " << transport::listener_local_addr(listener)->port() << std::endl;
    asio::co_spawn(io, run_server(engine, listener), asio::detached);
    io.run_for(std::chrono::seconds(60));
    return 0;
  }
  if (role != "client" || argc < 4) return 2;
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[3]));
  ExpectedPeer expected;
  bool remember = false;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("expect-id=")) expected = ExpectedPeer::device_id(*parse_hex32(arg.substr(10)));
    if (arg.starts_with("expect-text=")) expected = ExpectedPeer::device_id_text(arg.substr(12));
    if (arg == "remember") remember = true;
  }
  asio::co_spawn(io, run_client(engine, port, expected, remember), asio::detached);
  io.run_for(std::chrono::seconds(60));
  return 0;
}
