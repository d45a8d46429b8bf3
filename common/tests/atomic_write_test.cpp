/*
 * Checks `atomic_write_file` from three sides: the result on disk, the behaviour when a step
 * fails, and the order of its system calls. Failures come from a real obstacle, such as a folder
 * in the way or a full tmpfs, or from a `FileSystem` subclass that refuses one chosen step. The
 * order is checked by running this same program again under strace with only the scenario test
 * selected, then walking its log with a small state machine. Most tests also compare the folder's
 * full listing, which exposes a temporary file left behind.
 */
#include "tarnuvo/common/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo {
namespace {

using testing::TempDir;

// Directory order is unspecified, hence the sort. Names with a leading dot are included, so
// temporaries show up.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesAndReplacesWithRequestedMode) {
  TempDir dir;
  auto target = dir / "device.identity";
  ASSERT_TRUE(atomic_write_file(target, "first", 0600));
  // The target now exists with 0600; the new mode must come from this call and not from the file
  // being replaced.
  ASSERT_TRUE(atomic_write_file(target, "second", 0644));
  EXPECT_EQ(testing::read_file(target), "second");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"device.identity"});
}

// The file gets the mode the caller asked for, whatever the umask: a narrow
// umask must not narrow a public file, a wide one must not widen a key.
TEST(AtomicWrite, RequestedModeWhateverTheUmask) {
  // Applied by a plain create, umask 077 would turn 0644 into 0600 and 027 would turn it into
  // 0640. Umask 0 would let through any wider mode used on the way.
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{077, 0644}, {077, 0600}, {0, 0600}, {027, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    TempDir dir;
    const auto target = dir / "key";
    // The umask belongs to the whole process. It is put back before the assertions, because a
    // failing ASSERT returns from the test and would leave the changed mask to the tests after it.
    const mode_t old_mask = ::umask(c.umask);
    auto created = atomic_write_file(target, "first", c.mode);
    auto replaced = atomic_write_file(target, "second", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(created);
    ASSERT_TRUE(replaced);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(testing::read_file(target), "second");
  }
}

TEST(AtomicWrite, FailureLeavesNoTemporaryAndKeepsTarget) {
  TempDir dir;
  // A folder in place of the target makes the final rename fail.
  auto target = dir / "occupied";
  std::filesystem::create_directory(target);
  testing::write_file(target / "inside", "kept");
  auto result = atomic_write_file(target, "secret key material", 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "rename_temporary");
  // The listing holds only the folder, so the temporary was removed after the failed rename.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(testing::read_file(target / "inside"), "kept");
}

TEST(AtomicWrite, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir temp;
  // Declared after `temp`, so it is unmounted before the folder holding the mount point is
  // removed.
  testing::SmallTmpfs small(temp / "small");
  if (!small.mounted()) GTEST_SKIP() << small.error();
  const auto target = temp / "small" / "peer.trust";
  ASSERT_TRUE(atomic_write_file(target, "old contents", 0600));
  // 2 << 20 is 2097152 bytes, against the 1 MiB default size of the tmpfs.
  const std::string big(2 << 20, 'x');  // twice what the file system holds
  auto result = atomic_write_file(target, big, 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "write_temporary");
  EXPECT_EQ(result.error().code(), "io.no_space");
  EXPECT_EQ(testing::read_file(target), "old contents");
  EXPECT_EQ(entries(temp / "small"), std::vector<std::string>{"peer.trust"});
}

// Fails one step of the temporary file's life with a chosen errno (or, for
// the write, by taking nothing) and counts the removals asked of it.
class TemporaryStepFails : public FileSystem {
 public:
  // `write` fails with the chosen errno after a first short piece, whereas `write_nothing` returns
  // 0 as if no byte had been taken, and leaves errno alone.
  enum class Step { create, chmod, write, write_nothing, sync, rename };
  TemporaryStepFails(Step step, int error) : step_(step), error_(error) {}

  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    // Only opens that create are refused; opening the folder carries no O_CREAT and goes through.
    if (step_ == Step::create && (flags & O_CREAT) != 0) return refuse();
    return FileSystem::openat(dirfd, name, flags, mode);
  }
  int fchmod(int fd, mode_t mode) override { return step_ == Step::chmod ? refuse() : FileSystem::fchmod(fd, mode); }
  ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
    if (step_ == Step::write_nothing) return 0;
    // The first piece lands, the next one fails: a half-written temporary.
    if (step_ == Step::write && offset > 0) return refuse();
    // With `write`, at most 3 bytes land at offset 0. The caller then has to continue at offset 3,
    // and that call is refused.
    return FileSystem::pwrite(fd, data, step_ == Step::write ? std::min<std::size_t>(length, 3) : length, offset);
  }
  int fsync(int fd) override {
    struct stat st {};
    // The folder is flushed through this same method, so the check for a regular file limits the
    // failure to the temporary.
    if (step_ == Step::sync && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return refuse();
    return FileSystem::fsync(fd);
  }
  int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) override {
    if (step_ == Step::rename) return refuse();
    return FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
  }
  int unlinkat(int dirfd, const char* name, int flags) override {
    // Counted before the call is passed on, so an attempt counts even if the removal itself fails.
    ++removals;
    return FileSystem::unlinkat(dirfd, name, flags);
  }

  int removals = 0;

 private:
  // Fails the way a system call does: the reason in errno and -1 as the result.
  int refuse() {
    errno = error_;
    return -1;
  }
  Step step_;
  int error_;
};

