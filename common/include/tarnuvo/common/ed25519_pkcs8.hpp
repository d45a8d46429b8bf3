#pragma once
// The strict DER codec of Ed25519 private keys in PKCS#8. Version 1 holds the
// 32-byte seed only; version 2 (RFC 5958) also the public key in field [1].
// Used by the identity file and by the updater's release-signing key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnuvo {

struct Ed25519Pkcs8 {
  std::array<std::uint8_t, 32> seed{};
  // Present exactly when the document is version 2.
  std::optional<std::array<std::uint8_t, 32>> public_key;

  Ed25519Pkcs8() = default;
  Ed25519Pkcs8(const Ed25519Pkcs8&) = default;
  Ed25519Pkcs8& operator=(const Ed25519Pkcs8&) = default;
  // The seed is wiped when the value goes away.
  ~Ed25519Pkcs8();
};

// Strict DER: definite minimal lengths, the Ed25519 algorithm without
// parameters, no attributes, no trailing bytes. Nothing for anything else.
std::optional<Ed25519Pkcs8> decode_ed25519_pkcs8(std::span<const std::uint8_t> der);

inline constexpr std::size_t kEd25519Pkcs8V2Size = 83;
inline constexpr std::size_t kEd25519Pkcs8V1Size = 48;

std::vector<std::uint8_t> encode_ed25519_pkcs8_v2(std::span<const std::uint8_t, 32> seed,
                                                  std::span<const std::uint8_t, 32> public_key);
std::vector<std::uint8_t> encode_ed25519_pkcs8_v1(std::span<const std::uint8_t, 32> seed);

// Overwrites key material so that the compiler cannot drop the write.
void wipe_secret(std::span<std::uint8_t> bytes);

}  // namespace tarnuvo
