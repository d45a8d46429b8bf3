/*
 * Hashes a manifest into a 32-byte digest, one entry at a time. The constructor feeds a context
 * string first, add feeds one entry, and finish reads the result; the order of the entries
 * therefore changes the digest. compute_manifest_digest runs that sequence and stops at the first
 * entry refused.
 */
#include "tarnuvo/protocol/manifest_digest.hpp"

namespace tarnuvo::protocol {

std::string_view manifest_digest_fault_code(ManifestDigestFault fault) {
  switch (fault) {
    case ManifestDigestFault::invalid_file_id: return "manifest.invalid_file_id";
    case ManifestDigestFault::invalid_content_hash: return "protocol.invalid_digest";
  }
  return "protocol.invalid_digest";
}

ManifestDigest::ManifestDigest() { hasher_.update(kManifestDigestContext); }

// Both lengths are tested before the first update, so a refused entry leaves the running hash
// untouched.
Result<void, ManifestDigestFault> ManifestDigest::add(const FileEntry& entry) {
  if (entry.file_id.size() != 16) return tarnuvo::fail(ManifestDigestFault::invalid_file_id);
  if (entry.content_hash && entry.content_hash->size() != 32) return tarnuvo::fail(ManifestDigestFault::invalid_content_hash);
  hasher_.update(std::span<const std::uint8_t>(entry.file_id));
  hasher_.update(std::string_view(entry.relative_path));
  // Ends the variable-length path, so its last bytes cannot run into the size that follows.
  const std::uint8_t zero = 0;
  hasher_.update(std::span<const std::uint8_t>(&zero, 1));
  std::array<std::uint8_t, 8> size{};
  // Most significant byte first, whatever the host's byte order: size 258 becomes 0,0,0,0,0,0,1,2.
  for (int i = 0; i < 8; ++i) size[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(entry.size >> (56 - 8 * i));
  hasher_.update(std::span<const std::uint8_t>(size));
  if (entry.content_hash) hasher_.update(std::span<const std::uint8_t>(*entry.content_hash));
  return {};
}

std::array<std::uint8_t, 32> ManifestDigest::finish() const { return hasher_.finalize(); }

Result<std::array<std::uint8_t, 32>, ManifestDigestFault> compute_manifest_digest(std::span<const FileEntry> entries) {
  ManifestDigest digest;
  for (const auto& entry : entries) {
    if (auto added = digest.add(entry); !added) return tarnuvo::fail(added.error());
  }
  return digest.finish();
}

}  // namespace tarnuvo::protocol