// Whichever step of the temporary file fails, the target keeps its old
// content, the temporary goes, and the error names the step and its errno.
TEST(AtomicWrite, FailingStepKeepsTheTargetAndRemovesTheTemporary) {
  using Step = TemporaryStepFails::Step;
  // Two different errnos may share a code: EACCES and EPERM both give io.permission_denied, while
  // EIO, EXDEV and the 0 of an empty write give the general io.failed.
  const struct {
    Step step;
    int error;
    const char* operation;
    const char* code;
    int removals;  // the create fails before there is anything to remove
  } cases[] = {
      {Step::create, EACCES, "create_temporary", "io.permission_denied", 0},
      {Step::chmod, EPERM, "chmod_temporary", "io.permission_denied", 1},
      {Step::write, ENOSPC, "write_temporary", "io.no_space", 1},
      {Step::write_nothing, 0, "write_temporary", "io.failed", 1},
      {Step::sync, EIO, "sync_temporary", "io.failed", 1},
      {Step::rename, EXDEV, "rename_temporary", "io.failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + std::string(" errno ") + std::to_string(c.error));
    TempDir dir;
    const auto target = dir / "peer.trust";
    // Written through the real file system, so there is old content to lose when the second write
    // fails.
    ASSERT_TRUE(atomic_write_file(target, "old contents", 0600));
    TemporaryStepFails failing(c.step, c.error);
    // The text is longer than the 3 bytes the failing write lets through, so a second piece is
    // needed.
    const auto result = atomic_write_file(target, "new and longer contents", 0644, failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, c.operation);
    EXPECT_EQ(result.error().os_error, c.error);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(failing.removals, c.removals);
    EXPECT_EQ(testing::read_file(target), "old contents");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"peer.trust"});
  }
}

TEST(AtomicWrite, MissingFolderIsReported) {
  TempDir dir;
  auto result = atomic_write_file(dir / "missing" / "file", "x");
  // Creating the temporary is the first step that needs the folder, so the error names that step
  // and not the rename.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "create_temporary");
  EXPECT_EQ(result.error().code(), "io.not_found");
}

