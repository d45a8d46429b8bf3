#pragma once
// The authentication proof exchanged inside every TLS session: each side
// signs a 128-byte transcript (label, session id, both nonces, the digest of
// its own TLS certificate) with its device identity.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/errors.hpp"
#include "tarnuvo/identity/trust_store.hpp"

namespace tarnuvo::identity {

using SessionId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAuthTranscriptSize = 128;

// The five fields of an `AuthChallenge` message, as received or to be sent.
struct AuthChallengeFields {
  std::vector<std::uint8_t> device_public_key;       // 32 bytes
  std::vector<std::uint8_t> tls_certificate_digest;  // 32 bytes
  std::vector<std::uint8_t> local_nonce;             // the signer's own nonce, 32 bytes
  std::vector<std::uint8_t> peer_nonce;              // the other side's nonce, 32 bytes
  std::vector<std::uint8_t> signature;               // 64 bytes
  bool operator==(const AuthChallengeFields&) const = default;
};

struct VerifiedPeer {
  // The first 10 bytes of the device id as upper-case hex in five groups of
  // four digits joined by "-" (24 characters).
  std::string identity_code;
  Bytes32 device_id{};
  Bytes32 public_key{};

  PeerKey key() const { return {device_id, public_key}; }
};

// The rejection carried by an `AuthDecision` (an `ErrorDetail` with
// retryable false and no ids or range).
struct AuthRejection {
  std::uint32_t code = 0;
  std::string message_key;
  bool operator==(const AuthRejection&) const = default;
};

// The 128 signed bytes.
std::array<std::uint8_t, kAuthTranscriptSize> auth_transcript(const SessionId& session_id,
                                                             std::span<const std::uint8_t, 32> local_nonce,
                                                             std::span<const std::uint8_t, 32> peer_nonce,
                                                             std::span<const std::uint8_t, 32> certificate_digest);

AuthChallengeFields build_auth_challenge(const DeviceIdentity& identity, const SessionId& session_id,
                                         const Nonce& own_nonce, const Nonce& peer_nonce,
                                         const Bytes32& own_certificate_digest);

// Checks a received proof against this session: the nonces exchanged in the
// `Hello` messages, the certificate the peer presented in this TLS session
// and the device id it announced. The first failing check is returned.
Result<VerifiedPeer, IdentityError> verify_auth_challenge(
    const AuthChallengeFields& challenge, std::span<const std::uint8_t> hello_device_id,
    const SessionId& session_id, const Nonce& peer_hello_nonce, const Nonce& own_nonce,
    std::span<const std::uint8_t> peer_certificate_der);

std::optional<AuthRejection> auth_rejection_detail(PeerDecision decision);

// "0ABC-..." form of a device id (first 10 bytes).
std::string identity_code(const Bytes32& device_id);

}  // namespace tarnuvo::identity
