#pragma once
// Owned file descriptors and the file-system seam, as the local-file layer
// names them (the seam itself is shared with the other file writers).
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/unique_fd.hpp"

namespace tarnuvo::files {

using tarnuvo::FileSystem;
using tarnuvo::file_system;
using tarnuvo::UniqueFd;

}  // namespace tarnuvo::files
