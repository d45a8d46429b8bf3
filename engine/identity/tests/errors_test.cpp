/*
 * Compares the error codes, the names of the I/O error kinds and their mapping from errno with
 * values written out here, so that a reordered or renamed kind is noticed.
 */
#include "tarnuvo/identity/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnuvo::identity {
namespace {

TEST(IdentityErrors, CodesFollowTheFixedKindOrder) {
  const char* expected[] = {
      "identity.storage",       "identity.invalid_file",        "identity.insecure_permissions",
      "identity.crypto",        "identity.tls",                 "identity.invalid_proof",
      "identity.key_changed",   "identity.blocked",             "identity.rejected",
      "identity.invalid_trust_store", "identity.trust_store_full",
  };
  // Checked first, so the loop cannot read past the end of expected when a kind is added.
  ASSERT_EQ(std::size(expected), kIdentityErrorKindCount);
  for (std::size_t i = 0; i < kIdentityErrorKindCount; ++i) {
    // The position in expected is the enum value: 0 gives identity.storage, 5
    // identity.invalid_proof.
    auto error = IdentityError::of(static_cast<IdentityErrorKind>(i));
    EXPECT_EQ(identity_error_code(error), expected[i]);
  }
  // The code depends on the kind only.
  EXPECT_EQ(IdentityError::with_reason(IdentityErrorKind::invalid_proof, "any").code(),
            "identity.invalid_proof");
}

TEST(IoErrorKinds, NamesAndErrnoCategories) {
  EXPECT_EQ(io_error_kind_name(IoErrorKind::NotFound), "NotFound");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::UnexpectedEof), "UnexpectedEof");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
  // Uncategorized has to stay the last kind, as its value plus one is the count.
  EXPECT_EQ(static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1, kIoErrorKindCount);
  const struct {
    int os_error;
    IoErrorKind kind;
  } cases[] = {
      {ECONNREFUSED, IoErrorKind::ConnectionRefused}, {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},        {EWOULDBLOCK, IoErrorKind::WouldBlock},
      {ENOSPC, IoErrorKind::StorageFull},             {EPROTO, IoErrorKind::Uncategorized},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_kind_from_errno(c.os_error), c.kind) << c.os_error;
  // 0 is no operating system error and maps to Other, not to Uncategorized.
  EXPECT_EQ(IoError::from_errno("recv", 0).kind(), IoErrorKind::Other);
  EXPECT_EQ(IoError::from_errno("recv", ECONNRESET).kind(), IoErrorKind::ConnectionReset);
  // A storage failure names its operation once, in the error and its cause.
  const auto failed = IdentityError::storage("write_trust", IoError::from_errno("rename", EACCES));
  // The given name replaces the one in the cause: rename becomes write_trust in both.
  EXPECT_EQ(failed.operation, "write_trust");
  EXPECT_EQ(failed.io, IoError::from_errno("write_trust", EACCES));
}

}  // namespace
}  // namespace tarnuvo::identity
