/*
 * Turns receive errors into the stable text codes that are stored, logged and reported. Each kind
 * has a fixed code, but for kinds that wrap a lower layer's error the code carried in the payload
 * wins and the fixed one is the fallback. The way back, from a stored code to an error, keeps the
 * text intact even where the kind is only approximate. The conversion to a stage error adds the
 * system cause when there is one.
 */
#include "tarnuvo/receive/error.hpp"

namespace tarnuvo::receive {

// Several kinds may share a code, as session and transport do, so a kind cannot be recovered from
// its code. The switch has no default, which lets a compiler warn when a new kind has no case.
std::string_view code_of(ReceiveErrorKind kind) {
  switch (kind) {
    case ReceiveErrorKind::file: return "file.io";
    case ReceiveErrorKind::storage: return "storage.query_failed";
    case ReceiveErrorKind::session: return "transport.io";
    case ReceiveErrorKind::transport: return "transport.io";
    case ReceiveErrorKind::peer: return "transfer.peer_error";
    case ReceiveErrorKind::invalid_file_id: return "manifest.invalid_file_id";
    case ReceiveErrorKind::invalid_directory: return "manifest.invalid_directory";
    case ReceiveErrorKind::invalid_entry_type: return "manifest.invalid_entry_type";
    case ReceiveErrorKind::invalid_digest: return "protocol.invalid_digest";
    case ReceiveErrorKind::unsafe_name: return "file.unsafe_path";
    case ReceiveErrorKind::destination_metadata: return "file.destination_metadata";
    case ReceiveErrorKind::create_destination: return "file.create_destination";
    case ReceiveErrorKind::canonicalize_destination: return "file.canonicalize_destination";
    case ReceiveErrorKind::create_directory: return "file.create_directory";
    case ReceiveErrorKind::destination_conflict: return "file.destination_conflict";
    case ReceiveErrorKind::rename_exhausted: return "file.rename_exhausted";
    case ReceiveErrorKind::destination_unavailable: return "file.destination_unavailable";
    case ReceiveErrorKind::remove_failed: return "file.remove_failed";
    case ReceiveErrorKind::invalid_chunk_bounds: return "file.invalid_chunk_bounds";
    case ReceiveErrorKind::chunk_digest_mismatch: return "file.chunk_digest_mismatch";
    case ReceiveErrorKind::final_digest_mismatch: return "file.final_digest_mismatch";
    case ReceiveErrorKind::unknown_file: return "session.unknown_file";
    case ReceiveErrorKind::unexpected_chunk: return "session.unexpected_chunk";
    case ReceiveErrorKind::receiver_missing: return "session.receiver_missing";
    case ReceiveErrorKind::receiver_committed: return "session.receiver_committed";
    case ReceiveErrorKind::blocking_task: return "session.blocking_task";
    case ReceiveErrorKind::checkpoint_missing: return "session.checkpoint_missing";
    case ReceiveErrorKind::file_commit_mismatch: return "session.file_commit_mismatch";
    case ReceiveErrorKind::unexpected_transfer_message: return "session.unexpected_transfer_message";
    case ReceiveErrorKind::transfer_cancelled: return "transfer.cancelled";
    case ReceiveErrorKind::transport_closed: return "transport.closed";
    case ReceiveErrorKind::data_length: return "transport.data_length";
    case ReceiveErrorKind::expected_offer_or_resume: return "session.expected_offer_or_resume";
    case ReceiveErrorKind::expected_manifest_begin: return "session.expected_manifest_begin";
    case ReceiveErrorKind::expected_manifest_entry: return "session.expected_manifest_entry";
    case ReceiveErrorKind::expected_manifest_end: return "session.expected_manifest_end";
    case ReceiveErrorKind::count_mismatch: return "manifest.count_mismatch";
    case ReceiveErrorKind::digest_mismatch: return "manifest.digest_mismatch";
    case ReceiveErrorKind::too_many_entries: return "manifest.too_many_entries";
    case ReceiveErrorKind::missing_entry: return "manifest.missing_entry";
    case ReceiveErrorKind::offer_too_large: return "transfer.offer_too_large";
    case ReceiveErrorKind::primary_name_mismatch: return "manifest.primary_file_name_mismatch";
    case ReceiveErrorKind::total_size_mismatch: return "manifest.total_size_mismatch";
    case ReceiveErrorKind::text_manifest: return "text.invalid_manifest";
    case ReceiveErrorKind::clipboard_manifest: return "clipboard.invalid_manifest";
    case ReceiveErrorKind::case_collision: return "manifest.case_collision";
    case ReceiveErrorKind::conflict_decision_timeout: return "file.conflict_decision_timeout";
    case ReceiveErrorKind::offer_timeout: return "transfer.offer_timeout";
    case ReceiveErrorKind::plan_budget: return "session.runtime_timeout";
    case ReceiveErrorKind::non_contiguous_map: return "resume.non_contiguous_map";
    case ReceiveErrorKind::invalid_checkpoint_boundary: return "resume.invalid_checkpoint_boundary";
  }
  // Reached only with a value outside the listed kinds.
  return "session.receive_failed";
}

// Asks the payload first and falls through to the kind's fixed code when the expected payload is
// absent. A storage error without payload, for example, answers "storage.query_failed".
std::string ReceiveError::code() const {
  switch (kind) {
    case ReceiveErrorKind::file:
      if (auto* e = get<files::FileError>()) return files::file_error_code(*e);
      // A file error rebuilt by stored_code has just the code's text and no FileError, so both
      // forms are tried.
      if (auto* c = get<CodeText>()) return c->code;
      break;
    case ReceiveErrorKind::storage:
      if (auto* e = get<storage::StorageError>()) return std::string(e->code());
      if (auto* c = get<CodeText>()) return c->code;
      break;
    case ReceiveErrorKind::session:
      if (auto* e = get<connections::SessionError>()) return std::string(e->code());
      break;
    case ReceiveErrorKind::transport:
      if (auto* e = get<transport::TransportError>()) return std::string(e->code());
      break;
    case ReceiveErrorKind::peer:
      // The peer's code is passed on as received, without mapping it to one of the codes above.
      if (auto* c = get<CodeText>()) return c->code;
      break;
    // For the remaining kinds the fixed code is the whole answer, whatever payload they hold.
    default:
      break;
  }
  return std::string(code_of(kind));
}

// Rebuilds an error from its code so that code() gives the same text again: "file.io" becomes a
// file error holding "file.io". A code that is neither receiver_committed nor a "file." code is
// kept as a storage error, so callers should rely on the code rather than the kind there.
ReceiveError ReceiveError::stored_code(std::string code) {
  // This code becomes its own kind again because callers may tell a missing part file from a
  // storage failure by kind.
  if (code == code_of(ReceiveErrorKind::receiver_committed)) return of(ReceiveErrorKind::receiver_committed);
  // A flush that failed answers a file code; storage answers its own.
  if (code.starts_with("file.")) return {ReceiveErrorKind::file, CodeText{std::move(code)}};
  return {ReceiveErrorKind::storage, CodeText{std::move(code)}};
}

// The system cause is attached only for a FileError of kind io; an error rebuilt from a stored
// code has none, even if its code is "file.io".
StageError to_stage_error(StageWord stage, const ReceiveError& error) {
  std::optional<IoError> cause;
  if (auto* e = error.get<files::FileError>(); e && e->kind == files::FileErrorKind::io) {
    cause = e->io;
  }
  return StageError(stage, error.code(), std::move(cause));
}

}  // namespace tarnuvo::receive