// A write cut short by a crash leaves its temporary file; only regular files
// of exactly that naming for exactly that target are removed.
TEST(AtomicWrite, LeftoversOfTheTargetAreRemovedAndNothingElse) {
  TempDir dir;
  const auto target = dir / "device.identity";
  testing::write_file(target, "key");
  // The pattern is a dot, the target's name, a dot, sixteen lower-case hexadecimal digits and
  // ".tmp". Each file below breaks it in one way: upper-case digits, too few digits, another
  // target, or no digits at all.
  const std::string ours = ".device.identity.0123456789abcdef.tmp";
  testing::write_file(dir / ours, "half");
  testing::write_file(dir / ".device.identity.0123456789ABCDEF.tmp", "not our digits");
  testing::write_file(dir / ".device.identity.0123.tmp", "short");
  testing::write_file(dir / ".peer.trust.0123456789abcdef.tmp", "another target");
  testing::write_file(dir / "device.identity.tmp", "other");
  // This folder and the link after it have fitting names, so only their file type keeps them from
  // being removed.
  std::filesystem::create_directory(dir / ".device.identity.aaaaaaaaaaaaaaaa.tmp");
  std::filesystem::create_symlink(target, dir / ".device.identity.bbbbbbbbbbbbbbbb.tmp");
  EXPECT_TRUE(is_atomic_write_temporary(ours, "device.identity"));
  EXPECT_EQ(remove_atomic_write_leftovers(target), 1u);
  // Sorted by byte value: ".0123.tmp" precedes ".0123456789ABCDEF.tmp" because a dot sorts before
  // the digit 4.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".device.identity.0123.tmp", ".device.identity.0123456789ABCDEF.tmp",
                                      ".device.identity.aaaaaaaaaaaaaaaa.tmp", ".device.identity.bbbbbbbbbbbbbbbb.tmp",
                                      ".peer.trust.0123456789abcdef.tmp", "device.identity", "device.identity.tmp"}));
  EXPECT_EQ(testing::read_file(target), "key");
}

// Run under strace by the test below; does nothing on its own.
TEST(AtomicWriteTraceScenario, Run) {
  // The variable is set only on the command line built by the test below; in an ordinary run the
  // scenario is skipped.
  const char* dir = std::getenv("TARNUVO_TRACE_ROOT");
  if (dir == nullptr) GTEST_SKIP() << "only run under strace by AtomicWriteTrace";
  ASSERT_TRUE(atomic_write_file(std::filesystem::path(dir) / "traced.key", "secret", 0600));
}

