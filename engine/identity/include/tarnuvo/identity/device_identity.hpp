#pragma once
// The device's long-lived Ed25519 identity and its identity file.
//
// The device id is the BLAKE3 hash of the 32-byte public key. The identity
// file is the header line "TRANSFER-IDENTITY-V1\n" followed by the private key
// as a PKCS#8 DER document (at most 512 bytes in all). The file holds the key
// in the clear, so it is written with mode 0600 into a folder created 0700,
// and reading refuses a file that other users can read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/errors.hpp"

namespace tarnuvo::identity {

using Bytes32 = tarnuvo::Bytes32;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kIdentityFileName = "device.identity";
inline constexpr std::string_view kIdentityHeader = "TRANSFER-IDENTITY-V1\n";
inline constexpr std::size_t kIdentityFileLimit = 512;

// The identity: immutable once built; copies share one key (reference
// counted). The private key is wiped from memory when the last copy goes.
class DeviceIdentity {
 public:
  const Bytes32& public_key() const;
  const Bytes32& device_id() const;
  // The private key document exactly as read from or written to the file.
  std::span<const std::uint8_t> pkcs8() const;

 private:
  struct State;
  explicit DeviceIdentity(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;

  friend Result<DeviceIdentity, IdentityError> parse_identity_key(std::vector<std::uint8_t> pkcs8);
  friend Signature sign_with_identity(const DeviceIdentity& identity,
                                      std::span<const std::uint8_t> message);
};

// Reads the identity file; a missing file (or folder) creates a new identity,
// writes it and returns what is read back. Every other failure is returned
// and the file is left as it is. A file that is not a regular file (a FIFO,
// a device) is refused without waiting on it, and so is one that other users
// can read or write. The new file is written through `fs`.
Result<DeviceIdentity, IdentityError> load_or_create_identity(std::filesystem::path path,
                                                              const FolderFlushNotice& notice = {},
                                                              FileSystem& fs = file_system());

Result<DeviceIdentity, IdentityError> read_identity_file(const std::filesystem::path& path);

// Atomic replacement: the target holds either the old file or the new one.
Result<void, IdentityError> write_identity_file(const DeviceIdentity& identity,
                                                const std::filesystem::path& path,
                                                const FolderFlushNotice& notice = {},
                                                FileSystem& fs = file_system());

// A fresh key from the system's secure random source, as the 83-byte
// version 2 PKCS#8 document.
Result<DeviceIdentity, IdentityError> generate_identity_key();

// Decodes an Ed25519 PKCS#8 document (version 1, seed only, or version 2 with
// the matching public key); the whole input must be that one structure.
Result<DeviceIdentity, IdentityError> parse_identity_key(std::vector<std::uint8_t> pkcs8);

// Deterministic Ed25519 signature (RFC 8032).
Signature sign_with_identity(const DeviceIdentity& identity, std::span<const std::uint8_t> message);
inline Signature sign_with_identity(const DeviceIdentity& identity, std::string_view message) {
  return sign_with_identity(
      identity, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Ed25519 verification with a raw 32-byte public key; false for a key that
// is not a valid point or a signature that does not verify.
bool verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

Bytes32 device_id_from_public_key(std::span<const std::uint8_t, 32> public_key);
std::string device_id_hex(const Bytes32& bytes);
std::string encode_hex(std::span<const std::uint8_t> bytes);
// Exactly 64 lower-case hex digits; failures are kind invalid_trust_store.
Result<Bytes32, IdentityError> decode_hex_32(std::string_view text);

}  // namespace tarnuvo::identity
