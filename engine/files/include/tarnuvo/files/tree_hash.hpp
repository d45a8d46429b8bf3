#pragma once
// BLAKE3 of a file from pieces hashed apart. A piece of 4 MiB that starts at
// a multiple of 4 MiB is a whole subtree of the BLAKE3 tree: its chaining
// value depends on its bytes and its index only, so pieces can be hashed on
// several threads, or beside other work, and joined into exactly the digest
// one pass over the file gives.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {

inline constexpr std::uint64_t kTreePieceBytes = 4 * 1024 * 1024;

using ChainingValue = std::array<std::uint8_t, 32>;

// The chaining value of the piece at `index` (counted from 0): `piece` holds
// its bytes, 4 MiB or, for the file's last piece, 1 byte to 4 MiB.
ChainingValue piece_chaining_value(std::span<const std::uint8_t> piece, std::uint64_t index);

// The digest of a file of more than one piece from the chaining values of
// all its pieces, in order. (A file of one piece is hashed as it is.)
Digest join_pieces(std::span<const ChainingValue> pieces);

// The digest of the first `size` bytes of `file`, read with `pread` from its
// start through `fs`, its pieces read and hashed by `threads` threads at once
// (1: the calling thread alone). A file that ends sooner is source_changed.
Result<Digest, FileError> hash_file_on_threads(FileSystem& fs, int file, std::uint64_t size, std::size_t threads);

}  // namespace tarnuvo::files
