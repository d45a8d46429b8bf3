#pragma once
// The one error value of the updater.
//
// Every operation of `tarnuvo-update` returns success or an `UpdateError`: a
// kind, whose text is the only thing printed or logged, plus the data that
// kind carries for diagnosis and tests (the failed system call behind
// `update.io`, or the rule that refused a value).
#include <cstdint>
#include <string_view>
#include <variant>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::updater {

enum class UpdateErrorKind : std::uint8_t {
  platform_signature,    // "update.platform_signature" (never produced)
  unsupported_platform,  // "update.unsupported_platform"
  limit,                 // "update.limit"
  invalid_manifest,      // "update.invalid_manifest"
  signature,             // "update.signature"
  incompatible,          // "update.incompatible"
  version,               // "update.version"
  busy,                  // "update.busy"
  digest,                // "update.digest"
  cache_invalid,         // "update.cache_invalid"
  io,                    // "update.io"
};

inline constexpr std::size_t kUpdateErrorKindCount = 11;

// The fixed rule that refused a value, such as "option repeated".
struct RefusedRule {
  std::string_view rule;
  bool operator==(const RefusedRule&) const = default;
};

using UpdateErrorData = std::variant<std::monostate, RefusedRule, IoError>;

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::io;
  UpdateErrorData data;

  std::string_view code() const;
  bool operator==(const UpdateError&) const = default;

  template <class T>
  const T* get() const { return std::get_if<T>(&data); }

  static UpdateError of(UpdateErrorKind kind, std::string_view rule = {});
  static UpdateError io(IoError error);
  // An `update.io` from the current errno.
  static UpdateError io_errno(std::string_view operation);
  static UpdateError invalid(std::string_view rule) { return of(UpdateErrorKind::invalid_manifest, rule); }
};

// The printed text of a kind, such as "update.busy".
std::string_view update_error_text(UpdateErrorKind kind);
inline std::string_view update_error_text(const UpdateError& error) { return error.code(); }

template <class T>
using UpdateResult = Result<T, UpdateError>;

}  // namespace tarnuvo::updater
