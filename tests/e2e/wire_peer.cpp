/*
 * Speaks the engine's protocol as a client, so a test can drive a handshake and then send whatever
 * it likes. A socket is opened inside a chosen network namespace, wrapped in TLS, and owned by the
 * peer object from then on. The handshake must run before other messages, since it picks the
 * session id and restarts the sequence number that outgoing envelopes are built from. Outgoing
 * payloads become length-prefixed frames written by send_raw; incoming ones go through read_exact,
 * which turns a failed read into a word the callers pass on. Failures come back as return values,
 * except that failing to make keys or random bytes throws.
 */
#include "wire_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tarnuvo/protocol/codec.hpp"

namespace tarnuvo::e2e {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  // RAND_bytes reports success with exactly 1; on anything else the buffer may not be random, so
  // it is never returned.
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

template <class A>
protocol::Bytes bytes_of(const A& array) {
  return protocol::Bytes(array.begin(), array.end());
}

// The kernel takes a zero timeval as no limit at all, so a limit of 0 seconds would let a silent
// engine block the test forever.
void set_limits(int fd, std::chrono::seconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

PeerKeys PeerKeys::make() {
  auto device = identity::generate_identity_key();
  auto tls = transport::generate_tls_certificate();
  if (!device || !tls) throw std::runtime_error("making peer keys failed");
  return PeerKeys{std::move(*device), std::move(*tls)};
}

int WirePeer::connect_plain(const testing::VethNamespaces& links, testing::VethNamespaces::End from,
                            const std::string& host, std::uint16_t port, const std::string& source) {
  int fd = -1;
  // A socket stays in the network namespace it was created in. Entering the namespace on a
  // short-lived thread leaves the caller's thread where it was, while bind and connect below still
  // act inside `from`.
  std::thread dialer([&] {
    auto inside = links.enter(from);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  });
  dialer.join();
  if (fd < 0) return -1;
  // Set before connecting, because on Linux the send timeout also bounds a blocking connect.
  set_limits(fd, std::chrono::seconds(10));
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    // The local port is left at 0, so the kernel picks a free one and just the source address is
    // fixed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<WirePeer> WirePeer::connect(const testing::VethNamespaces& links, testing::VethNamespaces::End from,
                                            const std::string& host, std::uint16_t port, const PeerKeys& keys,
                                            std::string& error, std::chrono::seconds io_limit) {
  // Owned from the start: on each early return below, the destructor releases whatever has been
  // set up so far.
  std::unique_ptr<WirePeer> peer(new WirePeer());
  peer->socket_ = connect_plain(links, from, host, port);
  if (peer->socket_ < 0) {
    error = "tcp connect failed";
    return nullptr;
  }
  // Replaces the 10 seconds that connect_plain set for dialing; the TLS handshake already runs
  // under this limit.
  set_limits(peer->socket_, io_limit);
  peer->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(peer->ctx_, TLS1_3_VERSION);
  SSL_CTX_set_verify(peer->ctx_, SSL_VERIFY_NONE, nullptr);
  // d2i functions advance the pointer they are given, so they get a local copy rather than the
  // credential's own.
  const unsigned char* cert_bytes = keys.tls.certificate_der.data();
  X509* cert = d2i_X509(nullptr, &cert_bytes, static_cast<long>(keys.tls.certificate_der.size()));
  const unsigned char* key_bytes = keys.tls.private_key_pkcs8.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &key_bytes, static_cast<long>(keys.tls.private_key_pkcs8.size()));
  // The certificate goes in first, which lets OpenSSL refuse a private key that does not belong to
  // it.
  const bool loaded = cert && key && SSL_CTX_use_certificate(peer->ctx_, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(peer->ctx_, key) == 1;
  // The context holds its own references, so these are dropped whether or not loading worked; both
  // calls accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) {
    error = "loading the peer's certificate failed";
    return nullptr;
  }
  peer->ssl_ = SSL_new(peer->ctx_);
  SSL_set_fd(peer->ssl_, peer->socket_);
  SSL_set_tlsext_host_name(peer->ssl_, std::string(transport::kTlsServerName).c_str());
  if (SSL_connect(peer->ssl_) != 1) {
    error = "tls handshake failed";
    ERR_clear_error();
    return nullptr;
  }
  return peer;
}

WirePeer::~WirePeer() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed here.
  if (socket_ >= 0) ::close(socket_);
}

// Ends both directions without a TLS close message and keeps the descriptor open, so a read in
// progress returns and the destructor still closes it once.
void WirePeer::shut_down() {
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool WirePeer::send_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take less than it was offered, so the loop continues from `done`. Pieces are
    // capped at 1 MiB, which also keeps the length within an int. After a false return, part of
    // the bytes may already have gone out.
    const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 20)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WirePeer::send(protocol::Payload payload) {
  protocol::Envelope envelope;
  envelope.protocol_version = protocol::kProtocolVersion;
  envelope.session_id = bytes_of(session_id_);
  // The message id is 16 bytes: the first 8 of the session id, then the sequence number in
  // big-endian order. The hello, with sequence 1, ends in seven zero bytes and a 1.
  envelope.message_id.assign(session_id_.begin(), session_id_.begin() + 8);
  const std::uint64_t n = next_sequence_++;
  for (int shift = 56; shift >= 0; shift -= 8) envelope.message_id.push_back(static_cast<std::uint8_t>(n >> shift));
  // The type has to be read before the payload is moved away on the next line.
  envelope.message_type = protocol::payload_type(payload);
  envelope.payload = std::move(payload);
  // Four bytes are reserved for the length, and the body is encoded behind them. The length leaves
  // out the prefix itself: a 300-byte body gives 00 00 01 2C.
  std::vector<std::uint8_t> frame(4, 0);
  protocol::encode_envelope(envelope, frame);
  const auto length = static_cast<std::uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return send_raw(frame);
}

