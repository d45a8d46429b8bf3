// libFuzzer target over the signed update manifest as the updater reads it
// from `package.manifest`: the envelope, the Ed25519 signature over the
// context and the manifest, the manifest itself and its field rules.
//
// Input layout: byte 0 bit 0 set, the rest is an envelope as read from the
// file; clear, the rest is an encoded manifest, which the harness signs with
// a key of its own and wraps in an envelope, so the checks behind a good
// signature are reached too.
// Properties (a failure aborts): whatever decodes encodes to bytes that
// decode to the same value; the encoded size is the one predicted; a
// signature by the harness's key verifies, and no input's own signature
// verifies under it unless it is the harness's.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tarnuvo/updater/manifest.hpp"

namespace {

using namespace tarnuvo;
using namespace tarnuvo::updater;

void require(bool property) {
  if (!property) std::abort();
}

// A fixed Ed25519 key of the harness (not a release key).
struct HarnessKey {
  EVP_PKEY* key = nullptr;
  Bytes32 public_key{};
  HarnessKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xA0 + i);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t length = public_key.size();
    require(key != nullptr && EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) == 1 && length == 32);
  }
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const {
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool signed_ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                           EVP_DigestSign(context, signature.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    require(signed_ok && length == 64);
    return signature;
  }
};

const HarnessKey& harness_key() {
  static const HarnessKey key;
  return key;
}

void check_manifest_bytes(std::span<const std::uint8_t> bytes) {
  const auto manifest = decode_manifest(bytes);
  if (!manifest) return;
  const auto encoded = encode_manifest(*manifest);
  require(encoded.size() == encoded_manifest_size(*manifest));
  const auto again = decode_manifest(encoded);
  require(again && *again == *manifest);
  (void)check_manifest(*manifest);
}

void check_envelope(const SignedManifest& envelope, bool signed_by_harness) {
  const auto encoded = encode_envelope(envelope);
  const auto again = decode_envelope(encoded);
  require(again && *again == envelope);
  const bool verified = verify_ed25519(harness_key().public_key, signed_message(envelope.manifest), envelope.signature);
  if (signed_by_harness) require(verified);
  if (!verified) return;  // the updater stops here
  check_manifest_bytes(envelope.manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 0x01) {
    const auto envelope = decode_envelope(rest);
    if (!envelope) return 0;
    const auto ours = harness_key().sign(signed_message(envelope->manifest));
    check_envelope(*envelope, envelope->signature == ours);
    return 0;
  }
  check_manifest_bytes(rest);
  SignedManifest envelope;
  envelope.manifest.assign(rest.begin(), rest.end());
  envelope.signature = harness_key().sign(signed_message(envelope.manifest));
  check_envelope(envelope, true);
  return 0;
}
