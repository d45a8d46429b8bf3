/*
 * Does the clipboard jobs' work in both directions. For sending, it tries file paths, then PNG,
 * then BMP, and turns the first usable one, or the failure that ends the search, into a status
 * value for the UI. For writing, it reads a file under a size limit, checks it as UTF-8 or decodes
 * it as an image, and returns bytes ready for the UI thread to put on the clipboard. Both
 * directions apply limits before the costly step, be it taking data or decoding pixels.
 */
#include "tarnuvo/host/clipboard/clipboard_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/clipboard/uri_list.hpp"
#include "tarnuvo/host/images/image_limits.hpp"
#include "tarnuvo/host/images/status_map.hpp"

namespace tarnuvo::host {
namespace {

ClipboardError failed(std::string operation, int os_error) {
  return ClipboardError::io(ClipboardErrorKind::failed, IoError::from_errno(std::move(operation), os_error));
}

ClipboardError image_failure(ClipboardErrorKind kind) { return ClipboardError::plain(kind); }

}  // namespace

Result<std::vector<std::string>, ClipboardError> SnapshotClipboardReader::formats() {
  std::vector<std::string> offered;
  // A format counts as offered when it is present, even with no bytes in it.
  if (snapshot_->uri_list) offered.emplace_back(kUriListFormat);
  if (snapshot_->png) offered.emplace_back(kPngFormat);
  if (snapshot_->bmp) offered.emplace_back(kBmpFormat);
  return offered;
}

Result<ClipboardBytes, ClipboardError> SnapshotClipboardReader::fetch(std::string_view format, std::size_t limit) {
  const std::optional<ClipboardBytes>* held = format == kUriListFormat ? &snapshot_->uri_list
                                              : format == kPngFormat   ? &snapshot_->png
                                              : format == kBmpFormat   ? &snapshot_->bmp
                                                                       : nullptr;
  // An unknown format name and a known one that the snapshot lacks give the same failure.
  if (held == nullptr || !*held) return fail(ClipboardError::transfer(ClipboardErrorKind::failed, std::string(format)));
  if ((*held)->size() > limit) {
    return fail(ClipboardError::transfer(ClipboardErrorKind::too_large, std::string(format), (*held)->size()));
  }
  // Returns a copy, so the snapshot stays whole and a format can be fetched again.
  return **held;
}

ui::Value read_clipboard_for_send(ClipboardReader& reader, const std::filesystem::path& staging_folder,
                                  const StagingEnv& env) {
  const ui::Value busy = make_status_code_result("error", "clipboard_busy");
  auto formats = reader.formats();
  // Any failure to list the formats is reported as busy, whatever its kind.
  if (!formats) return busy;
  auto offered = [&](std::string_view format) {
    return std::find(formats->begin(), formats->end(), format) != formats->end();
  };
  if (offered(kUriListFormat)) {
    auto list = reader.fetch(kUriListFormat, kMaxUriListBytes);
    if (!list && list.error().kind == ClipboardErrorKind::busy) return busy;
    // A list over the byte limit is reported as too many files, the same answer as a list with too
    // many entries. A list the owner refuses falls through to the image formats.
    if (!list && list.error().kind == ClipboardErrorKind::too_large) {
      return make_status_code_result("too_large", "too_many_files");
    }
    if (list) {
      const UriListPaths files = parse_uri_list(*list);
      // Entries count whether usable or not, and counting stops at 1001: a list of 1000 passes,
      // while 1001 or more is refused even if few of them are local files.
      if (files.entries > kMaxClipboardFiles) return make_status_code_result("too_large", "too_many_files");
      // A list without a single usable path, such as one of web links only, does not end the
      // search; an image may still be offered beside it.
      if (!files.paths.empty()) {
        ui::ValueList paths;
        paths.reserve(files.paths.size());
        for (const auto& path : files.paths) paths.emplace_back(path);
        return ui::ValueMap{{"status", ui::Value("files")}, {"paths", ui::Value(std::move(paths))}};
      }
    }
  }
  // Remembers that a PNG was offered but could not be used, so that without a BMP to fall back on
  // the answer is invalid_image and not no_image.
  bool png_unusable = false;
  if (offered(kPngFormat)) {
    auto png = reader.fetch(kPngFormat, kMaxPngBytes);
    if (png && has_png_signature(*png)) return staging_answer(write_staged_image(staging_folder, *png, env));
    if (!png && png.error().kind == ClipboardErrorKind::busy) return busy;
    if (!png && png.error().kind == ClipboardErrorKind::too_large) {
      return make_status_code_result("too_large", "image_too_large");
    }
    png_unusable = true;
  }
  if (!offered(kBmpFormat)) {
    return png_unusable ? make_status_code_result("error", "invalid_image") : make_status_result("no_image");
  }
  // image/bmp carries a whole BMP file, so the limit is that of the bitmap data plus the file
  // header in front of it.
  auto bmp = reader.fetch(kBmpFormat, kMaxDibBytes + kBitmapFileHeaderBytes);
  if (!bmp) {
    if (bmp.error().kind == ClipboardErrorKind::busy) return busy;
    if (bmp.error().kind == ClipboardErrorKind::too_large) return make_status_code_result("too_large", "image_too_large");
    return make_status_code_result("error", "invalid_image");
  }
  auto dib = dib_of_bitmap_file(*bmp);
  if (!dib) return image_error_result(dib.error());
  return staging_answer(encode_clipboard_image(staging_folder, *dib, env));
}

ui::Value read_clipboard_for_send(const ClipboardSnapshot& snapshot, const std::filesystem::path& staging_folder,
                                  const StagingEnv& env) {
  SnapshotClipboardReader reader(snapshot);
  return read_clipboard_for_send(reader, staging_folder, env);
}

Result<ClipboardBytes, ClipboardError> read_file_limited(const std::filesystem::path& path, std::size_t limit,
                                                         FileSystem& fs) {
  if (path.empty() || !path.is_absolute()) return fail(failed("open_clipboard_file", EINVAL));
  // No link is followed, and a FIFO or device cannot hold the worker.
  UniqueFd fd(fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0));
  if (fd.get() < 0) return fail(failed("open_clipboard_file", errno));
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file examined is the one read below even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(failed("stat_clipboard_file", errno));
  if (!S_ISREG(st.st_mode)) return fail(failed("stat_clipboard_file", S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(ClipboardError::plain(ClipboardErrorKind::too_large));
  if (st.st_size == 0) return fail(ClipboardError::plain(ClipboardErrorKind::failed));

  ClipboardBytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t piece[kFileReadPiece];
  for (;;) {
    // The offset is the number of bytes kept so far, so a short read or a retry after EINTR
    // carries on at the right place.
    const ssize_t n = fs.pread(fd.get(), piece, sizeof piece, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failed("read_clipboard_file", errno));
    }
    if (n == 0) break;
    // The file grew while it was read.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return fail(ClipboardError::plain(ClipboardErrorKind::too_large));
    bytes.insert(bytes.end(), piece, piece + n);
  }
  // The file had a size when it was checked but was emptied before the first read.
  if (bytes.empty()) return fail(ClipboardError::plain(ClipboardErrorKind::failed));
  return bytes;
}

Result<ClipboardBytes, ClipboardError> prepare_text_write(const std::filesystem::path& path, FileSystem& fs) {
  auto bytes = read_file_limited(path, kMaxClipboardTextBytes, fs);
  if (!bytes) return fail(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Invalid text is refused whole, not repaired, so what reaches the clipboard is byte for byte
  // the file's content.
  if (!utf8::is_valid(text)) return fail(ClipboardError::plain(ClipboardErrorKind::failed));
  return bytes;
}

Result<ClipboardImage, ClipboardError> prepare_image_write(const std::filesystem::path& path, FileSystem& fs) {
  auto file = read_file_limited(path, kMaxPngBytes, fs);
  if (!file) return fail(file.error());

  allow_largest_image_allocation();
  // Wraps the file's bytes without copying them, so *file must stay untouched until the reader has
  // decoded the image; it is moved from only after that.
  QByteArray data =
      QByteArray::fromRawData(reinterpret_cast<const char*>(file->data()), static_cast<qsizetype>(file->size()));
  QBuffer input(&data);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input);
  // Any orientation stored in the file is left unapplied, so the decoded image keeps the width and
  // height checked below.
  reader.setAutoTransform(false);
  // The size is known before any pixel is read; a top-down bitmap gives a
  // negative height.
  const QSize size = reader.size();
  const int width = size.width();
  const int height = std::abs(size.height());
  // A size the reader cannot tell is -1 by -1. The height then becomes 1 through abs, so it is the
  // width that catches this case.
  if (width <= 0 || height <= 0) return fail(image_failure(ClipboardErrorKind::invalid_image));
  if (!is_image_size_allowed(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
    return fail(image_failure(ClipboardErrorKind::too_large));
  }
  QImage image = reader.read();
  if (image.isNull()) return fail(image_failure(ClipboardErrorKind::invalid_image));
  // Straight alpha, blue-green-red-alpha in memory on little-endian hosts.
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return fail(image_failure(ClipboardErrorKind::invalid_image));

  // The PNG offered is the file itself when it is one; any other format is
  // encoded, so that image/png always holds a PNG.
  ClipboardBytes png;
  if (has_png_signature(*file)) {
    // Leaves *file empty, so nothing below may use it.
    png = std::move(*file);
  } else {
    QByteArray encoded;
    QBuffer output(&encoded);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "png");
    if (!writer.write(image)) return fail(image_failure(ClipboardErrorKind::failed));
    // The source file's limit does not bound this: a small, strongly compressed file can grow well
    // past it as a PNG.
    if (static_cast<std::size_t>(encoded.size()) > kMaxPngBytes) return fail(image_failure(ClipboardErrorKind::too_large));
    png.assign(encoded.constBegin(), encoded.constEnd());
  }
  // The pixels go along with their row length in bytes, taken from the converted image, so they
  // match the ARGB32 layout and not the file's own.
  auto built = build_clipboard_image(
      png, static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height()),
      std::span(image.constBits(), static_cast<std::size_t>(image.sizeInBytes())),
      static_cast<std::size_t>(image.bytesPerLine()));
  // Keeps the image error as the cause, while the caller sees invalid_image.
  if (!built) return fail(ClipboardError{ClipboardErrorKind::invalid_image, built.error()});
  return std::move(*built);
}

}  // namespace tarnuvo::host
