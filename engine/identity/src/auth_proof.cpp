/*
 * Builds and checks the signed proof that ties a device's identity key to one session and one TLS
 * certificate. Signer and verifier both go through the same transcript routine, so they must feed
 * it identical values, with the nonces named from the signer's side. The verifier settles lengths,
 * nonces, certificate and device id before it looks at the signature, then returns the peer's
 * identity. The remaining functions turn a decision about that peer into a protocol rejection and
 * a device id into a short readable code.
 */
#include "tarnuvo/identity/auth_proof.hpp"

#include <algorithm>

#include "tarnuvo/common/blake3.hpp"

namespace tarnuvo::identity {
namespace {

// The length is given explicitly because the label ends in a NUL that a plain C string conversion
// would drop: 15 visible characters plus the NUL make 16.
constexpr std::string_view kAuthLabel{"tarnuvo-auth-v1\0", 16};

IdentityError invalid_proof(const char* reason) {
  return IdentityError::with_reason(IdentityErrorKind::invalid_proof, reason);
}

// Comparing the sizes first keeps std::equal from reading past the end of a shorter `b`.
bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::array<std::uint8_t, kAuthTranscriptSize> auth_transcript(
    const SessionId& session_id, std::span<const std::uint8_t, 32> local_nonce,
    std::span<const std::uint8_t, 32> peer_nonce, std::span<const std::uint8_t, 32> certificate_digest) {
  // The parts have fixed sizes and so need no separators. Their sizes must add up to
  // kAuthTranscriptSize, since std::copy does not check the end of `out`; a change of order or
  // size makes proofs from unchanged peers fail.
  std::array<std::uint8_t, kAuthTranscriptSize> out{};
  auto it = std::copy(kAuthLabel.begin(), kAuthLabel.end(), out.begin());
  it = std::copy(session_id.begin(), session_id.end(), it);
  it = std::copy(local_nonce.begin(), local_nonce.end(), it);
  it = std::copy(peer_nonce.begin(), peer_nonce.end(), it);
  std::copy(certificate_digest.begin(), certificate_digest.end(), it);
  return out;
}

protocol::AuthChallenge build_auth_challenge(const DeviceIdentity& identity, const SessionId& session_id,
                                         const Nonce& own_nonce, const Nonce& peer_nonce,
                                         const Bytes32& own_certificate_digest) {
  auto transcript = auth_transcript(session_id, own_nonce, peer_nonce, own_certificate_digest);
  auto signature = sign_with_identity(identity, transcript);
  return {to_vector(identity.public_key()), to_vector(own_certificate_digest), to_vector(own_nonce),
          to_vector(peer_nonce), to_vector(signature)};
}

Result<VerifiedPeer, IdentityError> verify_auth_challenge(
    const protocol::AuthChallenge& challenge, std::span<const std::uint8_t> hello_device_id,
    const SessionId& session_id, const Nonce& peer_hello_nonce, const Nonce& own_nonce,
    std::span<const std::uint8_t> peer_certificate_der) {
  // The length checks come first because the key is later copied into a 32-byte array without a
  // bound.
  if (challenge.device_public_key.size() != 32) return fail(invalid_proof("public key length is invalid"));
  if (challenge.signature.size() != 64) return fail(invalid_proof("signature length is invalid"));
  if (challenge.tls_certificate_digest.size() != 32) {
    return fail(invalid_proof("certificate digest length is invalid"));
  }
  // The nonces are named from the signer's side: its local nonce is the one
  // it sent us in its Hello, its peer nonce is ours.
  if (!equals(challenge.local_nonce, peer_hello_nonce) || !equals(challenge.peer_nonce, own_nonce)) {
    return fail(invalid_proof("nonce does not match this session"));
  }
  // The digest is computed from the certificate the caller passes in, so a proof signed for
  // another certificate fails even when its signature is good.
  const auto certificate_digest = tarnuvo::blake3(peer_certificate_der);
  if (!equals(certificate_digest, challenge.tls_certificate_digest)) {
    return fail(invalid_proof("TLS certificate does not match the signed proof"));
  }
  Bytes32 public_key{};
  std::copy(challenge.device_public_key.begin(), challenge.device_public_key.end(), public_key.begin());
  const auto device_id = device_id_from_public_key(public_key);
  // The id announced in the Hello must be the hash of the key in the proof; an id of the wrong
  // length fails here too.
  if (!equals(hello_device_id, device_id)) return fail(IdentityError::of(IdentityErrorKind::key_changed));

  // This rebuilds the signer's transcript, so the peer's nonce stands in the local place and ours
  // in the peer place.
  const auto transcript = auth_transcript(session_id, peer_hello_nonce, own_nonce, certificate_digest);
  if (!verify_ed25519(public_key, transcript, challenge.signature)) {
    return fail(invalid_proof("Ed25519 signature verification failed"));
  }
  return VerifiedPeer{identity_code(device_id), device_id, public_key};
}

std::optional<protocol::ErrorDetail> auth_rejection_detail(PeerDecision decision) {
  protocol::ErrorDetail detail;
  switch (decision) {
    case PeerDecision::accept:
      return std::nullopt;
    case PeerDecision::reject:
      detail.code = protocol::ErrorCode::confirmation_rejected;
      detail.message_key = "identity.confirmation_rejected";
      return detail;
    case PeerDecision::block:
      detail.code = protocol::ErrorCode::blocked;
      detail.message_key = "identity.device_blocked";
      return detail;
  }
  return std::nullopt;
}

std::string identity_code(const Bytes32& device_id) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(24);
  // Ten bytes give 20 digits, and a dash before bytes 2, 4, 6 and 8 brings the code to the 24
  // characters reserved. Bytes 3f a2 07 start it as "3FA2-07".
  for (std::size_t i = 0; i < 10; ++i) {
    if (i > 0 && i % 2 == 0) out += '-';
    out += kDigits[device_id[i] >> 4];
    out += kDigits[device_id[i] & 0x0f];
  }
  return out;
}

}  // namespace tarnuvo::identity
