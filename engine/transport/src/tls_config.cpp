/*
 * Makes the self-signed Ed25519 certificate that each end presents and the OpenSSL contexts that
 * use it, and checks server names. A credential travels as plain DER bytes:
 * generate_tls_certificate writes them, and build_context parses them back for the client or the
 * server side. Both sides share the same versions, suites, groups and signature schemes. A peer's
 * certificate is accepted whoever signed it, so the code above has to settle the peer's identity
 * from the certificate itself. Failures to make a credential or a context come back as a tls error
 * naming the step.
 */
#include "tarnuvo/transport/tls_config.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/random.hpp"

namespace tarnuvo::transport {

bool is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string text(name);
  unsigned char address[16];
  if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1) {
    return true;
  }
  // One trailing dot is the fully qualified form: "example.com." passes, while "example.com.."
  // keeps an empty last label and is refused below.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The loop runs while start equals the size too, so that an empty last label is seen: for "a."
  // the second turn starts at 2, finds an empty label and refuses the name.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    // The empty test must come first, because front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return false;
    }
    start = end + 1;
  }
  return true;
}

namespace {

constexpr const char* kCertificateCommonName = "tarnuvo peer";
// Both times are in YYYYMMDDHHMMSSZ form, which ASN1_TIME_set_string_X509 parses; a malformed one
// makes certificate creation fail.
constexpr const char* kValidFrom = "19750101000000Z";
constexpr const char* kValidUntil = "40960101000000Z";

constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
// The same nine schemes, in the same order, are spelled out again in supported_signature_schemes
// for the descriptions; change both together. Generated keys need the ed25519 entry to sign a
// handshake.
constexpr const char* kSignatureSchemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct CtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
struct P8Free { void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Takes nothing from OpenSSL's error queue. Entries left there do no harm to a session, since
// run_step clears the queue before each call.
IdentityError tls_error(std::string operation) {
  return IdentityError::with_operation(IdentityErrorKind::tls, std::move(operation));
}

// Called with null, an i2d function gives the length; the second call writes and moves the pointer
// on, which is why it gets the copy p. An empty result means failure, as no DER object is empty.
template <class Fn>
std::vector<std::uint8_t> to_der(Fn&& encode) {
  int len = encode(nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (encode(&p) != len) return {};
  return out;
}

// The certificate is given as both issuer and subject because it signs itself. X509_add_ext stores
// a copy, so ext still frees its own.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The chain is never checked against an authority: a first contact presents
// a self-signed certificate nobody has seen. OpenSSL still verifies the
// handshake signature with the certificate's key on its own.
int accept_first_contact(X509_STORE_CTX* store, void*) {
  return X509_STORE_CTX_get0_cert(store) != nullptr ? 1 : 0;
}

// The operation name tells which half failed: the protocol settings or the identity. An early
// return frees the context through ctx.
Result<CtxPtr, IdentityError> build_context(const TlsCredential& credential, TlsSide side) {
  const bool server = side == TlsSide::server;
  const char* versions_op =
      server ? "enable_server_protocol_versions" : "enable_client_protocol_versions";
  const char* identity_op = server ? "configure_server_identity" : "configure_client_identity";

  CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return fail(tls_error(versions_op));
  SSL_CTX* c = ctx.get();
  // OpenSSL keeps the TLS 1.3 suites apart from the older ones, so both set_ciphersuites and
  // set_cipher_list are needed.
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(c, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(c, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(c, kSignatureSchemes) != 1) {
    return fail(tls_error(versions_op));
  }
  // Every connection runs a full handshake, so the peer's certificate is
  // always there for the identity proof.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Resumption has several doors: the option stops TLS 1.2 tickets, this closes the session cache,
  // and zero tickets stops a TLS 1.3 server from issuing them.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  // With partial writes one call may take less than it was offered, so writers must loop as
  // TlsSession::write_all does.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // SSL_VERIFY_PEER makes a server ask for a certificate; without the second flag it would still
  // accept a client that sends none. That flag has no meaning on a client.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     nullptr);
  SSL_CTX_set_cert_verify_callback(c, accept_first_contact, nullptr);

  // The d2i calls move the pointer they are given, hence the copies. The context takes its own
  // references, so cert and key can be freed on return.
  const unsigned char* p = credential.certificate_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(credential.certificate_der.size())));
  const unsigned char* k = credential.private_key_pkcs8.data();
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(credential.private_key_pkcs8.size())));
  if (!cert || !key || SSL_CTX_use_certificate(c, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return fail(tls_error(identity_op));
  }
  return ctx;
}

std::string join_algorithms(const std::vector<std::string_view>& algorithms) {
  std::string out = "[";
  for (std::size_t i = 0; i < algorithms.size(); ++i) {
    if (i) out += ", ";
    out += algorithms[i];
  }
  return out + "]";
}

}  // namespace

