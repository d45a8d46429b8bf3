/*
 * Wraps OpenSSL's raw-key calls for making a private key from a seed, deriving its public key and
 * signing. OpenSSL failures come back as null, nothing or false, with no detail kept.
 */
#include "ed25519.hpp"

namespace tarnuvo::identity::detail {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

PkeyPtr private_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::optional<std::array<std::uint8_t, 32>> public_key_of(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  // OpenSSL reads `length` as the room available and overwrites it with the size written, so it is
  // checked again after the call.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
    return std::nullopt;
  }
  return out;
}

bool sign(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<std::uint8_t, 64> out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // The null digest is required: Ed25519 hashes internally and signs the message in a single call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  std::size_t length = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) {
    return false;
  }
  return length == out.size();
}

}  // namespace tarnuvo::identity::detail
