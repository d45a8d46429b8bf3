/*
 * Maps each identity error kind to its fixed code text by using the enum value as a table index.
 */
#include "tarnuvo/identity/errors.hpp"

#include <array>
#include <cerrno>

namespace tarnuvo::identity {
namespace {

// The order must follow the enumerators of IdentityErrorKind. A kind added without a text here
// would yield an empty code; a value past the table yields "identity.storage".
constexpr std::array<std::string_view, kIdentityErrorKindCount> kIdentityCodes = {
    "identity.storage",       "identity.invalid_file",        "identity.insecure_permissions",
    "identity.crypto",        "identity.tls",                 "identity.invalid_proof",
    "identity.key_changed",   "identity.blocked",             "identity.rejected",
    "identity.invalid_trust_store", "identity.trust_store_full",
};

}  // namespace

std::string_view identity_error_kind_code(IdentityErrorKind kind) {
  auto index = static_cast<std::size_t>(kind);
  return index < kIdentityCodes.size() ? kIdentityCodes[index] : "identity.storage";
}

}  // namespace tarnuvo::identity
