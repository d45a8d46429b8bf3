#pragma once
// A peer written for these tests from the wire rules alone, on plain
// blocking OpenSSL: TLS with its own Ed25519 device key and certificate,
// control frames built by hand (4-byte big-endian length, then the
// Protocol Buffers body from the protocol codec's encoder, never validated
// on the way out) and raw data frames. Every read and write is bounded by
// the socket's own time limits.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnuvo/identity/auth_proof.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/testing/network_namespaces.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::e2e {

// A device key and the TLS certificate the peer presents.
struct PeerKeys {
  identity::DeviceIdentity device;
  transport::TlsCredential tls;
  static PeerKeys make();
};

// What the peer does differently in its handshake.
struct Twist {
  // Announce this device id in the Hello instead of the key's own.
  std::optional<Bytes32> hello_device_id;
  // Sign a certificate digest other than the one presented on this
  // connection (what a peer behind a TLS-terminating proxy ends up doing).
  std::optional<Bytes32> signed_certificate_digest;
};

// One message read, or how the read ended: "closed", "timeout", "tls",
// "frame_too_large", "decode".
struct Read {
  std::optional<protocol::Envelope> envelope;
  std::string end;
};

class WirePeer {
 public:
  // Connects from `from`'s namespace to host:port and completes TLS.
  static std::unique_ptr<WirePeer> connect(const testing::VethNamespaces& links, testing::VethNamespaces::End from,
                                           const std::string& host, std::uint16_t port, const PeerKeys& keys,
                                           std::string& error, std::chrono::seconds io_limit = std::chrono::seconds(20));
  // A TCP connection that never starts TLS, from `source` when given.
  static int connect_plain(const testing::VethNamespaces& links, testing::VethNamespaces::End from,
                           const std::string& host, std::uint16_t port, const std::string& source = {});
  ~WirePeer();
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  // Hello, AuthChallenge, AuthDecision as a client; "" when the engine
  // accepted, else how it ended.
  std::string handshake(const PeerKeys& keys, const Twist& twist = {});

  bool send(protocol::Payload payload);
  bool send_raw(std::span<const std::uint8_t> bytes);
  Read read();
  // Reads until the engine closes or goes silent; the messages it sent.
  std::vector<protocol::Envelope> read_to_end(std::string* end = nullptr);
  void shut_down();
  // The session id of the last handshake, as upper-case hex (sqlite3's hex()).
  std::string session_hex() const;

 private:
  WirePeer() = default;
  bool read_exact(std::uint8_t* out, std::size_t length, std::string& end);

  int socket_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::array<std::uint8_t, 16> session_id_{};
  std::uint64_t next_sequence_ = 1;
};

// The error code a message carries: a refused decision's or an ErrorDetail's
// message_key, a failed FileResult's; empty otherwise.
std::string carried_code(const protocol::Envelope& envelope);

}  // namespace tarnuvo::e2e
