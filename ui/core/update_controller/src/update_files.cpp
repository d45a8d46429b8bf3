/*
 * Handles the files an update passes through on disk: checking a package, copying the updater,
 * writing the handoff that tells it what to do, and cleaning up at the next start. The handoff,
 * the updater copy and the staged build number share one folder under the support folder, with the
 * health file beside it. writeStagedBuild() leaves the number that startupCleanup() later compares
 * with the running build to choose between renewing the handoff and discarding the files.
 */
#include "tarnuvo/ui/update_controller/update_files.hpp"

#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/ui/core/small_file.hpp"

namespace tarnuvo::ui {
namespace fs = std::filesystem;
namespace {

CoreError fromIo(IoError error) { return CoreError{CoreErrorKind::io, std::move(error)}; }

Result<void, CoreError> makeFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(CoreError{CoreErrorKind::io, IoError::from_errno("create_directories", ec.value())});
  }
  return {};
}

Result<void, CoreError> writeSmall(const fs::path& target, std::string_view text) {
  if (auto made = makeFolder(target.parent_path()); !made) {
    return fail(made.error());
  }
  auto written = atomic_write_file(target, text, 0644);
  if (!written) {
    return fail(fromIo(written.error()));
  }
  return {};
}

// The executable's folder takes a file: created and removed again.
bool folderWritable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return false;
  }
  const fs::path probe = folder / ".tarnuvo-update-probe";
  // Without O_EXCL, a probe left behind by an interrupted run is simply reused, while O_NOFOLLOW
  // refuses a link of that name. Creating a real file also catches cases the permission bits do
  // not show, such as a read-only mount.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

// Copies a regular file (no link followed) to a temporary name in `folder`
// with the source's mode, then renames it to `name`.
bool copyUpdater(const fs::path& source, const fs::path& folder, std::string_view name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then rejects.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  const fs::path temporary = folder / (std::string(name) + ".tmp");
  ::unlink(temporary.c_str());
  // O_EXCL fails if the name exists, which is why a leftover temporary file is unlinked first.
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      st.st_mode & 07777));
  if (!out) {
    return false;
  }
  std::array<char, 65'536> buffer{};
  bool ok = true;
  while (ok) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got == 0) {
      break;
    }
    if (got < 0) {
      // An interrupted read is tried again; any other error ends the loop with ok false.
      ok = errno == EINTR;
      continue;
    }
    // write() may take fewer bytes than asked, so the rest of the block is offered again from done
    // onwards.
    for (ssize_t done = 0; done < got && ok;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        ok = errno == EINTR;
      } else {
        done += put;
      }
    }
  }
  // The mode given to open() is cut down by the umask, so it is set again here. The data is synced
  // before the rename so that the final name does not end up on incomplete content after a crash.
  ok = ok && ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0;
  // Closed before the file gets its final name, because Linux refuses to execute a file that is
  // still open for writing.
  out.reset();
  ok = ok && ::rename(temporary.c_str(), (folder / std::string(name)).c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
  }
  return ok;
}

}  // namespace

fs::path updateFolder(const fs::path& support) { return support / "updates" / "apply"; }
fs::path healthFile(const fs::path& support) { return support / "updates" / "health"; }
std::string partFileName(std::int64_t build) { return std::to_string(build) + ".part"; }

bool verifyPackageNow(const fs::path& file, std::int64_t size, const QString& sha256Hex) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The size is compared first, which spares hashing a file that cannot match. The checks and the
  // hash use the same descriptor, so replacing the path in between has no effect.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
    return false;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return false;
  }
  std::array<unsigned char, 1 << 20> buffer{};
  std::int64_t total = 0;
  bool ok = true;
  while (ok) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got == 0) {
      break;
    }
    if (got < 0) {
      ok = errno == EINTR;
      continue;
    }
    total += got;
    ok = EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got)) == 1;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The bytes read are counted again, as the file could have grown or shrunk since fstat().
  ok = ok && total == size && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) {
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  QString hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xaf becomes "af". The comparison is case-sensitive, so
    // sha256Hex must be in lower case.
    hex.append(QLatin1Char(kHex[digest[i] >> 4]));
    hex.append(QLatin1Char(kHex[digest[i] & 0xf]));
  }
  return hex == sha256Hex;
}

