#pragma once
// The signed update manifest: the description of one release package, its
// field rules, its Protocol Buffers encoding, the Ed25519 signature behind a
// fixed context, and the `sign` subcommand that writes it.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/updater/error.hpp"
#include "tarnuvo/updater/options.hpp"

namespace tarnuvo::updater {

struct UpdateManifest {
  std::uint32_t format = 0;                         // 1
  std::string app;                                  // 2
  std::string environment;                          // 3
  std::string key_id;                               // 4
  std::string target;                               // 5
  std::string channel;                              // 6
  std::uint64_t sequence = 0;                       // 7
  std::uint64_t build = 0;                          // 8
  std::string version;                              // 9
  std::uint64_t minimum_build = 0;                  // 10
  std::uint64_t published_at = 0;                   // 11
  std::uint64_t expires_at = 0;                     // 12
  std::string url;                                  // 13
  std::uint64_t package_size = 0;                   // 14
  std::vector<std::uint8_t> package_blake3;         // 15
  std::uint32_t rollout = 0;                        // 16
  bool withdrawn = false;                           // 17
  std::vector<std::vector<std::uint8_t>> extra_items;  // 18
  std::vector<std::uint8_t> extra_digest;           // 19
  bool operator==(const UpdateManifest&) const = default;
};

struct SignedManifest {
  std::vector<std::uint8_t> manifest;   // 1: exactly the signed bytes after the context
  std::vector<std::uint8_t> signature;  // 2: 64 bytes
  bool operator==(const SignedManifest&) const = default;
};

// "Tarnuvo desktop update v1" and a zero byte: the signed message is this
// context followed by the encoded manifest.
inline constexpr std::string_view kSigningContext{"Tarnuvo desktop update v1\0", 26};
inline constexpr std::size_t kManifestLimit = 262'016;
inline constexpr std::size_t kKeyFileLimit = 16'384;
inline constexpr std::string_view kAppName = "tarnuvo";

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::size_t encoded_manifest_size(const UpdateManifest& manifest);
std::vector<std::uint8_t> encode_manifest(const UpdateManifest& manifest);
std::vector<std::uint8_t> encode_envelope(const SignedManifest& envelope);
// Strict decoders: known fields with their wire types, each single field at
// most once, UTF-8 texts, no trailing bytes.
std::optional<UpdateManifest> decode_manifest(std::span<const std::uint8_t> bytes);
std::optional<SignedManifest> decode_envelope(std::span<const std::uint8_t> bytes);

bool is_valid_token(std::string_view text);
bool validate_url(std::string_view text);
// Exactly 64 hexadecimal digits of either case.
std::optional<Bytes32> decode_digest_hex(std::string_view text);

// The field rules and the size limit of a manifest, as signing checks them.
UpdateResult<void> check_manifest(const UpdateManifest& manifest);

// The context followed by the encoded manifest.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> encoded_manifest);

// An Ed25519 key pair loaded from a version 2 PKCS#8 document.
class SigningKey {
 public:
  static UpdateResult<SigningKey> from_pkcs8(std::span<const std::uint8_t> der);
  const Bytes32& public_key() const { return public_key_; }
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

 private:
  struct Key;
  std::shared_ptr<Key> key_;
  Bytes32 public_key_{};
};

bool verify_ed25519(const Bytes32& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// Checks, encodes and signs; the result is the encoded envelope.
UpdateResult<std::vector<std::uint8_t>> sign_manifest(const UpdateManifest& manifest, const SigningKey& key);

// The `sign` subcommand; writes the envelope to `--output` only when every
// check and the signature succeeded.
UpdateResult<void> run_sign(OptionMap& options);

}  // namespace tarnuvo::updater
