/*
 * Turns an error kind into its fixed text code. The views point at string literals, so they stay
 * valid; a value outside the switch reads as invalid_image.
 */
#include "tarnuvo/host/images/image_error.hpp"

namespace tarnuvo::host {

std::string_view image_error_code(ImageErrorKind kind) {
  switch (kind) {
    case ImageErrorKind::invalid_image: return "invalid_image";
    case ImageErrorKind::dimensions_exceeded: return "image_dimensions_exceeded";
    case ImageErrorKind::too_large: return "image_too_large";
    case ImageErrorKind::encode_failed: return "encode_failed";
    case ImageErrorKind::write_failed: return "write_failed";
  }
  return "invalid_image";
}

}  // namespace tarnuvo::host
