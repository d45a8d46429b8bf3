/*
 * Hashes a package with BLAKE3 and measures its size in the same pass, for the signing command and
 * for a digest command of its own. open_package gives an owned descriptor, digest_file consumes
 * it, and digest_descriptor reads until end of file or the first failure.
 */
#include "tarnuvo/updater/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tarnuvo/common/blake3.hpp"

namespace tarnuvo::updater {

// Borrows fd, reads from its current offset and leaves it open. An empty file gives size 0 and the
// hash of no bytes.
UpdateResult<PackageDigest> digest_descriptor(int fd) {
  std::vector<std::uint8_t> buffer(kDigestBuffer, 0);
  Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(UpdateError::io_errno("read_package"));
    }
    if (n == 0) return PackageDigest{total, hasher.finalize()};
    total += static_cast<std::uint64_t>(n);
    // Tested before hashing, so the chunk that crosses the limit is not hashed; exactly the limit
    // passes.
    if (total > kPackageLimit) return fail(UpdateError::of(UpdateErrorKind::limit, "package over 1 GiB"));
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
}

UpdateResult<PackageDigest> digest_file(UniqueFd file) { return digest_descriptor(file.get()); }

UpdateResult<UniqueFd> open_package(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(UpdateError::io_errno("open_package"));
  return fd;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

UpdateResult<void> run_digest(OptionMap& options, std::string& line) {
  auto package = take_text_option(options, "package");
  if (!package) return fail(package.error());
  if (auto left = require_no_options_left(options); !left) return left;
  auto fd = open_package(*package);
  if (!fd) return fail(fd.error());
  auto digest = digest_file(std::move(*fd));
  if (!digest) return fail(digest.error());
  line = std::to_string(digest->size) + " " + hex_encode(digest->blake3);
  return {};
}

}  // namespace tarnuvo::updater