Result<TlsCredential, IdentityError> generate_tls_certificate() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(tls_error("generate_ephemeral_tls_key"));

  X509Ptr cert(X509_new());
  if (!cert) return fail(tls_error("create_certificate_parameters"));
  X509* x = cert.get();
  auto serial_bytes = secure_random_array<16>();
  serial_bytes[0] &= 0x7f;  // a positive serial number
  // Setting the lowest bit keeps the first byte from being zero, so the number keeps all 16 bytes:
  // 0x80 becomes 0x00 above and 0x01 here.
  serial_bytes[0] |= 0x01;
  std::unique_ptr<BIGNUM, BnFree> serial(BN_bin2bn(serial_bytes.data(), 16, nullptr));
  X509_NAME* name = X509_get_subject_name(x);
  // The order matters: name points into the certificate, and the issuer is copied from it after
  // the common name has been added.
  if (X509_set_version(x, X509_VERSION_3) != 1 || !serial ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(x), kValidFrom) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x), kValidUntil) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCertificateCommonName),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1 || X509_set_pubkey(x, key.get()) != 1 ||
      !add_extension(x, NID_subject_alt_name, "DNS:tarnuvo.local") ||
      !add_extension(x, NID_basic_constraints, "CA:FALSE")) {
    return fail(tls_error("create_certificate_parameters"));
  }
  // Ed25519 signs the whole message itself: no separate digest.
  if (X509_sign(x, key.get(), nullptr) <= 0) return fail(tls_error("sign_identity_certificate"));

  TlsCredential out;
  out.certificate_der = to_der([&](unsigned char** p) { return i2d_X509(x, p); });
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.get()));
  if (p8) {
    out.private_key_pkcs8 =
        to_der([&](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), p); });
  }
  if (out.certificate_der.empty()) return fail(tls_error("sign_identity_certificate"));
  if (out.private_key_pkcs8.empty()) return fail(tls_error("generate_ephemeral_tls_key"));
  return out;
}

Bytes32 certificate_digest(std::span<const std::uint8_t> certificate_der) {
  return blake3(certificate_der);
}

Bytes32 certificate_digest(const TlsCredential& credential) {
  return certificate_digest(std::span<const std::uint8_t>(credential.certificate_der));
}

const std::vector<std::string_view>& supported_signature_schemes() {
  static const std::vector<std::string_view> schemes = {
      "ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
      "rsa_pss_rsae_sha512",    "rsa_pss_rsae_sha384",    "rsa_pss_rsae_sha256",
      "rsa_pkcs1_sha512",       "rsa_pkcs1_sha384",       "rsa_pkcs1_sha256",
  };
  return schemes;
}

std::string FirstContactServerVerifier::describe() const {
  return "FirstContactServerVerifier { algorithms: " + join_algorithms(algorithms) + " }";
}

std::string FirstContactClientVerifier::describe() const {
  return "FirstContactClientVerifier { root_hints: [], algorithms: " +
         join_algorithms(algorithms) + " }";
}

// An SSL made from this context holds its own reference, so a running session may outlive its
// config.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// A client verifies servers and a server verifies clients, so the verifier named is the one for
// the other side.
std::string TlsConfig::describe_verifier() const {
  if (side_ == TlsSide::client) {
    return FirstContactServerVerifier{supported_signature_schemes()}.describe();
  }
  return FirstContactClientVerifier{{}, supported_signature_schemes()}.describe();
}

Result<TlsConfigPtr, IdentityError> build_client_tls_config(const TlsCredential& credential) {
  auto ctx = build_context(credential, TlsSide::client);
  if (!ctx) return fail(ctx.error());
  return TlsConfigPtr(new TlsConfig(TlsSide::client, ctx->release()));
}

Result<TlsConfigPtr, IdentityError> build_server_tls_config(const TlsCredential& credential) {
  auto ctx = build_context(credential, TlsSide::server);
  if (!ctx) return fail(ctx.error());
  return TlsConfigPtr(new TlsConfig(TlsSide::server, ctx->release()));
}

}  // namespace tarnuvo::transport
