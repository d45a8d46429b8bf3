/*
 * Tests the error values of the files layer: the code each kind maps to, the refinement of io
 * failures by errno, the diagnostics line and the conversion to a stage error. Most tests are
 * tables that pair an error with its expected text. File errors come first, then directory errors,
 * which can wrap a file error and have a general io code of their own. The errno numbers written
 * out in the expected lines are those of Linux.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "tarnuvo/files/error.hpp"

namespace tarnuvo::files {
namespace {

TEST(FileErrorCodes, TableByKind) {
  // The mapping is not one to one: chunk_beyond_written and invalid_chunk_offset share a code, so
  // a kind cannot be read back from its code.
  const std::pair<FileErrorKind, const char*> table[] = {
      {FileErrorKind::io, "file.io"},
      {FileErrorKind::source_not_regular, "file.source_not_regular"},
      {FileErrorKind::source_changed, "file.source_changed"},
      {FileErrorKind::source_incomplete, "file.source_incomplete"},
      {FileErrorKind::unsafe_path, "file.unsafe_path"},
      {FileErrorKind::destination_exists, "file.destination_exists"},
      {FileErrorKind::chunk_beyond_written, "file.invalid_chunk_offset"},
      {FileErrorKind::invalid_chunk_offset, "file.invalid_chunk_offset"},
      {FileErrorKind::invalid_chunk_length, "file.invalid_chunk_length"},
      {FileErrorKind::chunk_digest_mismatch, "file.chunk_digest_mismatch"},
      {FileErrorKind::duplicate_chunk_conflict, "file.duplicate_chunk_conflict"},
      {FileErrorKind::destination_incomplete, "file.destination_incomplete"},
      {FileErrorKind::final_digest_mismatch, "file.final_digest_mismatch"},
  };
  for (auto [kind, code] : table) {
    EXPECT_EQ(file_code_for_kind(kind), code);
    // For the io row this also shows that an error made from its kind alone keeps the general
    // code, as it brings no errno to refine by.
    EXPECT_EQ(file_error_code(FileError::of(kind)), code);
  }
}

TEST(FileErrorCodes, IoRefinedBySystemError) {
  struct Case {
    int os_error;
    const char* refined;
  } cases[] = {
      {EACCES, "file.permission_denied"}, {EPERM, "file.permission_denied"},
      {ENOSPC, "file.disk_full"},         {EDQUOT, "file.disk_full"},
      {ENOENT, "file.io"},                {EIO, "file.io"},
  };
  // Two errno values lead to each refined code, while ENOENT and EIO show the fallback to the
  // general one.
  for (auto c : cases) {
    auto error = FileError::io_error("write_part_chunk", c.os_error);
    EXPECT_EQ(file_error_code(error), c.refined) << c.os_error;
    // code() ignores the errno: for EACCES it stays file.io where file_error_code gives
    // file.permission_denied. Whoever needs the refined code must call the function.
    EXPECT_EQ(error.code(), "file.io");
  }
}

TEST(FileErrorCodes, DescribeNamesCategoryAndErrno) {
  // The line starts with the general code, not file.disk_full; the category StorageFull and the
  // errno carry the detail.
  auto line = FileError::io_error("write_part_chunk", ENOSPC).describe();
  EXPECT_EQ(line, "file.io operation=write_part_chunk kind=StorageFull errno=28");
  EXPECT_EQ(FileError::unsafe(UnsafePathReason::Symlink).describe(), "file.unsafe_path reason=Symlink");
}

// The numbers each kind carries reach the diagnostics line under their names.
TEST(FileErrorCodes, DescribeNamesTheNumbersOfEachKind) {
  // invalid_chunk_offset takes the file size as its second argument, but its line shows the offset
  // alone. An error made from its kind alone prints zeros for its numbers, and
  // final_digest_mismatch has none to print.
  struct Case {
    FileError error;
    const char* line;
  } cases[] = {
      {FileError::source_incomplete(10, 4), "file.source_incomplete expected=10 actual=4"},
      {FileError::destination_incomplete(8, 6), "file.destination_incomplete expected=8 actual=6"},
      {FileError::chunk_beyond_written(4194304, 8388608), "file.invalid_chunk_offset written=4194304 offset=8388608"},
      {FileError::invalid_chunk_offset(5, 10), "file.invalid_chunk_offset offset=5"},
      {FileError::invalid_chunk_length(0, 4, 3), "file.invalid_chunk_length offset=0 expected=4 received=3"},
      {FileError::chunk_digest_mismatch(7), "file.chunk_digest_mismatch offset=7"},
      {FileError::duplicate_chunk_conflict(9), "file.duplicate_chunk_conflict offset=9"},
      {FileError::of(FileErrorKind::invalid_chunk_length), "file.invalid_chunk_length offset=0 expected=0 received=0"},
      {FileError::of(FileErrorKind::final_digest_mismatch), "file.final_digest_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.describe(), c.line);
  // The file size left out of the line is still carried in the error.
  EXPECT_EQ(FileError::invalid_chunk_offset(5, 10).get<ChunkAt>()->file_size, std::optional<std::uint64_t>(10));
  // Asking for a payload type the error does not carry gives null, so code that does not know the
  // kind must test the pointer before using it.
  EXPECT_EQ(FileError::chunk_digest_mismatch(7).get<SizeShortfall>(), nullptr);
}

// A file failure under a session's stage keeps its refined code and, for an
// io failure, the operation and errno as the cause.
TEST(FileErrorCodes, StageErrorKeepsCodeAndCause) {
  const StageError written = to_stage_error("payload_receive", FileError::io_error("write_part_chunk", EACCES));
  // A stage error's code() is the refined one, unlike code() of the file error it was made from.
  EXPECT_EQ(written.code(), "file.permission_denied");
  EXPECT_EQ(written.cause(), (IoError{"write_part_chunk", EACCES}));

  const StageError digest = to_stage_error("payload_receive", FileError::chunk_digest_mismatch(0));
  EXPECT_EQ(digest.code(), "file.chunk_digest_mismatch");
  // No system call failed here, so the cause is absent rather than an IoError filled with zeros.
  EXPECT_FALSE(digest.cause().has_value());

  const StageError wrapped =
      to_stage_error("destination_preparation", DirectoryError::wrap(FileError::io_error("create_part_file", ENOSPC)));
  // Through a DirectoryError the code stays file.io, although the same ENOSPC in a bare file error
  // would be refined to file.disk_full. The errno in the cause still tells that the disk was full.
  EXPECT_EQ(wrapped.code(), "file.io");
  EXPECT_EQ(wrapped.cause(), (IoError{"create_part_file", ENOSPC}));

  const StageError walk = to_stage_error("source_validation", DirectoryError::io_error("read_manifest_directory", EIO));
  // EIO has no category of its own and appears as Uncategorized, so here the errno is what
  // identifies the failure.
  EXPECT_EQ(walk.describe(),
            "stage=source_validation code=directory.io operation=read_manifest_directory kind=Uncategorized errno=5");
}

TEST(DirectoryErrorCodes, KindsAndWrappedFiles) {
  EXPECT_EQ(directory_error_code(DirectoryError::io_error("read_manifest_directory", EIO)),
            "directory.io");
  // A wrapped file error keeps its file code: the same EIO gives directory.io when the directory
  // layer raises it and file.io when it comes from a file.
  EXPECT_EQ(directory_error_code(DirectoryError::wrap(FileError::io_error("x", EIO))), "file.io");
  // The reason does not change the code; it shows in the describe line.
  for (auto reason : {UnsafePathReason::Empty, UnsafePathReason::Symlink, UnsafePathReason::OutsideRoot})
    EXPECT_EQ(directory_error_code(DirectoryError::wrap(FileError::unsafe(reason))), "file.unsafe_path");
  // One error type covers several prefixes: most codes begin with manifest or directory, but
  // cancelled and total_too_large belong to transfer and selection. The prefix therefore does not
  // tell which type an error had.
  const std::pair<DirectoryErrorKind, const char*> table[] = {
      {DirectoryErrorKind::root_not_directory, "manifest.root_not_directory"},
      {DirectoryErrorKind::selected_source_not_regular, "manifest.selected_source_not_regular"},
      {DirectoryErrorKind::symlink_source, "manifest.symlink_source"},
      {DirectoryErrorKind::special_source, "manifest.special_source"},
      {DirectoryErrorKind::non_utf8_path, "manifest.non_utf8_path"},
      {DirectoryErrorKind::directory_too_wide, "manifest.directory_too_wide"},
      {DirectoryErrorKind::too_many_entries, "manifest.too_many_entries"},
      {DirectoryErrorKind::too_deep, "manifest.too_deep"},
      {DirectoryErrorKind::total_bytes_overflow, "manifest.total_bytes_overflow"},
      {DirectoryErrorKind::case_collision, "manifest.case_collision"},
      {DirectoryErrorKind::existing_case_collision, "directory.existing_case_collision"},
      {DirectoryErrorKind::destination_symlink, "directory.destination_symlink"},
      {DirectoryErrorKind::destination_outside_root, "directory.destination_outside_root"},
      {DirectoryErrorKind::conflict_requires_decision, "directory.conflict_requires_decision"},
      {DirectoryErrorKind::conflict_type_mismatch, "directory.conflict_type_mismatch"},
      {DirectoryErrorKind::no_available_rename, "directory.no_available_rename"},
      {DirectoryErrorKind::invalid_order, "manifest.invalid_order"},
      {DirectoryErrorKind::invalid_concurrency, "directory.invalid_concurrency"},
      {DirectoryErrorKind::worker_stopped, "directory.worker_stopped"},
      {DirectoryErrorKind::cancelled, "transfer.cancelled"},
      {DirectoryErrorKind::link_target_invalid, "manifest.link_target_invalid"},
      {DirectoryErrorKind::total_too_large, "selection.total_too_large"},
  };
  for (auto [kind, code] : table) EXPECT_EQ(directory_error_code(DirectoryError::of(kind)), code);
}

TEST(DirectoryErrorCodes, SystemErrorsInFolderDomain) {
  // Refined codes keep the file prefix in the folder domain too; the fallback is what differs,
  // directory.io instead of file.io.
  EXPECT_EQ(directory_io_error_code(EACCES), "file.permission_denied");
  EXPECT_EQ(directory_io_error_code(ENOSPC), "file.disk_full");
  // 28 is ENOSPC on Linux, the number that the describe lines print.
  EXPECT_EQ(directory_io_error_code(28), "file.disk_full");
  EXPECT_EQ(directory_io_error_code(ENOENT), "directory.io");
}

// Both layers read the one errno table through the carried IoError: the
// refined code, the describe line and the stage cause agree on the kind,
// also for a failure that has a category and no error number.
TEST(DirectoryErrorCodes, CarriedIoErrorDecidesCodeAndLine) {
  // Each row gives one IoError, the code expected from either layer and the tail shared by both
  // describe lines. The codes part where nothing refines them, as in the UnexpectedEof row. EDQUOT
  // shares file.disk_full with ENOSPC but keeps its own category, QuotaExceeded.
  const struct {
    IoError io;
    const char* file_code;
    const char* directory_code;
    const char* fields;
  } cases[] = {
      {IoError::from_errno("create_destination_directory", EPERM), "file.permission_denied", "file.permission_denied",
       "operation=create_destination_directory kind=PermissionDenied errno=1"},
      {IoError::from_errno("write_package_entry", EDQUOT), "file.disk_full", "file.disk_full",
       "operation=write_package_entry kind=QuotaExceeded errno=122"},
      {IoError::of_kind("read_package_file", IoErrorKind::UnexpectedEof), "file.io", "directory.io",
       "operation=read_package_file kind=UnexpectedEof errno=0"},
  };
  for (const auto& c : cases) {
    // A failed check names its row by the operation, which differs in each row.
    SCOPED_TRACE(c.io.operation);
    const FileError file = FileError::io_error(c.io);
    EXPECT_EQ(file_error_code(file), c.file_code);
    EXPECT_EQ(file.describe(), std::string("file.io ") + c.fields);
    // The cause must come out equal to the value put in, so the conversion may not rebuild it from
    // the code or the errno.
    EXPECT_EQ(to_stage_error("persistence", file).cause(), c.io);
    const DirectoryError folder = DirectoryError::io_error(c.io);
    // Passes the whole IoError rather than a bare errno, since the UnexpectedEof row has no number
    // to go by.
    EXPECT_EQ(directory_io_error_code(folder.io), c.directory_code);
    EXPECT_EQ(folder.describe(), std::string("directory.io ") + c.fields);
    EXPECT_EQ(to_stage_error("destination_preparation", folder).cause(), c.io);
  }
}

}  // namespace
}  // namespace tarnuvo::files
