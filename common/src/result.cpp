/*
 * Turns an I/O failure into a stable code, a readable message and a log line. The code and the
 * logged kind both come from kind(), where an explicitly set category wins over the one derived
 * from errno.
 */
#include "tarnuvo/common/result.hpp"

#include <cerrno>
#include <cstring>

namespace tarnuvo {

IoErrorKind IoError::kind() const {
  if (category) return *category;
  return io_error_kind_from_errno(os_error);
}

std::string_view IoError::code() const {
  switch (kind()) {
    case IoErrorKind::StorageFull:
    case IoErrorKind::QuotaExceeded:
      return "io.no_space";
    case IoErrorKind::PermissionDenied:
      return "io.permission_denied";
    case IoErrorKind::NotFound:
      return "io.not_found";
    case IoErrorKind::AlreadyExists:
      return "io.already_exists";
    case IoErrorKind::FilesystemLoop:
      return "io.link_refused";
    default:
      return "io.failed";
  }
}

std::string IoError::describe() const {
  std::string out = operation;
  if (os_error != 0) {
    out += ": ";
    out += std::strerror(os_error);
  }
  return out;
}

std::string IoError::log_fields() const {
  std::string out = "operation=";
  out += operation;
  out += " kind=";
  out += io_error_kind_name(kind());
  out += " errno=";
  out += std::to_string(os_error);
  return out;
}

// Reads errno at the moment of the call, so it belongs straight after the failed operation, before
// another call can overwrite it.
IoError last_io_error(std::string operation) { return IoError{std::move(operation), errno}; }

}  // namespace tarnuvo
