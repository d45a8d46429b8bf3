#pragma once
// The size and BLAKE3 digest of an update package, read in 1 MiB pieces and
// refused once it grows past 1 GiB.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/updater/error.hpp"
#include "tarnuvo/updater/options.hpp"

namespace tarnuvo::updater {

inline constexpr std::uint64_t kPackageLimit = 1'073'741'824;
inline constexpr std::size_t kDigestBuffer = 1'048'576;

struct PackageDigest {
  std::uint64_t size = 0;
  Bytes32 blake3{};
  bool operator==(const PackageDigest&) const = default;
};

// Digests from the descriptor's current position to its end; the descriptor
// stays open.
UpdateResult<PackageDigest> digest_descriptor(int fd);
// Digests an open file and closes it in every case.
UpdateResult<PackageDigest> digest_file(UniqueFd file);

// Opens a package for reading.
UpdateResult<UniqueFd> open_package(const std::filesystem::path& path);

std::string hex_encode(std::span<const std::uint8_t> bytes);

// The `digest` subcommand; on success `line` is its result line.
UpdateResult<void> run_digest(OptionMap& options, std::string& line);

}  // namespace tarnuvo::updater
