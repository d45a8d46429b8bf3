/*
 * Stages images as private PNG files in a given folder and turns the outcome into a channel
 * answer. Both ways in, write_staged_image for finished PNG bytes and encode_clipboard_image for a
 * DIB, get their path from staged_image_name and end in commit, which writes the file atomically.
 * The DIB route first validates the data, lets Qt decode it and encodes it again as PNG. Failures
 * travel as ImageError values, and staging_answer maps either outcome to a status map. File
 * system, clock and random part come from StagingEnv, so they can be replaced.
 */
#include "tarnuvo/host/images/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/random.hpp"
#include "tarnuvo/host/images/status_map.hpp"

namespace tarnuvo::host {
namespace {

// Qt counts its allocation limit in MiB; 64,000,000 pixels of 4 bytes need
// just under 245.
constexpr int kLargestImageMiB = 256;

ImageError write_failed(std::string operation, int os_error) {
  return ImageError::write(IoError::from_errno(std::move(operation), os_error));
}

// Makes `folder` and its missing parents (0700); then it must be a directory
// itself, not a link to one.
Result<void, ImageError> make_folder(const std::filesystem::path& folder, FileSystem& fs) {
  // The prefix grows by one part a round: for /a/b it is /, then /a, then /a/b. EEXIST is accepted
  // for whatever holds the name, so the type of the last part is tested after the loop.
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (prefix == folder.root_path()) continue;
    if (fs.mkdirat(AT_FDCWD, prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(write_failed("create_staging_folder", errno));
    }
  }
  struct stat st {};
  // lstat looks at the link itself, where stat would report the directory behind it.
  if (::lstat(folder.c_str(), &st) != 0) return fail(write_failed("stat_staging_folder", errno));
  if (S_ISLNK(st.st_mode)) return fail(write_failed("stat_staging_folder", ELOOP));
  if (!S_ISDIR(st.st_mode)) return fail(write_failed("stat_staging_folder", ENOTDIR));
  return {};
}

// Uses the source in the environment if one is set, otherwise four secure random bytes.
std::uint32_t random_part(const StagingEnv& env) {
  if (env.random_part) return env.random_part();
  const auto bytes = secure_random_array<4>();
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

std::string display_name_at(Clock::WallTime now, std::uint32_t random) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(now.time_since_epoch());
  // floor rounds down even before 1970, which keeps the microseconds within 0 to 999999: one
  // microsecond before the epoch gives second -1 and 999999.
  const auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto micros = static_cast<unsigned>((since_epoch - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm fields{};
  // If the local time cannot be worked out, the name carries UTC.
  if (::localtime_r(&t, &fields) == nullptr) ::gmtime_r(&t, &fields);
  char name[96];
  std::snprintf(name, sizeof name, "Clipboard-%04d%02d%02d-%02d%02d%02d-%06u-%08x.png", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, micros, random);
  return name;
}

// Writes with mode 0600, so only the owner can read or write the image. The reported size is the
// number of bytes handed over.
Result<StagedImage, ImageError> commit(const StagedImagePaths& paths, std::span<const std::uint8_t> png,
                                       const StagingEnv& env) {
  auto written = atomic_write_file(paths.final_path, png, 0600, *env.fs);
  if (!written) return fail(ImageError::write(written.error()));
  return StagedImage{paths, png.size()};
}

}  // namespace

void allow_largest_image_allocation() {
  // Qt keeps this limit for the whole process, so it is raised once, however many threads get
  // here. A higher limit set elsewhere stays.
  static std::once_flag once;
  std::call_once(once, [] {
    if (QImageReader::allocationLimit() < kLargestImageMiB) QImageReader::setAllocationLimit(kLargestImageMiB);
  });
}

ui::Value staged_image_result(const StagedImage& image) {
  return ui::ValueMap{{"status", ui::Value("ok")},
                      {"path", ui::Value(image.paths.final_path.string())},
                      {"displayName", ui::Value(image.paths.display_name)},
                      {"size", ui::Value::int64(static_cast<std::int64_t>(image.size))}};
}

ui::Value staging_answer(const Result<StagedImage, ImageError>& outcome) {
  return outcome ? staged_image_result(*outcome) : image_error_result(outcome.error());
}

// Creates the folder as well as choosing the name, but does not create the image file. Two calls
// differ in their name through the time and the random part.
Result<StagedImagePaths, ImageError> staged_image_name(const std::filesystem::path& given, const StagingEnv& env) {
  // A relative folder would depend on the working folder of the process.
  if (given.empty() || !given.is_absolute()) return fail(write_failed("staging_folder", EINVAL));
  // The slashes must go before make_folder runs: with one at the end, lstat would follow a link
  // and the link test would miss it.
  std::string text = given.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path folder(text);
  if (auto made = make_folder(folder, *env.fs); !made) return fail(made.error());
  StagedImagePaths paths;
  paths.display_name = display_name_at(env.clock->wall_now(), random_part(env));
  paths.final_path = folder / paths.display_name;
  return paths;
}

// The PNG bytes are stored as given, without decoding them.
Result<StagedImage, ImageError> write_staged_image(const std::filesystem::path& folder,
                                                   std::span<const std::uint8_t> png, const StagingEnv& env) {
  auto paths = staged_image_name(folder, env);
  if (!paths) return fail(paths.error());
  return commit(*paths, png, env);
}

Result<StagedImage, ImageError> encode_clipboard_image(const std::filesystem::path& folder,
                                                       std::span<const std::uint8_t> dib, const StagingEnv& env) {
  auto file = wrap_dib_as_bitmap_file(dib);
  if (!file) return fail(file.error());

  allow_largest_image_allocation();
  // fromRawData does not copy, so the wrapped file must outlive the buffer and the reader.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(file->data()),
                                            static_cast<qsizetype>(file->size()));
  QBuffer input(&data);
  input.open(QIODevice::ReadOnly);
  QImageReader reader(&input, "bmp");
  reader.setAutoTransform(false);
  // Qt gives the height of a top-down bitmap negative.
  const QSize size = reader.size();
  const int width = size.width();
  const int height = std::abs(size.height());
  // A size Qt cannot read is -1 x -1; abs makes that height 1, so it is the width that catches it.
  if (width <= 0 || height <= 0) return fail(ImageError::plain(ImageErrorKind::invalid_image));
  // The size comes from the header, so the limits hold before the pixels are decoded.
  if (!is_image_size_allowed(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))) {
    return fail(ImageError::plain(ImageErrorKind::dimensions_exceeded));
  }
  // Done before the decoding, so an unusable folder is reported without that cost.
  auto paths = staged_image_name(folder, env);
  if (!paths) return fail(paths.error());

