#pragma once
// The one error value of the image pipeline: a kind with a stable code and,
// for file-system failures, the system's cause (for the debug log only).
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::host {

enum class ImageErrorKind {
  invalid_image,        // "invalid_image": the data is not a usable image
  dimensions_exceeded,  // "image_dimensions_exceeded": a side or the pixel count is over the limits
  too_large,            // "image_too_large": the data, or the PNG made from it, is over its byte limit
  encode_failed,        // "encode_failed": the PNG could not be produced
  write_failed,         // "write_failed": the staging folder or file could not be made or written
};

std::string_view image_error_code(ImageErrorKind kind);

using ImageErrorData = std::variant<std::monostate, IoError>;

struct ImageError {
  ImageErrorKind kind = ImageErrorKind::invalid_image;
  ImageErrorData data;

  std::string_view code() const { return image_error_code(kind); }
  bool operator==(const ImageError&) const = default;

  static ImageError plain(ImageErrorKind kind) { return ImageError{kind, {}}; }
  static ImageError write(IoError cause) { return ImageError{ImageErrorKind::write_failed, std::move(cause)}; }
};

}  // namespace tarnuvo::host
