#include "tarnuvo/common/result.hpp"

#include <cerrno>
#include <cstring>

namespace tarnuvo {

std::string_view IoError::code() const {
  switch (os_error) {
    case ENOSPC:
    case EDQUOT:
      return "io.no_space";
    case EACCES:
    case EPERM:
      return "io.permission_denied";
    case ENOENT:
      return "io.not_found";
    case EEXIST:
      return "io.already_exists";
    case ELOOP:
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

IoError last_io_error(std::string operation) { return IoError{std::move(operation), errno}; }

}  // namespace tarnuvo
