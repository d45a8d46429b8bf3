/*
 * Gives tests a port to use, two polling waits and a set of TLS credentials. Both waits retry
 * every 20 ms against the steady clock and report a timeout by their return value, false or
 * nullopt. With a limit of zero they return that without trying once.
 */
#include "transport_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace tarnuvo::transport::testing {

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Binding to port 0 made the kernel choose; the number is read back before the close, which
  // frees it for the program under test.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket. The successful one reaches the listener as a real
    // connection, closed without data.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      // Only text ending in a newline counts, so a half-written "80" is read again while "80\n" is
      // returned, newline included.
      if (!text.str().empty() && text.str().back() == '\n') return text.str();
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TestCredentials make_credentials() {
  TestCredentials out;
  auto credential = generate_tls_certificate();
  EXPECT_TRUE(credential.has_value());
  out.credential = *credential;
  out.client = *build_client_tls_config(out.credential);
  out.server = *build_server_tls_config(out.credential);
  return out;
}

}  // namespace tarnuvo::transport::testing
