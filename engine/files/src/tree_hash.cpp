/*
 * Computes the BLAKE3 digest of a file by hashing fixed-size pieces on several threads and joining
 * their chaining values into the root. Workers take piece indexes from one atomic counter, read
 * with pread and store each result in the slot of its index, so the finishing order does not
 * matter. The join runs after the threads have ended. The split matches the BLAKE3 tree only while
 * a full piece is a power of two of 1 KiB leaves and every piece but the last is full.
 */
#include "tarnuvo/files/tree_hash.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The compression and the many-input hashing of the BLAKE3 C implementation
// (its SIMD kernels chosen at run time), which its public interface does not
// expose for subtrees.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                              std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

namespace tarnuvo::files {
namespace {

constexpr std::size_t kLeafBytes = 1024;
constexpr std::size_t kBlockBytes = 64;
// Leaves in a full piece; the leaf counters of a piece start at its index times this.
constexpr std::uint64_t kLeavesPerPiece = kTreePieceBytes / kLeafBytes;
// Flags of the BLAKE3 compression, one bit each, so a leaf of a single block carries start and end
// together as 3.
constexpr std::uint8_t kChunkStart = 1;
constexpr std::uint8_t kChunkEnd = 2;
constexpr std::uint8_t kParent = 4;
constexpr std::uint8_t kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Writes each word lowest byte first whatever the host's byte order: 0x6A09E667 becomes 67 E6 09
// 6A.
ChainingValue store_words(const std::uint32_t words[8]) {
  ChainingValue out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
  return out;
}

// A leaf shorter than 1 KiB (the file's last), not the root.
ChainingValue partial_leaf(std::span<const std::uint8_t> leaf, std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  // Rounded up to whole blocks, and at least one so that an empty leaf is still compressed: 130
  // bytes give blocks of 64, 64 and 2 bytes, the last filled up with zeros.
  const std::size_t blocks = std::max<std::size_t>(1, (leaf.size() + kBlockBytes - 1) / kBlockBytes);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[kBlockBytes] = {};
    const std::size_t at = b * kBlockBytes;
    const std::size_t length = at < leaf.size() ? std::min(kBlockBytes, leaf.size() - at) : 0;
    if (length != 0) std::memcpy(block, leaf.data() + at, length);
    std::uint8_t flags = 0;
    if (b == 0) flags |= kChunkStart;
    if (b + 1 == blocks) flags |= kChunkEnd;
    // The true length goes in, not the padded 64, so data that ends in zero bytes differs from
    // padding. Every block of a leaf has the same counter, and cv carries the state from one block
    // to the next.
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(length), counter, flags);
  }
  return store_words(cv);
}

// Joins neighbouring chaining values pairwise, an odd last one carried up,
// until `keep` remain: the shape of the BLAKE3 tree.
void reduce(std::vector<std::uint8_t>& cvs, std::size_t& count, std::size_t keep) {
  std::vector<std::uint8_t> next;
  std::vector<const std::uint8_t*> inputs;
  while (count > keep) {
    // Five values become three (two parents and the carried fifth), then two, then one.
    const std::size_t pairs = count / 2;
    inputs.resize(pairs);
    // Two neighbouring 32-byte values already lie in memory as one 64-byte parent block, so the
    // inputs point straight into cvs. The parents therefore go to a second buffer, and the two are
    // swapped afterwards.
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs.data() + 64 * i;
    next.resize((pairs + count % 2) * 32);
    blake3_hash_many(inputs.data(), pairs, 1, kIv, 0, false, kParent, 0, 0, next.data());
    if (count % 2 != 0) std::memcpy(next.data() + 32 * pairs, cvs.data() + 32 * (count - 1), 32);
    count = pairs + count % 2;
    cvs.swap(next);
  }
}

}  // namespace

