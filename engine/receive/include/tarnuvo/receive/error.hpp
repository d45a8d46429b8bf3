#pragma once
// The one error value of the receiving side: a kind and the data it carries
// (the file, storage, session or runtime failure underneath, or the code a
// peer sent). `code()` is the stable code the session reports under its own
// stage word.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/async/error.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/error.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/storage/error.hpp"
#include "tarnuvo/transport/errors.hpp"

namespace tarnuvo::receive {

enum class ReceiveErrorKind : std::uint8_t {
  file,                         // FileError: file_error_code (or the code of a failed flush)
  storage,                      // StorageError: its "storage." code
  session,                      // SessionError: its code
  transport,                    // TransportError: its "transport." code
  peer,                         // PeerCode: the peer's ErrorDetail, as adopted
  invalid_file_id,              // "manifest.invalid_file_id"
  invalid_directory,            // "manifest.invalid_directory"
  invalid_entry_type,           // "manifest.invalid_entry_type"
  invalid_digest,               // "protocol.invalid_digest"
  unsafe_name,                  // "file.unsafe_path": a name the plan refuses
  destination_metadata,         // "file.destination_metadata"
  create_destination,           // "file.create_destination"
  canonicalize_destination,     // "file.canonicalize_destination"
  create_directory,             // "file.create_directory"
  destination_conflict,         // "file.destination_conflict"
  rename_exhausted,             // "file.rename_exhausted"
  destination_unavailable,      // "file.destination_unavailable"
  remove_failed,                // "file.remove_failed"
  invalid_chunk_bounds,         // "file.invalid_chunk_bounds"
  chunk_digest_mismatch,        // "file.chunk_digest_mismatch" (a skipped file's chunk)
  final_digest_mismatch,        // "file.final_digest_mismatch" (a skipped file)
  unknown_file,                 // "session.unknown_file"
  unexpected_chunk,             // "session.unexpected_chunk"
  receiver_missing,             // "session.receiver_missing"
  receiver_committed,           // "session.receiver_committed"
  blocking_task,                // "session.blocking_task"
  checkpoint_missing,           // "session.checkpoint_missing"
  file_commit_mismatch,         // "session.file_commit_mismatch"
  unexpected_transfer_message,  // "session.unexpected_transfer_message"
  transfer_cancelled,           // "transfer.cancelled"
  transport_closed,             // "transport.closed"
  data_length,                  // "transport.data_length"
  expected_offer_or_resume,     // "session.expected_offer_or_resume"
  expected_manifest_begin,      // "session.expected_manifest_begin"
  expected_manifest_entry,      // "session.expected_manifest_entry"
  expected_manifest_end,        // "session.expected_manifest_end"
  count_mismatch,               // "manifest.count_mismatch"
  digest_mismatch,              // "manifest.digest_mismatch"
  too_many_entries,             // "manifest.too_many_entries"
  missing_entry,                // "manifest.missing_entry"
  offer_too_large,              // "transfer.offer_too_large"
  primary_name_mismatch,        // "manifest.primary_file_name_mismatch"
  total_size_mismatch,          // "manifest.total_size_mismatch"
  text_manifest,                // "text.invalid_manifest"
  clipboard_manifest,           // "clipboard.invalid_manifest"
  case_collision,               // "manifest.case_collision"
  conflict_decision_timeout,    // "file.conflict_decision_timeout"
  offer_timeout,                // "transfer.offer_timeout"
  plan_budget,                  // "session.runtime_timeout"
  non_contiguous_map,           // "resume.non_contiguous_map"
  invalid_checkpoint_boundary,  // "resume.invalid_checkpoint_boundary"
};

// A code another layer answered with as text (the checkpoint store, the
// peer's adopted code).
struct CodeText {
  std::string code;
  bool operator==(const CodeText&) const = default;
};

using ReceiveErrorData =
    std::variant<std::monostate, files::FileError, storage::StorageError, connections::SessionError,
                 transport::TransportError, async::RuntimeError, CodeText>;

struct ReceiveError {
  ReceiveErrorKind kind = ReceiveErrorKind::file;
  ReceiveErrorData data;

  std::string code() const;
  bool operator==(const ReceiveError&) const = default;

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  static ReceiveError of(ReceiveErrorKind kind) { return {kind, std::monostate{}}; }
  static ReceiveError file(files::FileError error) { return {ReceiveErrorKind::file, std::move(error)}; }
  static ReceiveError storage(storage::StorageError error) {
    return {ReceiveErrorKind::storage, std::move(error)};
  }
  static ReceiveError session(connections::SessionError error) {
    return {ReceiveErrorKind::session, std::move(error)};
  }
  static ReceiveError transport(transport::TransportError error) {
    return {ReceiveErrorKind::transport, std::move(error)};
  }
  // A job that threw or was dropped: "session.blocking_task", the runtime's
  // failure kept for diagnosis.
  static ReceiveError blocking(async::RuntimeError error) {
    return {ReceiveErrorKind::blocking_task, std::move(error)};
  }
  // The checkpoint store's code: a storage code, or "session.receiver_committed".
  static ReceiveError stored_code(std::string code);
  static ReceiveError peer(std::string adopted_code) {
    return {ReceiveErrorKind::peer, CodeText{std::move(adopted_code)}};
  }
};

std::string_view code_of(ReceiveErrorKind kind);

// The failure under `stage` with the error's code.
StageError to_stage_error(StageWord stage, const ReceiveError& error);

}  // namespace tarnuvo::receive
