#pragma once
// Ed25519 over OpenSSL's raw-key interface, and the strict PKCS#8 codec of the
// identity file. Internal to the identity library.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// The two Ed25519 PKCS#8 forms: version 1 holds the seed only, version 2
// also the public key (RFC 5958 field [1]).
struct Pkcs8Parts {
  std::array<std::uint8_t, 32> seed{};
  std::optional<std::array<std::uint8_t, 32>> public_key;
};

// Strict DER: definite minimal lengths, no attributes, no trailing bytes.
// The caller wipes the seed.
std::optional<Pkcs8Parts> decode_pkcs8(std::span<const std::uint8_t> der);

inline constexpr std::size_t kPkcs8V2Size = 83;
std::vector<std::uint8_t> encode_pkcs8_v2(std::span<const std::uint8_t, 32> seed,
                                          std::span<const std::uint8_t, 32> public_key);
std::vector<std::uint8_t> encode_pkcs8_v1(std::span<const std::uint8_t, 32> seed);

}  // namespace tarnuvo::identity::detail