bool WirePeer::read_exact(std::uint8_t* out, std::size_t length, std::string& end) {
  std::size_t done = 0;
  while (done < length) {
    const int n = SSL_read(ssl_, out + done, static_cast<int>(length - done));
    if (n <= 0) {
      // Must be asked before the error queue is cleared, since the answer depends on it. An
      // expired receive limit can show up as EAGAIN or as WANT_READ, and both become "timeout";
      // other failures count as "closed".
      const int code = SSL_get_error(ssl_, n);
      end = code == SSL_ERROR_ZERO_RETURN                                         ? "closed"
            : (code == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) ? "timeout"
            : code == SSL_ERROR_WANT_READ                                          ? "timeout"
                                                                                   : "closed";
      ERR_clear_error();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Read WirePeer::read() {
  Read result;
  std::array<std::uint8_t, 4> prefix{};
  if (!read_exact(prefix.data(), prefix.size(), result.end)) return result;
  const std::uint32_t length = protocol::frame_body_length(prefix);
  // Checked before the body is allocated, so a huge announced length costs no memory. The body
  // stays unread, so the stream is no longer at a frame boundary.
  if (length > protocol::kMaxFrameBodyLength) {
    result.end = "frame_too_large";
    return result;
  }
  std::vector<std::uint8_t> body(length);
  if (length > 0 && !read_exact(body.data(), length, result.end)) return result;
  auto decoded = protocol::decode_envelope(body);
  if (!decoded) {
    result.end = "decode";
    return result;
  }
  result.envelope = std::move(*decoded);
  return result;
}

std::vector<protocol::Envelope> WirePeer::read_to_end(std::string* end) {
  std::vector<protocol::Envelope> messages;
  for (;;) {
    auto next = read();
    // Any failed read ends the loop, including "timeout" and "decode"; the messages gathered
    // before it are still returned.
    if (!next.envelope) {
      if (end) *end = next.end;
      return messages;
    }
    // As any sender does after the engine's error: stop sending and close
    // this direction, which ends the engine's drain at once.
    if (std::holds_alternative<protocol::ErrorDetail>(next.envelope->payload)) (void)SSL_shutdown(ssl_);
    messages.push_back(std::move(*next.envelope));
  }
}

std::string WirePeer::handshake(const PeerKeys& keys, const Twist& twist) {
  session_id_ = random_bytes<16>();
  next_sequence_ = 1;
  const auto nonce = random_bytes<32>();
  protocol::Hello hello;
  // A replaced id changes just the Hello; the challenge below is still built with the key's own
  // device.
  const Bytes32 announced = twist.hello_device_id.value_or(keys.device.device_id());
  hello.device_id = bytes_of(announced);
  hello.display_name = "wire peer";
  hello.capabilities = {"tls", "blake3", "files-v1", "resume-v1", "platform-linux"};
  hello.nonce = bytes_of(nonce);
  hello.minimum_protocol_version = 1;
  hello.maximum_protocol_version = 1;
  hello.required_capabilities = {"tls", "blake3"};
  if (!send(protocol::Payload(std::move(hello)))) return "send hello";
  auto server_hello = read();
  if (!server_hello.envelope) return "hello: " + server_hello.end;
  const auto* theirs = std::get_if<protocol::Hello>(&server_hello.envelope->payload);
  // The copy below takes its length from the message, so the size has to be settled first.
  if (!theirs || theirs->nonce.size() != 32) return "expected hello";
  identity::Nonce peer_nonce{};
  std::copy(theirs->nonce.begin(), theirs->nonce.end(), peer_nonce.begin());
  const Bytes32 digest = twist.signed_certificate_digest.value_or(transport::certificate_digest(keys.tls));
  auto challenge = identity::build_auth_challenge(keys.device, session_id_, nonce, peer_nonce, digest);
  if (!send(protocol::Payload(std::move(challenge)))) return "send challenge";
  auto server_challenge = read();
  if (!server_challenge.envelope) return "challenge: " + server_challenge.end;
  if (!std::holds_alternative<protocol::AuthChallenge>(server_challenge.envelope->payload)) return "expected challenge";
  protocol::AuthDecision decision;
  decision.status = protocol::AuthStatus::accepted;
  if (!send(protocol::Payload(std::move(decision)))) return "send decision";
  auto server_decision = read();
  if (!server_decision.envelope) return "decision: " + server_decision.end;
  const auto* verdict = std::get_if<protocol::AuthDecision>(&server_decision.envelope->payload);
  if (!verdict) return "expected decision";
  if (verdict->status != protocol::AuthStatus::accepted) {
    return verdict->rejection ? verdict->rejection->message_key : std::string("rejected");
  }
  return "";
}

std::string WirePeer::session_hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // High half first, two digits per byte: 0x0B becomes "0B", and the whole id gives 32 characters.
  for (const auto byte : session_id_) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string carried_code(const protocol::Envelope& envelope) {
  // A decision without a rejection yields an empty string, the same as a message type that carries
  // no code.
  if (const auto* d = std::get_if<protocol::TransferDecision>(&envelope.payload)) {
    return d->rejection ? d->rejection->message_key : std::string();
  }
  if (const auto* e = std::get_if<protocol::ErrorDetail>(&envelope.payload)) return e->message_key;
  if (const auto* r = std::get_if<protocol::FileResult>(&envelope.payload)) {
    return r->error ? r->error->message_key : std::string();
  }
  return {};
}

}  // namespace tarnuvo::e2e
