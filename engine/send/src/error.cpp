/*
 * Turns a send error into a stage error, keeping the io detail of a file or folder failure or the
 * cause of a lease failure; everything else passes on its code alone.
 */
#include "tarnuvo/send/error.hpp"

namespace tarnuvo::send {

StageError SendError::to_stage_error(StageWord stage) const {
  if (const auto* file = std::get_if<files::FileError>(&data_); file && file->kind == files::FileErrorKind::io) {
    return StageError(stage, code_, file->io);
  }
  if (const auto* folder = std::get_if<files::DirectoryError>(&data_)) {
    if (folder->kind == files::DirectoryErrorKind::io)
      return StageError(stage, code_, folder->io);
  }
  if (const auto* lease = std::get_if<files::LeaseError>(&data_); lease && lease->cause) {
    return StageError(stage, code_, lease->cause);
  }
  return StageError(stage, code_);
}

}  // namespace tarnuvo::send
