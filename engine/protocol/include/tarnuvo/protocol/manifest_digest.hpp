#pragma once
// The manifest digest: the one 32-byte value by which an offer, its manifest
// and a resumed transfer name the same list of entries. Both ends compute it,
// the sender for its offer and the receiver to check what it was sent.
//
// BLAKE3 (plain hashing) over "tarnuvo-manifest-v1" and a zero byte, then for
// each entry in manifest order: its 16-byte file id, its relative path as
// UTF-8 without a length, a zero byte, its size as 8 bytes big-endian and,
// when present, its 32-byte content hash. Times, type and mode do not enter.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::protocol {

inline constexpr std::string_view kManifestDigestContext{"tarnuvo-manifest-v1\0", 20};

// Why an entry cannot be hashed.
enum class ManifestDigestFault : std::uint8_t {
  invalid_file_id,       // "manifest.invalid_file_id": file id not 16 bytes
  invalid_content_hash,  // "protocol.invalid_digest": content hash not 32 bytes
};
std::string_view manifest_digest_fault_code(ManifestDigestFault fault);

// The digest fed one entry at a time, as the entries arrive.
class ManifestDigest {
 public:
  ManifestDigest();
  // Refuses an entry that cannot be hashed; nothing is fed then.
  Result<void, ManifestDigestFault> add(const FileEntry& entry);
  std::array<std::uint8_t, 32> finish() const;

 private:
  Blake3Hasher hasher_;
};

Result<std::array<std::uint8_t, 32>, ManifestDigestFault> compute_manifest_digest(std::span<const FileEntry> entries);

}  // namespace tarnuvo::protocol