// The system calls of one write, in order: an exclusive no-follow create of
// the temporary file, its flush, the rename over the target, then a flush of
// the folder.
TEST(AtomicWriteTrace, ExclusiveCreateFlushRenameFolderFlush) {
  if (!testing::have_program("strace")) GTEST_SKIP() << "strace is not installed";
  TempDir temp;
  const auto log = temp / "trace.log";
  const auto root = temp / "root";
  std::filesystem::create_directory(root);
  // LeakSanitizer cannot run under ptrace; the traced run checks calls, not leaks.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 TARNUVO_TRACE_ROOT=" + testing::shell_quote(root.string()) +
                              " strace -f -qq -e trace=open,openat,fchmod,fsync,fdatasync,rename,renameat,renameat2,close"
                              " -o " + testing::shell_quote(log.string()) + " /proc/" + std::to_string(::getpid()) +
                              "/exe --gtest_filter=AtomicWriteTraceScenario.Run >/dev/null 2>&1";
  // The command starts this very program through /proc/<pid>/exe. The pid is written out because
  // "self" would mean whichever process opens the path. This process waits here meanwhile, so the
  // entry stays valid.
  const auto run = testing::run_command(command);
  // Without a log strace did not get to work, which is a reason to skip. With a log, a nonzero
  // exit is a real failure.
  if (run.exit_code != 0 && !std::filesystem::exists(log)) GTEST_SKIP() << "strace could not trace";
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_EQ(testing::read_file(root / "traced.key"), "secret");

  // Each line: "<pid> <call>(<arguments>) = <result>"; anything else is skipped.
  struct Call {
    std::string name, args, result;
  };
  // `12 openat(AT_FDCWD, "/x", O_RDONLY) = 3` gives the name openat, the text between the
  // parentheses and the result 3. An unfinished call has no " = " and is skipped.
  const auto parse = [](const std::string& line) -> std::optional<Call> {
    const auto open = line.find('(');
    const auto equals = line.rfind(" = ");
    // Searched backwards from the result, so a parenthesis within an argument does not end the
    // arguments early.
    const auto close = equals == std::string::npos ? equals : line.rfind(')', equals);
    const auto space = line.find(' ');
    if (open == std::string::npos || close == std::string::npos || close < open || space > open) {
      return std::nullopt;
    }
    Call c{line.substr(space + 1, open - space - 1), line.substr(open + 1, close - open - 1), line.substr(equals + 3)};
    // The pid column may be padded with several spaces; those after the first end up in front of
    // the name.
    c.name.erase(0, c.name.find_first_not_of(' '));
    // A failed call prints "-1 ENOENT (...)"; only the "-1" is kept.
    c.result = c.result.substr(0, c.result.find(' '));
    return c;
  };
  const std::string temp_prefix = (root / ".traced.key.").string();
  // The value names the event being waited for, not the last one seen. It only moves forward, one
  // event at a time, so reaching `done` proves that the five events occurred in this order.
  enum Step { created, flushed, renamed, folder_opened, folder_flushed, done } step = created;
  std::string temp_fd, folder_fd;
  std::ifstream in(log);
  for (std::string line; step != done && std::getline(in, line);) {
    const auto parsed = parse(line);
    if (!parsed) continue;
    const std::string &name = parsed->name, &args = parsed->args, &result = parsed->result;
    switch (step) {
      case created:
        if ((name == "openat" || name == "open") && args.find(temp_prefix) != std::string::npos) {
          SCOPED_TRACE(line);
          for (const char* flag : {"O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"}) {
            EXPECT_NE(args.find(flag), std::string::npos) << flag;
          }
          EXPECT_NE(args.find(", 0600"), std::string::npos) << "created for the user only";
          // Descriptors stay text, since they are only compared with the arguments of later calls.
          temp_fd = result;
          step = flushed;
        }
        break;
      case flushed:
        // This catches a plain rename at once. An early renameat or renameat2 is passed over, and
        // the test then ends with the rename reported as missing.
        EXPECT_NE(name, "rename") << "rename before the flush: " << line;
        if ((name == "fsync" || name == "fdatasync") && args == temp_fd) step = renamed;
        break;
      case renamed:
        // The prefix covers rename, renameat and renameat2, whichever the C library or the code
        // uses.
        if (name.starts_with("rename")) {
          EXPECT_NE(args.find(temp_prefix), std::string::npos) << line;
          // The closing quote is part of the search, so the path must end there and a longer name
          // does not match.
          EXPECT_NE(args.find((root / "traced.key\"").string()), std::string::npos) << line;
          step = folder_opened;
        }
        break;
      case folder_opened:
        // Both quotes are included so that a file inside the folder does not match. A folder
        // descriptor opened before the rename does not count, because this state starts only after
        // it.
        if ((name == "openat" || name == "open") && args.find("\"" + root.string() + "\"") != std::string::npos &&
            args.find("O_DIRECTORY") != std::string::npos && result != "-1") {
          folder_fd = result;
          step = folder_flushed;
        }
        break;
      case folder_flushed:
        if (name == "fsync" && args == folder_fd) step = done;
        break;
      case done:
        break;
    }
  }
  // In the order of the `Step` values before `done`, which serve as the index: a new step needs
  // its entry here. The message is built only when the check fails, so `done` itself is not looked
  // up.
  const char* names[] = {"exclusive create of the temporary file", "flush of the temporary file", "rename",
                         "opening of the folder after the rename", "flush of the folder after the rename"};
  EXPECT_EQ(step, done) << "missing: " << names[step];
}

}  // namespace
}  // namespace tarnuvo
