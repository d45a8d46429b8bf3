/*
 * Turns a JSON object into an encrypted and authenticated envelope. sealedEnvelope() wraps the
 * text from encryptJsonPayload(), which serialises the object, has seal() encrypt it with
 * AES-256-CBC and add an HMAC-SHA256 tag, and encodes the bytes as Base64. The two keys of
 * SealingKeys serve separate steps, one for the cipher and one for the tag.
 */
#include "tarnuvo/ui/updates/sealed_payload.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QByteArray>
#include <cstdlib>

#include "tarnuvo/common/random.hpp"

namespace tarnuvo::ui {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The cipher and digests cannot fail on valid lengths; a failure here is a
// broken crypto library, which nothing could recover from.
[[noreturn]] void cryptoBroken() { std::abort(); }

}  // namespace

// SHA-256 turns a phrase of any length into the 32 bytes that AES-256 takes as its key, so the
// same phrases give the same keys.
SealingKeys SealingKeys::derive(std::string_view encryptionPhrase, std::string_view integrityPhrase) {
  return SealingKeys{sealing::sha256(bytesOf(encryptionPhrase)), sealing::sha256(bytesOf(integrityPhrase))};
}

namespace sealing {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    cryptoBroken();
  }
  return out;
}

std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length) ||
      length != 32) {
    cryptoBroken();
  }
  return out;
}

std::vector<std::uint8_t> aes256CbcEncrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                                           std::span<const std::uint8_t> plaintext) {
  // Room for the largest padding; the real size is known only after the final step.
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (!context) cryptoBroken();
  int written = 0;
  int last = 0;
  // EVP pads with PKCS#7 by default: 1 to 16 bytes, a whole block for an
  // exact multiple of 16.
  bool ok = EVP_EncryptInit_ex2(context, EVP_aes_256_cbc(), key.data(), iv.data(), nullptr) == 1 &&
            EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(context, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) cryptoBroken();
  // 20 bytes of plaintext reserve 36, and the two calls write 16 + 16 = 32, so the rest is cut
  // off.
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The layout is 16 bytes of IV, the ciphertext, then a 32-byte tag; 20 bytes of plaintext give 16
// + 32 + 32 = 80.
std::vector<std::uint8_t> seal(const SealingKeys& keys, const std::array<std::uint8_t, 16>& iv,
                               std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> sealed(iv.begin(), iv.end());
  auto ciphertext = aes256CbcEncrypt(keys.encryption, iv, plaintext);
  sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
  // Taken before the tag is appended, so it covers the IV and the ciphertext; a reader must check
  // the same range.
  auto tag = hmacSha256(keys.integrity, sealed);
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  return sealed;
}

}  // namespace sealing

std::string encryptJsonPayload(const json::Value& object, const SealingKeys& keys) {
  const std::string text = json::write(object);
  // A new random IV each time, so the same object sealed twice gives different text.
  const auto sealed = sealing::seal(keys, secure_random_array<16>(), bytesOf(text));
  const QByteArray raw(reinterpret_cast<const char*>(sealed.data()), static_cast<qsizetype>(sealed.size()));
  return raw.toBase64().toStdString();
}

std::string sealedEnvelope(const json::Value& object, const SealingKeys& keys) {
  return json::write(json::Value::makeObject({
      {"Ver", json::Value::makeInteger(1)},
      {"Data", json::Value::makeString(encryptJsonPayload(object, keys))},
  }));
}

}  // namespace tarnuvo::ui