// Gives the chaining value of the subtree over one piece, without the root flag. The index shifts
// the leaf counters, so equal bytes at different places in the file give different values.
ChainingValue piece_chaining_value(std::span<const std::uint8_t> piece, std::uint64_t index) {
  const std::uint64_t counter = index * kLeavesPerPiece;
  const std::size_t whole = piece.size() / kLeafBytes;
  const std::size_t rest = piece.size() % kLeafBytes;
  // A remainder adds one leaf, and an empty piece counts as one empty leaf: 2500 bytes give two
  // full leaves and one of 452 bytes, so 3.
  std::size_t count = whole + (rest != 0 || whole == 0 ? 1 : 0);
  std::vector<std::uint8_t> cvs(count * 32);
  std::vector<const std::uint8_t*> inputs(whole);
  for (std::size_t i = 0; i < whole; ++i) inputs[i] = piece.data() + i * kLeafBytes;
  blake3_hash_many(inputs.data(), whole, kLeafBytes / kBlockBytes, kIv, counter, true, 0, kChunkStart, kChunkEnd,
                   cvs.data());
  if (count > whole) {
    const auto last = partial_leaf(piece.subspan(whole * kLeafBytes), counter + whole);
    std::memcpy(cvs.data() + 32 * whole, last.data(), 32);
  }
  reduce(cvs, count, 1);
  ChainingValue out{};
  std::memcpy(out.data(), cvs.data(), 32);
  return out;
}

// The reduction stops at two values because the last join must carry the root flag, which reduce
// does not set. At least two pieces are needed: a single piece has no parent above it.
Digest join_pieces(std::span<const ChainingValue> pieces) {
  std::vector<std::uint8_t> cvs(pieces.size() * 32);
  for (std::size_t i = 0; i < pieces.size(); ++i) std::memcpy(cvs.data() + 32 * i, pieces[i].data(), 32);
  std::size_t count = pieces.size();
  reduce(cvs, count, 2);
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  std::uint8_t block[kBlockBytes] = {};
  std::memcpy(block, cvs.data(), std::min<std::size_t>(cvs.size(), kBlockBytes));
  blake3_compress_in_place(cv, block, kBlockBytes, 0, kParent | kRoot);
  return store_words(cv);
}

Result<Digest, FileError> hash_file_on_threads(FileSystem& fs, int file, std::uint64_t size, std::size_t threads) {
  // An empty file still counts as one piece, so the empty input gets hashed too.
  const std::uint64_t count = size <= kTreePieceBytes ? 1 : (size + kTreePieceBytes - 1) / kTreePieceBytes;
  std::vector<ChainingValue> cvs(static_cast<std::size_t>(count));
  std::optional<Digest> single;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::optional<std::pair<std::uint64_t, FileError>> failure;  // the lowest piece that failed
  auto work = [&] {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(size, kTreePieceBytes)));
    for (;;) {
      if (stop.load()) return;
      // Indexes are handed out in rising order and stop is not looked at again within a piece.
      // Each piece below a failed one is therefore already taken and runs to its own result, which
      // makes the reported failure the lowest one.
      const std::uint64_t index = next.fetch_add(1);
      if (index >= count) return;
      const std::uint64_t start = index * kTreePieceBytes;
      const std::size_t length = static_cast<std::size_t>(std::min(size - start, kTreePieceBytes));
      std::size_t done = 0;
      std::optional<FileError> failed;
      while (done < length) {
        const ssize_t n = fs.pread(file, buffer.data() + done, length - done, static_cast<off_t>(start + done));
        // An interrupted read is no failure: done is unchanged and the same range is asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = FileError::last_io("read_source_chunk");
          break;
        }
        // The end of the file before the expected length means it is now shorter than size. Bytes
        // beyond size are not read, so growth goes unnoticed here.
        if (n == 0) {
          failed = FileError::of(FileErrorKind::source_changed);
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (failed) {
        std::lock_guard lock(failure_mutex);
        if (!failure || index < failure->first) failure.emplace(index, std::move(*failed));
        stop = true;
        return;
      }
      const std::span<const std::uint8_t> piece(buffer.data(), length);
      // The only piece is also the root and needs the whole hash. No helper runs in this case, so
      // single needs no lock.
      if (count == 1) {
        single = blake3(piece);
      } else {
        // Each index is handed out once, so workers write to different slots without a lock.
        cvs[static_cast<std::size_t>(index)] = piece_chaining_value(piece, index);
      }
    }
  };
  // The calling thread works too and is not counted, and there are no more workers than pieces: 8
  // threads and 3 pieces give 2 helpers. Zero threads count as one.
  const std::size_t helpers =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(threads, 1) - 1, count - 1));
  {
    // Leaving this scope joins the threads, which must happen before failure, single and cvs are
    // read below without the lock.
    std::vector<std::jthread> running;
    running.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) running.emplace_back(work);
    work();
  }
  if (failure) return fail(std::move(failure->second));
  if (count == 1) return *single;
  return join_pieces(cvs);
}

}  // namespace tarnuvo::files
