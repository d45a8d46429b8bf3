/*
 * Signs an authentication proof with a fresh device key and checks when a verifier accepts it and
 * which refusal it gives otherwise. The fixture holds one key, one set of session values and two
 * certificates: challenge() signs over them as the signer, and verify() checks the result with the
 * same values as the verifier. The proof is also sent through a control frame and exchanged with
 * an independent Python peer, so both signing and verifying are checked against other code. The
 * last two tests work without a key and fix the transcript bytes, the identity code and the
 * rejection details.
 */
#include "tarnuvo/identity/auth_proof.hpp"

#include <gtest/gtest.h>

#include "python_peer.hpp"
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/protocol/validation.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::identity {
namespace {

using testing::python_peer;
using testing::unhex;

std::vector<std::uint8_t> fixture(const char* name) {
  auto text = tarnuvo::testing::read_file((std::string(TARNUVO_TEST_DATA_DIR) + "/") + name);
  return {text.begin(), text.end()};
}

// The certificate digest as b3sum computes it.
std::string b3sum_hex(const char* name) {
  auto result = tarnuvo::testing::run_command("b3sum --no-names " +
                                              tarnuvo::testing::shell_quote((std::string(TARNUVO_TEST_DATA_DIR) + "/") + name));
  EXPECT_EQ(result.exit_code, 0);
  return result.output.substr(0, 64);
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

// Each value repeats a byte of its own, so a swapped or mixed-up argument changes the outcome.
// With equal nonces the swap tests below could not fail.
struct Session {
  SessionId session_id = filled<16>(0x11);
  Nonce signer_nonce = filled<32>(0x22);    // the signer's own Hello nonce
  Nonce verifier_nonce = filled<32>(0x33);  // the verifier's own Hello nonce
};

class AuthProofTest : public ::testing::Test {
 protected:
  // Runs before each test, so no key is shared between tests. A failed ASSERT here keeps the test
  // body from running, so the tests can dereference identity_ without a check.
  void SetUp() override {
    auto identity = generate_identity_key();
    ASSERT_TRUE(identity.has_value());
    identity_ = std::make_unique<DeviceIdentity>(*identity);
    cert_ = fixture("cert_one.der");
    other_cert_ = fixture("cert_two.der");
  }

  // The signer's side: its own nonce goes first, then the nonce of the other side, and the digest
  // is taken from cert_.
  protocol::AuthChallenge challenge() const {
    return build_auth_challenge(*identity_, session_.session_id, session_.signer_nonce, session_.verifier_nonce,
                                tarnuvo::blake3(cert_));
  }

  // The verifier's side. It passes the nonce from the peer's Hello before its own, so the proof's
  // local_nonce must equal the first and its peer_nonce the second.
  Result<VerifiedPeer, IdentityError> verify(const protocol::AuthChallenge& c) const {
    return verify_auth_challenge(c, identity_->device_id(), session_.session_id, session_.signer_nonce,
                                 session_.verifier_nonce, cert_);
  }

  std::unique_ptr<DeviceIdentity> identity_;
  Session session_;
  std::vector<std::uint8_t> cert_, other_cert_;
};

TEST_F(AuthProofTest, OwnProofVerifiesWithTheSwappedNonces) {
  auto c = challenge();
  EXPECT_EQ(c.local_nonce, std::vector<std::uint8_t>(32, 0x22));
  EXPECT_EQ(c.peer_nonce, std::vector<std::uint8_t>(32, 0x33));
  auto peer = verify(c);
  ASSERT_TRUE(peer.has_value()) << peer.error().reason;
  EXPECT_EQ(peer->device_id, identity_->device_id());
  EXPECT_EQ(peer->public_key, identity_->public_key());
  EXPECT_EQ(peer->identity_code, identity_code(identity_->device_id()));
}

TEST_F(AuthProofTest, ProofCrossesTheWireAsAControlFrame) {
  protocol::Envelope envelope;
  envelope.protocol_version = protocol::kProtocolVersion;
  envelope.message_id = std::vector<std::uint8_t>(16, 0x01);
  envelope.session_id = std::vector<std::uint8_t>(session_.session_id.begin(), session_.session_id.end());
  envelope.payload = challenge();
  // Taken from the payload after it is set, so that type and payload agree when the envelope is
  // validated.
  envelope.message_type = protocol::payload_type(envelope.payload);
  ASSERT_TRUE(protocol::validate_envelope(envelope).has_value());
  auto frame = protocol::encode_control_frame(envelope);
  ASSERT_TRUE(frame.has_value());
  auto decoded = protocol::decode_control_frame(*frame);
  ASSERT_TRUE(decoded.has_value());
  // Points into decoded, which has to outlive it, and is null when the frame held another payload
  // type.
  const auto* received = std::get_if<protocol::AuthChallenge>(&decoded->payload);
  ASSERT_NE(received, nullptr);
  EXPECT_TRUE(verify(*received).has_value());
}

TEST_F(AuthProofTest, IndependentPeerVerifiesOurProof) {
  SKIP_WITHOUT_PYTHON_PEER();
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  auto c = challenge();
  // The digest handed to the peer comes from b3sum, so first make sure that our own BLAKE3 gives
  // the same value.
  EXPECT_EQ(encode_hex(c.tls_certificate_digest), b3sum_hex("cert_one.der"));
  EXPECT_EQ(python_peer({"auth-verify", encode_hex(c.device_public_key), encode_hex(session_.session_id),
                         encode_hex(c.local_nonce), encode_hex(c.peer_nonce), b3sum_hex("cert_one.der"),
                         encode_hex(c.signature)}),
            "ok");
  // The same peer refuses it for another session.
  EXPECT_EQ(python_peer({"auth-verify", encode_hex(c.device_public_key), std::string(32, '0'),
                         encode_hex(c.local_nonce), encode_hex(c.peer_nonce), b3sum_hex("cert_one.der"),
                         encode_hex(c.signature)}),
            "bad");
}

TEST_F(AuthProofTest, WeVerifyTheIndependentPeersProof) {
  SKIP_WITHOUT_PYTHON_PEER();
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  const auto key = testing::python_keygen();
  const auto digest = b3sum_hex("cert_two.der");
  const auto signature = python_peer({"auth-sign", key.seed_hex, encode_hex(session_.session_id),
                                      encode_hex(session_.signer_nonce), encode_hex(session_.verifier_nonce), digest});
  // Filled in field order: public key, certificate digest, local nonce, peer nonce, signature. The
  // Python peer is the signer here, so signer_nonce is the local one.
  protocol::AuthChallenge c{unhex(key.public_key_hex), unhex(digest),
                        {session_.signer_nonce.begin(), session_.signer_nonce.end()},
                        {session_.verifier_nonce.begin(), session_.verifier_nonce.end()}, unhex(signature)};
  Bytes32 public_key{};
  std::ranges::copy(unhex(key.public_key_hex), public_key.begin());
  // The id is derived from the peer's key, because the verifier refuses a Hello id that does not
  // belong to the key in the proof.
  const auto hello_id = device_id_from_public_key(public_key);

  auto peer = verify_auth_challenge(c, hello_id, session_.session_id, session_.signer_nonce, session_.verifier_nonce,
                                    other_cert_);
  ASSERT_TRUE(peer.has_value()) << peer.error().reason;
  EXPECT_EQ(peer->device_id, hello_id);
  EXPECT_EQ(encode_hex(peer->public_key), key.public_key_hex);

  // Changes one bit in the last of the 64 signature bytes. Lengths, nonces and digest still match,
  // so the refusal has to come from the signature check.
  c.signature[63] ^= 0x01;
  auto flipped = verify_auth_challenge(c, hello_id, session_.session_id, session_.signer_nonce,
                                       session_.verifier_nonce, other_cert_);
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(flipped.error().reason, "Ed25519 signature verification failed");
}

// Starts each case from one valid proof and changes either the proof or what the verifier holds.
// Cases with several faults fix the order: the 31-byte key comes with a 63-byte signature and
// wrong nonces, yet the key length is reported; the 63-byte signature comes with wrong nonces, yet
// its length is reported.
TEST_F(AuthProofTest, RefusalsInCheckOrder) {
  const auto good = challenge();
  const Bytes32 other_id = device_id_from_public_key(filled<32>(0x44));
  const std::vector<std::uint8_t> hello_id(identity_->device_id().begin(), identity_->device_id().end());

  struct Case {
    const char* name;
    std::function<void(protocol::AuthChallenge&)> change_proof;
    // What the verifier holds in this session.
    std::vector<std::uint8_t> hello_device_id;
    SessionId session_id;
    Nonce peer_hello_nonce;
    Nonce own_nonce;
    std::vector<std::uint8_t> certificate;
    const char* code;
    const char* reason;
  };
  auto no_change = [](protocol::AuthChallenge&) {};
  const Session s = session_;
  const Case cases[] = {
      {"replayed on a new connection", no_change, hello_id, s.session_id, filled<32>(0x55), filled<32>(0x66), cert_,
       "identity.invalid_proof", "nonce does not match this session"},
      {"replayed with only our nonce new", no_change, hello_id, s.session_id, s.signer_nonce, filled<32>(0x66), cert_,
       "identity.invalid_proof", "nonce does not match this session"},
      {"nonces not swapped", no_change, hello_id, s.session_id, s.verifier_nonce, s.signer_nonce, cert_,
       "identity.invalid_proof", "nonce does not match this session"},
      {"proof over another certificate", no_change, hello_id, s.session_id, s.signer_nonce, s.verifier_nonce,
       other_cert_, "identity.invalid_proof", "TLS certificate does not match the signed proof"},
      {"flipped signature bit", [](protocol::AuthChallenge& c) { c.signature[5] ^= 0x80; }, hello_id, s.session_id,
       s.signer_nonce, s.verifier_nonce, cert_, "identity.invalid_proof", "Ed25519 signature verification failed"},
      {"other session id", no_change, hello_id, filled<16>(0x12), s.signer_nonce, s.verifier_nonce, cert_,
       "identity.invalid_proof", "Ed25519 signature verification failed"},
      {"31-byte public key", [](protocol::AuthChallenge& c) { c.device_public_key.pop_back(); c.signature.pop_back(); },
       hello_id, s.session_id, filled<32>(0), filled<32>(0), cert_, "identity.invalid_proof",
       "public key length is invalid"},
      {"63-byte signature and wrong nonces", [](protocol::AuthChallenge& c) { c.signature.pop_back(); }, hello_id,
       s.session_id, filled<32>(0), filled<32>(0), cert_, "identity.invalid_proof", "signature length is invalid"},
      {"31-byte digest", [](protocol::AuthChallenge& c) { c.tls_certificate_digest.pop_back(); }, hello_id, s.session_id,
       s.signer_nonce, s.verifier_nonce, cert_, "identity.invalid_proof", "certificate digest length is invalid"},
      {"31-byte nonce", [](protocol::AuthChallenge& c) { c.local_nonce.pop_back(); }, hello_id, s.session_id,
       s.signer_nonce, s.verifier_nonce, cert_, "identity.invalid_proof", "nonce does not match this session"},
      {"Hello id of 31 bytes", no_change, std::vector<std::uint8_t>(hello_id.begin(), hello_id.end() - 1),
       s.session_id, s.signer_nonce, s.verifier_nonce, cert_, "identity.key_changed", ""},
      {"Hello id of another key, valid signature", no_change,
       std::vector<std::uint8_t>(other_id.begin(), other_id.end()), s.session_id, s.signer_nonce, s.verifier_nonce,
       cert_, "identity.key_changed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one case's change out of the next.
    auto proof = good;
    c.change_proof(proof);
    auto result = verify_auth_challenge(proof, c.hello_device_id, c.session_id, c.peer_hello_nonce, c.own_nonce,
                                        c.certificate);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().reason, c.reason);
  }
}

// The layout is 16 label bytes, the 16-byte session id and three 32-byte values, 16 + 16 + 96 =
// 128 bytes. The parts therefore begin at 0, 16, 32, 64 and 96, and the last byte is at 127. The
// signature covers these bytes, so signer and verifier must lay them out alike.
TEST(AuthProof, TranscriptLayout) {
  auto transcript = auth_transcript(filled<16>(1), filled<32>(2), filled<32>(3), filled<32>(4));
  // The label is 15 characters and a zero byte. The length is given because a plain conversion
  // from the literal would stop at the zero and yield 15 bytes.
  const std::string label("tarnuvo-auth-v1\0", 16);
  EXPECT_EQ(std::string(transcript.begin(), transcript.begin() + 16), label);
  EXPECT_EQ(transcript[16], 1);
  EXPECT_EQ(transcript[31], 1);
  EXPECT_EQ(transcript[32], 2);
  EXPECT_EQ(transcript[64], 3);
  EXPECT_EQ(transcript[96], 4);
  EXPECT_EQ(transcript[127], 4);
}

TEST(AuthProof, IdentityCodeAndRejectionDetail) {
  Bytes32 id{};
  id[0] = 0x0a;
  id[1] = 0xbc;
  id[9] = 0xff;
  id[10] = 0xee;  // beyond the code
  // The first 10 bytes become 20 upper-case hex digits in groups of four: 0a bc gives 0ABC, and
  // byte 9 with its ff ends the last group as 00FF.
  EXPECT_EQ(identity_code(id), "0ABC-0000-0000-0000-00FF");

  EXPECT_EQ(auth_rejection_detail(PeerDecision::accept), std::nullopt);
  // The numbers are written out so that renumbering the error codes is noticed here.
  const struct {
    PeerDecision decision;
    std::int32_t code;
    const char* key;
  } cases[] = {{PeerDecision::reject, 12, "identity.confirmation_rejected"},
               {PeerDecision::block, 13, "identity.device_blocked"}};
  for (const auto& c : cases) {
    auto detail = auth_rejection_detail(c.decision);
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(static_cast<std::int32_t>(detail->code), c.code);
    EXPECT_EQ(detail->message_key, c.key);
    EXPECT_FALSE(detail->retryable);
    EXPECT_FALSE(detail->related_message_id || detail->file_id || detail->range_offset || detail->range_length);
  }
}

}  // namespace
}  // namespace tarnuvo::identity