  QImage image = reader.read();
  if (image.isNull()) return fail(ImageError::plain(ImageErrorKind::invalid_image));
  // Straight 32-bit colour with alpha where there is alpha, 24-bit colour
  // otherwise; a palette image stays one (the PNG keeps its palette, the
  // pixels are the same, and widening 64,000,000 pixels takes seconds).
  const QImage::Format format = image.format();
  const bool palette =
      format == QImage::Format_Mono || format == QImage::Format_MonoLSB || format == QImage::Format_Indexed8;
  if (image.hasAlphaChannel()) {
    image = image.convertToFormat(QImage::Format_ARGB32);
  } else if (!palette) {
    image = image.convertToFormat(QImage::Format_RGB888);
  }
  // convertToFormat gives a null image when it fails, for example for want of memory.
  if (image.isNull()) return fail(ImageError::plain(ImageErrorKind::encode_failed));

  QByteArray encoded;
  {
    // The inner block ends the writer and the buffer before the encoded bytes are used.
    QBuffer output(&encoded);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "png");
    if (!writer.write(image)) return fail(ImageError::plain(ImageErrorKind::encode_failed));
  }
  // Seven bytes or fewer cannot even hold the 8-byte PNG signature.
  if (encoded.size() <= 7) return fail(ImageError::plain(ImageErrorKind::encode_failed));
  if (static_cast<std::size_t>(encoded.size()) > kMaxPngBytes) {
    return fail(ImageError::plain(ImageErrorKind::too_large));
  }
  return commit(*paths, std::span(reinterpret_cast<const std::uint8_t*>(encoded.constData()),
                                  static_cast<std::size_t>(encoded.size())),
                env);
}

}  // namespace tarnuvo::host
