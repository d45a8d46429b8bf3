// A peer in its own process for the transport tests.
//   tarnuvo_transport_peer server <port-file>
//     listens on 127.0.0.1 (port written to the file), takes one TLS
//     connection, reads a 5-byte data frame, answers with the same bytes in
//     reverse, prints "peer=<digest of the client's certificate>" and
//     "self=<digest of its own>", and closes.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/transport/framed_io.hpp"

using namespace tarnuvo;
using namespace tarnuvo::transport;

namespace {

struct NoProgress final : SendProgressSink {
  void on_send_progress(const SendProgressEvent&) override {}
};

asio::awaitable<int> serve(std::string port_file) {
  auto credential = generate_tls_certificate();
  if (!credential) co_return 2;
  auto config = build_server_tls_config(*credential);
  if (!config) co_return 2;
  auto executor = co_await asio::this_coro::executor;
  auto listener = bind_tls_listener(executor, SocketAddress(asio::ip::address_v4::loopback(), 0),
                                    *config, Duration{10, 0}, Duration{10, 0});
  if (!listener) co_return 3;
  {
    std::ofstream out(port_file + ".tmp");
    out << listener_local_addr(*listener)->port() << "\n";
  }
  std::rename((port_file + ".tmp").c_str(), port_file.c_str());
  auto accepted = co_await accept_tcp_connection(*listener);
  if (!accepted) co_return 4;
  auto connection = co_await accept_tls_server(std::move(accepted->first), accepted->second,
                                               listener->acceptor);
  if (!connection) {
    std::cout << "error=" << transport_error_detail(connection.error()) << std::endl;
    co_return 5;
  }
  std::vector<std::uint8_t> buffer;
  ReceiveProgressContext progress;
  if (!co_await read_data(*connection, 5, buffer, progress)) co_return 6;
  std::reverse(buffer.begin(), buffer.end());
  NoProgress sink;
  if (!co_await write_data(*connection, buffer, sink, FileId{})) co_return 7;
  std::cout << "version=" << connection->protocol_version() << "\n";
  std::cout << "peer=" << to_hex(certificate_digest(connection->peer_certificate())) << "\n";
  std::cout << "self=" << to_hex(certificate_digest(*credential)) << std::endl;
  if (!co_await close(*connection)) co_return 8;
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "server") {
    std::cerr << "usage: tarnuvo_transport_peer server <port-file>\n";
    return 2;
  }
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, serve(argv[2]), [&](std::exception_ptr, int c) { code = c; });
  io.run_for(std::chrono::seconds(30));
  return code;
}