QFuture<bool> verifyPackage(const fs::path& file, std::int64_t size, const QString& sha256Hex) {
  // The arguments are captured by value because the check runs on a pool thread after this call
  // has returned.
  return QtConcurrent::run([file, size, sha256Hex] { return verifyPackageNow(file, size, sha256Hex); });
}

// Puts one argument on each line, so paths with spaces need no quoting.
std::string handoffText(const HandoffInput& input) {
  const fs::path folder = updateFolder(input.support);
  const std::string lines[] = {
      "apply",
      "--platform",
      "linux",
      "--package",
      (folder / std::string(kPackageName)).string(),
      "--app",
      input.executable.string(),
      "--wait-pid",
      std::to_string(input.processId),
      "--build",
      std::to_string(input.stagedBuild),
      "--health",
      healthFile(input.support).string(),
      "--work",
      folder.string(),
      "--relaunch",
      input.relaunch ? "true" : "false",
  };
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

Result<HandoffOutcome, CoreError> writeHandoff(const HandoffInput& input) {
  const fs::path folder = updateFolder(input.support);
  if (auto made = makeFolder(folder); !made) {
    return fail(made.error());
  }
  const fs::path appFolder = input.executable.parent_path();
  // Both failures mean that the update cannot be applied from here, which is an outcome and not an
  // error. No new handoff is written in that case.
  if (!folderWritable(appFolder) || !copyUpdater(appFolder / std::string(kUpdaterName), folder, kUpdaterName)) {
    return HandoffOutcome::manualInstall;
  }
  // Written last, so that a new handoff appears only after the updater copy it depends on.
  auto written = atomic_write_file(folder / "handoff", handoffText(input), 0600);
  if (!written) {
    return fail(fromIo(written.error()));
  }
  return HandoffOutcome::written;
}

Result<void, CoreError> writeHealth(const fs::path& support, std::int64_t build) {
  return writeSmall(healthFile(support), std::to_string(build));
}

Result<void, CoreError> writeStagedBuild(const fs::path& support, std::int64_t build) {
  return writeSmall(updateFolder(support) / "build", std::to_string(build));
}

void discardUpdateFiles(const fs::path& folder, std::int64_t keepBuild) {
  // With keepBuild 42, "42.part" stays and "41.part" goes.
  const std::string kept = partFileName(keepBuild);
  std::error_code ec;
  // The error_code forms do not throw: a missing folder sets ec and the loop is never entered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool stale = (name.ends_with(".part") && name != kept) || name == "build" || name == "handoff" ||
                       name == kPackageName || name == kManifestName;
    if (!stale) {
      continue;
    }
    // symlink_status: a link of such a name goes, not what it points at.
    std::error_code typeError;
    const auto type = it->symlink_status(typeError).type();
    if (!typeError && type != fs::file_type::directory) {
      ::unlink(it->path().c_str());
    }
  }
}

std::optional<std::int64_t> startupCleanup(const HandoffInput& input, std::int64_t runningBuild) {
  // Comes first, before anything is cleaned up. If it cannot be written, the update files are left
  // as they are.
  if (!writeHealth(input.support, runningBuild)) {
    return std::nullopt;
  }
  const fs::path folder = updateFolder(input.support);
  if (!makeFolder(folder)) {
    return std::nullopt;
  }
  auto text = read_small_file(folder / "build", 64);
  if (!text) {
    return std::nullopt;
  }
  std::int64_t staged = 0;
  // 18 digits always fit in 64 bits, so stoll cannot throw on what passes here.
  const bool digits = !text->empty() && text->find_first_not_of("0123456789") == std::string::npos &&
                      text->size() <= 18;
  if (digits) {
    staged = std::stoll(*text);
  }
  // Running 41 with 42 staged means the update is still waiting, so 42 is returned. Running 42
  // with 42 staged means it has arrived, and the files are discarded.
  if (digits && staged > runningBuild) {
    // An earlier handoff names the process that wrote it, so it is renewed with the current
    // process id and executable path.
    HandoffInput again = input;
    again.stagedBuild = staged;
    again.relaunch = false;
    (void)writeHandoff(again);
    return staged;
  }
  discardUpdateFiles(folder, 0);
  return std::nullopt;
}

}  // namespace tarnuvo::ui
