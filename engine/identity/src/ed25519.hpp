#pragma once
// Ed25519 over OpenSSL's raw-key interface. Internal to the identity library;
// the PKCS#8 codec of the identity file is common's.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/evp.h>

namespace tarnuvo::identity::detail {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A private key made from its 32-byte seed; null when OpenSSL refuses.
PkeyPtr private_key_from_seed(std::span<const std::uint8_t, 32> seed);
std::optional<std::array<std::uint8_t, 32>> public_key_of(EVP_PKEY* key);
// Signs with a private key; false only when OpenSSL fails.
bool sign(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<std::uint8_t, 64> out);

}  // namespace tarnuvo::identity::detail
