/*
 * Builds the updater's error values and maps an error kind to a fixed text code. An error carries
 * its kind plus a detail: nothing, a refused rule or an I/O error.
 */
#include "tarnuvo/updater/error.hpp"

#include <array>
#include <string>

namespace tarnuvo::updater {
namespace {
// Indexed by the enumerator's value, so the order here must follow UpdateErrorKind; swapping two
// rows would swap their codes.
constexpr std::array<std::string_view, kUpdateErrorKindCount> kTexts = {
    "update.platform_signature", "update.unsupported_platform", "update.limit",
    "update.invalid_manifest",   "update.signature",            "update.incompatible",
    "update.version",            "update.busy",                 "update.digest",
    "update.cache_invalid",      "update.io",
};
}  // namespace

std::string_view update_error_text(UpdateErrorKind kind) {
  return kTexts[static_cast<std::size_t>(kind)];
}

std::string_view UpdateError::code() const { return update_error_text(kind); }

UpdateError UpdateError::of(UpdateErrorKind kind, std::string_view rule) {
  if (rule.empty()) return UpdateError{kind, std::monostate{}};
  return UpdateError{kind, RefusedRule{rule}};
}

UpdateError UpdateError::io(IoError error) { return UpdateError{UpdateErrorKind::io, std::move(error)}; }

UpdateError UpdateError::io_errno(std::string_view operation) {
  return io(last_io_error(std::string(operation)));
}

}  // namespace tarnuvo::updater
