#pragma once
// The per-run TLS credential and the client and server TLS configurations
// built from it. There is no certificate authority: both sides accept the
// certificate the other presents as long as the handshake signature verifies
// with its key; who the peer is gets settled afterwards by the signed proof
// over the certificate's digest.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/errors.hpp"

struct ssl_ctx_st;

namespace tarnuvo::transport {

// Credentials and configurations fail as identity errors (kind `tls`).
using identity::IdentityError;
using identity::IdentityErrorKind;

// The server name every engine certificate carries and every session dials.
inline constexpr std::string_view kTlsServerName = "tarnuvo.local";

// A server name a TLS client may be given: an IPv4 or IPv6 address, or a DNS
// name (at most 253 bytes without a final dot; labels of 1 to 63 letters,
// digits and hyphens, not starting or ending with a hyphen).
bool is_valid_server_name(std::string_view name);

// An Ed25519 key made at engine start and its self-signed certificate.
struct TlsCredential {
  std::vector<std::uint8_t> private_key_pkcs8;  // PKCS#8 DER
  std::vector<std::uint8_t> certificate_der;    // X.509 DER
};

// Makes a fresh key and certificate. Errors are kind `tls` with the operation
// "generate_ephemeral_tls_key", "create_certificate_parameters" or
// "sign_identity_certificate".
Result<TlsCredential, IdentityError> generate_tls_certificate();

// BLAKE3 of the certificate's DER bytes.
Bytes32 certificate_digest(const TlsCredential& credential);
Bytes32 certificate_digest(std::span<const std::uint8_t> certificate_der);

// The signature schemes accepted in handshake signatures, in preference order.
const std::vector<std::string_view>& supported_signature_schemes();

// Accepts any non-empty server certificate whose key signs the handshake.
struct FirstContactServerVerifier {
  std::vector<std::string_view> algorithms;
  std::string describe() const;
};

// Requires a client certificate and accepts any non-empty one whose key signs
// the handshake. The certificate request names no authorities.
struct FirstContactClientVerifier {
  std::vector<std::string> root_hints;  // always empty
  std::vector<std::string_view> algorithms;
  std::string describe() const;
};

enum class TlsSide : std::uint8_t { client, server };

// An immutable TLS configuration shared by every connection that uses it.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  TlsSide side() const { return side_; }
  // The verifier installed in this configuration, as text for diagnostics.
  std::string describe_verifier() const;
  // The underlying OpenSSL context; only the connection code uses it.
  ssl_ctx_st* native() const { return ctx_; }

 private:
  friend Result<std::shared_ptr<const TlsConfig>, IdentityError> build_client_tls_config(
      const TlsCredential&);
  friend Result<std::shared_ptr<const TlsConfig>, IdentityError> build_server_tls_config(
      const TlsCredential&);
  TlsConfig(TlsSide side, ssl_ctx_st* ctx) : side_(side), ctx_(ctx) {}

  TlsSide side_;
  ssl_ctx_st* ctx_;
};

using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// Errors: kind `tls` with "enable_client_protocol_versions" or
// "configure_client_identity".
Result<TlsConfigPtr, IdentityError> build_client_tls_config(const TlsCredential& credential);
// Errors: kind `tls` with "enable_server_protocol_versions" or
// "configure_server_identity".
Result<TlsConfigPtr, IdentityError> build_server_tls_config(const TlsCredential& credential);

}  // namespace tarnuvo::transport
