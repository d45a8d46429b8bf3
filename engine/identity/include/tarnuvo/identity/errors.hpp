#pragma once
// Error values of the identity layer and their stable codes.
//
// `IdentityError` is raised by the identity file, the trust store, the TLS
// credential and the authentication proof. The code texts ("identity." plus
// the kind) leave the engine and never change; the order of the kinds is
// fixed. A storage failure carries the operating-system error as its cause.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"

namespace tarnuvo::identity {

// The operating system's error categories and the I/O error value are
// shared with the other modules.
using tarnuvo::IoError;
using tarnuvo::IoErrorKind;
using tarnuvo::io_error_kind_from_errno;
using tarnuvo::io_error_kind_name;
using tarnuvo::kIoErrorKindCount;

enum class IdentityErrorKind : std::uint8_t {
  storage = 0,               // operation word + I/O failure
  invalid_file = 1,          // reason text
  insecure_permissions = 2,  // reason text
  crypto = 3,                // operation word
  tls = 4,                   // operation word
  invalid_proof = 5,         // reason text
  key_changed = 6,
  blocked = 7,
  rejected = 8,
  invalid_trust_store = 9,   // reason text
  trust_store_full = 10,
};

inline constexpr std::size_t kIdentityErrorKindCount = 11;

std::string_view identity_error_kind_code(IdentityErrorKind kind);

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::storage;
  // The failed step, for storage, crypto and tls ("open_identity", "write_trust").
  std::string operation;
  // The fixed reason, for invalid_file, insecure_permissions, invalid_proof
  // and invalid_trust_store.
  std::string reason;
  // The operating-system error, for storage; its operation is `operation`.
  std::optional<IoError> io;

  static IdentityError storage(std::string operation, const IoError& io) {
    auto cause = io.during(operation);
    return {IdentityErrorKind::storage, std::move(operation), {}, std::move(cause)};
  }
  static IdentityError storage_errno(std::string operation, int os_error) {
    auto cause = IoError::from_errno(operation, os_error);
    return {IdentityErrorKind::storage, std::move(operation), {}, std::move(cause)};
  }
  static IdentityError with_reason(IdentityErrorKind kind, std::string reason) {
    return {kind, {}, std::move(reason), std::nullopt};
  }
  static IdentityError with_operation(IdentityErrorKind kind, std::string operation) {
    return {kind, std::move(operation), {}, std::nullopt};
  }
  static IdentityError of(IdentityErrorKind kind) { return {kind, {}, {}, std::nullopt}; }

  std::string_view code() const { return identity_error_kind_code(kind); }
  bool operator==(const IdentityError&) const = default;
};

// The stable code text of an identity error; it depends on the kind only.
inline std::string_view identity_error_code(const IdentityError& error) { return error.code(); }

// Told when the identity or trust file already stands under its final name
// but the flush of its folder failed afterwards (kind storage, operation
// "sync_identity_directory" or "sync_trust_directory"). The save counts as
// done; whoever started it logs this.
using FolderFlushNotice = std::function<void(const IdentityError&)>;

}  // namespace tarnuvo::identity
