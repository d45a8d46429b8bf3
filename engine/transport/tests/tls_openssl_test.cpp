// Our TLS configurations against the openssl program as the peer, on bare
// OpenSSL connections made from the configurations: what the handshakes
// negotiate, and what they never allow (session tickets, resumption, a
// renegotiation started by the peer).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::transport {
namespace {

using tarnuvo::testing::read_file;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;

// The signature schemes and groups both sides are configured with, as
// openssl names them.
constexpr const char* kSchemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:RSA-PSS+SHA512:RSA-PSS+SHA384:RSA-PSS+SHA256:RSA+SHA512:RSA+SHA384:RSA+SHA256";
constexpr const char* kGroups = "x25519:secp256r1:secp384r1";

// A listening socket on 127.0.0.1, bound to port 0 by the kernel.
struct Listening {
  UniqueFd fd;
  std::uint16_t port = 0;
};

Listening listen_loopback() {
  Listening out;
  out.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(out.fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(out.fd.get(), 4) != 0 ||
      ::getsockname(out.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return out;
  }
  out.port = ntohs(address.sin_port);
  return out;
}

// The text after "<label>: " on the first line that has it.
std::string field(const std::string& output, const std::string& label) {
  const auto at = output.find("\n" + label + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + label.size() + 3;
  return output.substr(start, output.find('\n', start) - start);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OpensslAgainstOurConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tarnuvo::testing::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    auto credential = generate_tls_certificate();
    ASSERT_TRUE(credential.has_value());
    auto server_config = build_server_tls_config(*credential);
    auto client_config = build_client_tls_config(*credential);
    ASSERT_TRUE(server_config && client_config);
    server = *server_config;
    client = *client_config;
    // openssl presents a certificate of its own, as our server demands.
    ASSERT_EQ(run_command("openssl req -x509 -newkey ed25519 -nodes -subj /CN=openssl -days 1 -keyout " +
                          path("peer.key") + " -out " + path("peer.pem") + " 2>/dev/null")
                  .exit_code,
              0);
  }

  std::string path(const char* name) const { return shell_quote((dir / name).string()); }

  // Accepts one connection on `listening` and runs the TLS server side on
  // it: handshake, then `after_handshake`, then reads until the peer closes
  // or fails. True when the handshake completed.
  template <class F>
  bool serve_one(const Listening& listening, F after_handshake) {
    UniqueFd socket(::accept4(listening.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) return false;
    SSL* ssl = SSL_new(server->native());
    SSL_set_fd(ssl, socket.get());
    const bool handshake = SSL_accept(ssl) == 1;
    if (handshake) {
      after_handshake(ssl);
      char buffer[256];
      while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    return handshake;
  }

  TempDir dir;
  TlsConfigPtr server;
  TlsConfigPtr client;
};

// openssl as the client, on both versions: the server sends no session
// ticket, and a second connection offering the first one's session starts a
// new session.
TEST_F(OpensslAgainstOurConfigs, ServerSendsNoTicketAndRefusesResumption) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    std::filesystem::remove(dir / "session.pem");
    for (const char* round : {"first", "second"}) {
      SCOPED_TRACE(round);
      const bool first = std::string(round) == "first";
      if (!first && !std::filesystem::exists(dir / "session.pem")) break;  // nothing to offer
      const auto listening = listen_loopback();
      const std::string command = std::string("openssl s_client ") + version + " -ign_eof -msg -connect 127.0.0.1:" +
                                  std::to_string(listening.port) + " -cert " + path("peer.pem") + " -key " +
                                  path("peer.key") + (first ? " -sess_out " : " -sess_in ") + path("session.pem") +
                                  " </dev/null >" + path("client.txt") + " 2>&1";
      std::thread peer([&] { run_command(command); });
      const bool handshake = serve_one(listening, [](SSL* ssl) {
        SSL_write(ssl, "hello\n", 6);
        SSL_shutdown(ssl);  // the client stops reading at our close notification
      });
      peer.join();
      const auto out = read_file(dir / "client.txt");
      ASSERT_TRUE(handshake) << out;
      EXPECT_NE(out.find("hello"), std::string::npos) << out;
      EXPECT_EQ(out.find("NewSessionTicket"), std::string::npos) << out;
      EXPECT_EQ(out.find("Reused,"), std::string::npos) << out;
      EXPECT_NE(out.find("New, TLSv1."), std::string::npos) << out;
      if (std::string(version) == "-tls1_2") {
        // What our server asks the client to sign with.
        EXPECT_EQ(field(out, "Shared Requested Signature Algorithms"), kSchemes) << out;
      }
    }
  }
}

// openssl as the client on TLS 1.2 asks for a renegotiation once the
// handshake is done: the server refuses it, so one handshake is all there is.
TEST_F(OpensslAgainstOurConfigs, RenegotiationAskedByThePeerIsRefused) {
  const auto listening = listen_loopback();
  const auto fifo = dir / "commands";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that the client's input opens at once and ends
  // only when this side closes it.
  UniqueFd commands(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(commands);
  const std::string command = "openssl s_client -tls1_2 -msg -connect 127.0.0.1:" + std::to_string(listening.port) +
                              " -cert " + path("peer.pem") + " -key " + path("peer.key") + " <" +
                              shell_quote(fifo.string()) + " >" + path("client.txt") + " 2>&1";
  std::thread peer([&] { run_command(command); });
  const bool handshake = serve_one(listening, [&](SSL*) {
    // "R" asks the client for a renegotiation; the end of its input then
    // makes it close the connection.
    EXPECT_EQ(::write(commands.get(), "R\n", 2), 2);
    commands.reset();
  });
  peer.join();
  const auto out = read_file(dir / "client.txt");
  ASSERT_TRUE(handshake) << out;
  EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, ", ServerHello\n"), 1u) << out;
  EXPECT_EQ(out.find("SSL_do_handshake -> 1"), std::string::npos) << out;
}

// Our client against openssl as the server, on both versions: the
// signature schemes and groups openssl reports as shared are exactly ours.
TEST_F(OpensslAgainstOurConfigs, SharedSignatureSchemesAndGroupsAreOurLists) {
  const auto fifo = dir / "server-input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // s_server ends a connection at the end of its input: the input stays
    // open, held here, until our client is done.
    UniqueFd input(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(input);
    const std::string command = std::string("openssl s_server ") + version +
                                " -naccept 1 -Verify 1 -accept 127.0.0.1:0 -cert " + path("peer.pem") + " -key " +
                                path("peer.key") + " <" + shell_quote(fifo.string()) + " 2>&1";
    FILE* server_out = ::popen(command.c_str(), "r");
    ASSERT_NE(server_out, nullptr);
    // s_server names the port the kernel gave it.
    std::string out;
    std::uint16_t port = 0;
    char line[4096];
    while (port == 0 && std::fgets(line, sizeof line, server_out) != nullptr) {
      out += line;
      if (std::string(line).starts_with("ACCEPT 127.0.0.1:")) port = static_cast<std::uint16_t>(std::stoi(line + 17));
    }
    ASSERT_NE(port, 0) << out;
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SSL* ssl = SSL_new(client->native());
    SSL_set_fd(ssl, socket.get());
    EXPECT_EQ(SSL_connect(ssl), 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    socket.reset();
    input.reset();
    while (std::fgets(line, sizeof line, server_out) != nullptr) out += line;
    ::pclose(server_out);
    EXPECT_EQ(field(out, "Shared groups"), kGroups) << out;
    if (std::string(version) == "-tls1_2") {
      EXPECT_EQ(field(out, "Shared Signature Algorithms"), kSchemes) << out;
      EXPECT_EQ(field(out, "Signature Algorithms"), kSchemes) << out;
    }
  }
}

}  // namespace
}  // namespace tarnuvo::transport
