#pragma once
// The sealed payload of the update service: the request object as compact
// JSON (members in the order they were added), AES-256-CBC with PKCS#7
// padding under a fresh random IV, then HMAC-SHA256 over IV and ciphertext;
// the base64 text (with padding) of IV, ciphertext and tag. The envelope
// around it is the JSON object {"Ver":1,"Data":<sealed payload>}.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/ui/core/ordered_json.hpp"

namespace tarnuvo::ui {

struct SealingKeys {
  std::array<std::uint8_t, 32> encryption{};  // SHA-256 of the encryption phrase
  std::array<std::uint8_t, 32> integrity{};   // SHA-256 of the integrity phrase

  static SealingKeys derive(std::string_view encryptionPhrase, std::string_view integrityPhrase);
};

// The sealed payload text of a JSON object.
std::string encryptJsonPayload(const json::Value& object, const SealingKeys& keys);
// The envelope bytes of a request object.
std::string sealedEnvelope(const json::Value& object, const SealingKeys& keys);

namespace sealing {

// IV, AES-256-CBC of `plaintext` (PKCS#7 padded) and the HMAC-SHA256 tag over
// both, before base64.
std::vector<std::uint8_t> seal(const SealingKeys& keys, const std::array<std::uint8_t, 16>& iv,
                               std::span<const std::uint8_t> plaintext);
// AES-256-CBC with PKCS#7 padding.
std::vector<std::uint8_t> aes256CbcEncrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                                           std::span<const std::uint8_t> plaintext);
std::array<std::uint8_t, 32> hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

}  // namespace sealing
}  // namespace tarnuvo::ui
