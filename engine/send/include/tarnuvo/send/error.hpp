#pragma once
// The one error value of the sending side's building blocks.
//
// A `SendError` is a stable code text ("file.source_changed",
// "session.chunk_ack_mismatch", ...) plus what its kind carries: the file
// failure underneath, the links a refused selection holds, or nothing. Many
// codes come from the layers below unchanged (a lease's code, a manifest
// code), so the code is kept as text; the send session adds its stage word
// (`to_stage_error`) and nothing else.
#include <string>
#include <string_view>
#include <variant>

#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/manifest.hpp"

namespace tarnuvo::send {

// A refusal of the selection because it holds links and the link policy
// does not leave them out: the links, for the user to see.
struct LinksRefused {
  files::SymlinkSummary links;
  bool operator==(const LinksRefused&) const = default;
};

using SendErrorData =
    std::variant<std::monostate, files::FileError, files::DirectoryError, files::LeaseError, LinksRefused>;

class SendError {
 public:
  // A code of this module or one passed on from below.
  static SendError code_only(std::string code) { return SendError(std::move(code), std::monostate{}); }
  // A file failure under the code `file_error_code` gives it.
  static SendError from_file(const files::FileError& error) {
    return SendError(files::file_error_code(error), error);
  }
  // A file failure reported under another code (a kind the caller reads as a
  // changed source, say); the failure stays for diagnostics.
  static SendError file_as(std::string code, const files::FileError& error) {
    return SendError(std::move(code), error);
  }
  static SendError from_directory(const files::DirectoryError& error) {
    SendError out(files::directory_error_code(error), error);
    out.entry_ = error.entry;
    return out;
  }
  // A lease failure under its own code.
  static SendError from_lease(const files::LeaseError& error) {
    return SendError(std::string(error.code()), error);
  }
  static SendError links_refused(files::SymlinkSummary links) {
    return SendError("manifest.symlink_source", LinksRefused{std::move(links)});
  }

  const std::string& code() const { return code_; }
  const SendErrorData& data() const { return data_; }
  // The entry of the selection the failure is about, as the manifest names
  // it (from the selected item's name on); empty when it names none.
  const std::string& entry() const { return entry_; }
  void name_entry(std::string entry) { entry_ = std::move(entry); }

  // The failure under `stage`; an io file failure or a lease's failed system
  // call gives its operation and errno as the cause.
  StageError to_stage_error(StageWord stage) const;

  bool operator==(const SendError&) const = default;

 private:
  SendError(std::string code, SendErrorData data) : code_(std::move(code)), data_(std::move(data)) {}
  std::string code_;
  SendErrorData data_;
  std::string entry_;
};

}  // namespace tarnuvo::send
