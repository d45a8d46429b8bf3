/*
 * Feeds one input to either the URI list parser or the bitmap reader and aborts when a result
 * breaks a property. The first byte's parity picks the path, and the bitmap path makes a round
 * trip: strip the file header, wrap the rest again, compare. Input that a parser rejects is a
 * normal outcome.
 */
#include "fuzz_entry.hpp"

#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/clipboard/uri_list.hpp"
#include "tarnuvo/host/images/image_limits.hpp"

namespace tarnuvo::host::fuzz {
namespace {

void check(bool property) {
  if (!property) std::abort();
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Little-endian: 36 00 00 00 in hex gives 54. The top byte is widened to unsigned first, since
  // shifting 0x80 by 24 would not fit an int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void uri_list(std::span<const std::uint8_t> input) {
  const UriListPaths out = parse_uri_list(input);
  // The count may go one past the limit, but no further.
  check(out.entries <= kMaxClipboardFiles + 1);
  check(out.paths.size() <= out.entries);
  std::set<std::string> seen;
  for (const auto& path : out.paths) {
    check(!path.empty() && path.front() == '/');
    check(path.find('\0') == std::string::npos);
    check(utf8::is_valid(path));
    check(seen.insert(path).second);
  }
}

void bitmap_file(std::span<const std::uint8_t> input) {
  auto dib = dib_of_bitmap_file(input);
  if (!dib) return;
  check(dib->size() + kBitmapFileHeaderBytes == input.size());
  auto file = wrap_dib_as_bitmap_file(*dib);
  if (!file) {
    // A stripped DIB may still be refused when wrapped, but only for these two reasons.
    check(file.error().kind == ImageErrorKind::invalid_image ||
          file.error().kind == ImageErrorKind::dimensions_exceeded);
    return;
  }
  check(file->size() == input.size());
  check((*file)[0] == 'B' && (*file)[1] == 'M');
  check(u32(*file, 2) == file->size());
  // Equality is allowed: the pixel offset may be the very end of the file.
  check(u32(*file, 10) <= file->size());
  check(std::equal(dib->begin(), dib->end(), file->begin() + kBitmapFileHeaderBytes));
}

}  // namespace

void run_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    uri_list(rest);
  } else {
    bitmap_file(rest);
  }
}

}  // namespace tarnuvo::host::fuzz
