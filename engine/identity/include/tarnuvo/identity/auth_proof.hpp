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
#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::identity {

using SessionId = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAuthTranscriptSize = 128;

struct VerifiedPeer {
  // The first 10 bytes of the device id as upper-case hex in five groups of
  // four digits joined by "-" (24 characters).
  std::string identity_code;
  Bytes32 device_id{};
  Bytes32 public_key{};

  PeerKey key() const { return {device_id, public_key}; }
};

// The 128 signed bytes.
std::array<std::uint8_t, kAuthTranscriptSize> auth_transcript(const SessionId& session_id,
                                                             std::span<const std::uint8_t, 32> local_nonce,
                                                             std::span<const std::uint8_t, 32> peer_nonce,
                                                             std::span<const std::uint8_t, 32> certificate_digest);

// The `AuthChallenge` this side sends: its public key, its certificate
// digest, its own nonce as local_nonce, the peer's as peer_nonce, and the
// signature over the transcript.
protocol::AuthChallenge build_auth_challenge(const DeviceIdentity& identity, const SessionId& session_id,
                                         const Nonce& own_nonce, const Nonce& peer_nonce,
                                         const Bytes32& own_certificate_digest);

// Checks a received proof against this session: the nonces exchanged in the
// `Hello` messages, the certificate the peer presented in this TLS session
// and the device id it announced. The first failing check is returned.
Result<VerifiedPeer, IdentityError> verify_auth_challenge(
    const protocol::AuthChallenge& challenge, std::span<const std::uint8_t> hello_device_id,
    const SessionId& session_id, const Nonce& peer_hello_nonce, const Nonce& own_nonce,
    std::span<const std::uint8_t> peer_certificate_der);

// The rejection an `AuthDecision` carries: none for accept, code 12
// "identity.confirmation_rejected" for reject, code 13
// "identity.device_blocked" for block; not retryable, no ids or range.
std::optional<protocol::ErrorDetail> auth_rejection_detail(PeerDecision decision);

// "0ABC-..." form of a device id (first 10 bytes).
std::string identity_code(const Bytes32& device_id);

}  // namespace tarnuvo::identity
