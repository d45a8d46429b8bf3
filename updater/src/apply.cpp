/*
 * Carries one update from hand-off options to a running new build, or back to the old one.
 * `parse_apply_options` fills an `ApplyOptions`; `run_apply` waits for the old process, then hands
 * over to `apply_steps` and logs its outcome. There the order matters: folder rules and package
 * verification come before any change, and the backup must be complete before the installer runs,
 * since `restore_backup` has nothing else to copy from. The verified package travels as an open
 * descriptor from `verify_package` to `run_installer`, so the file that was digested is the one
 * handed on.
 */
#include "tarnuvo/updater/apply.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/updater/digest.hpp"
#include "tarnuvo/updater/manifest.hpp"

namespace tarnuvo::updater {
namespace {

namespace fs = std::filesystem;
using detail::ChildState;

// A lexically normal path without a trailing separator.
fs::path clean(const fs::path& path) {
  // Normalising "/opt/app/" keeps the trailing separator as an empty file name, which would make
  // it differ from "/opt/app" and give the wrong parent. The root has no relative part and is left
  // as it is.
  fs::path out = path.lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Reads a whole file of at most `limit` bytes. A link in the last path component is refused by
// `O_NOFOLLOW`, and an empty file gives an empty string.
UpdateResult<std::string> read_small_file(const fs::path& path, std::size_t limit, std::string_view operation) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(UpdateError::io_errno(operation));
  // One byte more than allowed, so that an oversized file shows itself without a size query: with
  // a limit of 4096, a file of 4096 bytes fills 4096 and passes, while a longer one fills 4097 and
  // is refused.
  std::string text(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(UpdateError::io_errno(operation));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return fail(UpdateError::of(UpdateErrorKind::limit, "file too long"));
  text.resize(filled);
  return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies one file's contents and permission bits; an existing target is truncated. On failure a
// partial target stays behind, and clearing it is left to whoever owns the target tree.
UpdateResult<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  // No-block open: a FIFO must fail here, not hang the copy.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(UpdateError::io_errno("open_source"));
  struct stat st {};
  // The type is taken from the open descriptor rather than the path, so it describes the very file
  // that will be read.
  if (::fstat(in.get(), &st) != 0) return fail(UpdateError::io_errno("stat_source"));
  if (!S_ISREG(st.st_mode)) return fail(UpdateError::io(IoError{"copy_special_file", EINVAL}));
  const mode_t mode = st.st_mode & 07777;
  // Created with owner-only access: the copy is not readable by others while it is incomplete, and
  // a read-only source mode cannot get in the way of writing.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(UpdateError::io_errno("create_target"));
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(UpdateError::io_errno("read_source"));
    }
    if (n == 0) break;
    std::size_t written = 0;
    // A write may accept fewer bytes than offered, so the rest of the piece is offered again
    // before the next read.
    while (written < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n) - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(UpdateError::io_errno("write_target"));
      }
      written += static_cast<std::size_t>(w);
    }
  }
  // Set after the last write, because writing can clear the set-user-ID and set-group-ID bits, and
  // through `fchmod`, which the umask does not affect.
  if (::fchmod(out.get(), mode) != 0) return fail(UpdateError::io_errno("chmod_target"));
  // Some file systems report a failed write only at close; ignoring that would let a damaged
  // backup count as complete.
  if (!out.close_checked()) return fail(UpdateError::io_errno("close_target"));
  return {};
}

// Texts of the process's state, each read from /proc.
enum class Presence { gone, running, unknown };

// Tells whether `pid` still runs `app`. The descriptor pins one process, whereas /proc is looked
// up by number, and a number can be reused; the link is therefore read between two exit checks. A
// process running some other executable counts as gone, which covers a number reused before the
// descriptor was opened.
Presence query_process(int pidfd, std::uint32_t pid, const fs::path& app) {
  auto exited = [&] {
    // A pidfd becomes readable when its process ends; the zero timeout makes this a query, not a
    // wait.
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  if (exited()) return Presence::gone;
  char target[PATH_MAX + 16];
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n < 0) {
    // No such entry means the process went away between the check and the read. Other errors, such
    // as denied access, prove nothing, so `wait_for_exit` keeps polling on them.
    if (errno == ENOENT || errno == ESRCH) return Presence::gone;
    return Presence::unknown;
  }
  const std::string_view exe(target, static_cast<std::size_t>(n));
  // The answer belongs to the process behind the descriptor only while that
  // process still runs.
  if (exited()) return Presence::gone;
  const std::string expected = app.string();
  // Linux appends " (deleted)" to the link when the executable has been unlinked; the old program
  // is still running in that case.
  if (exe == expected || exe == expected + " (deleted)") return Presence::running;
  return Presence::gone;
}

// A failed start is dropped on purpose: callers use this on paths that already return an error of
// their own, and that error is the one to report.
void start_app_detached(const fs::path& app) {
  auto pid = detail::spawn_process({.path = app, .new_session = true});
  (void)pid;
}

// Returns false only for a normal exit with code 0. Code 5 gives "installer exit Some(5)"; death
// by a signal, as after the time limit, has no code and gives "installer exit None".
bool installer_failed_message(int status, std::string& message) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  message = WIFEXITED(status) ? "installer exit Some(" + std::to_string(WEXITSTATUS(status)) + ")"
                              : std::string("installer exit None");
  return true;
}

// Runs the installer from its verified descriptor, bounded; the result is
// its wait status.
UpdateResult<int> run_installer(const ApplyOptions& options, int package, const Clock& clock) {
  // The process group is needed for the time limit below, where the negative pid in `kill`
  // addresses the group. Without it the signal would not reach the installer's helpers.
  auto pid = detail::spawn_process({
      .path = options.package,
      .descriptor = package,
      .arguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                    "/LOG=" + (options.work / "installer.log").string()},
      .null_output = false,
      .own_process_group = true,
  });
  if (!pid) return fail(pid.error());
  const auto deadline = clock.steady_now() + kInstallerLimit;
  for (;;) {
    auto polled = detail::poll_child(*pid);
    if (polled.state == ChildState::ended) return polled.status;
    // The child's state can no longer be told, so it is stopped before returning; an installer
    // left running could still change the installation.
    if (polled.state == ChildState::unknown) {
      detail::kill_and_reap(*pid, true);
      return fail(UpdateError::io_errno("wait_installer"));
    }
    const auto now = clock.steady_now();
    if (now >= deadline) {
      // The whole group goes: an installer's helpers must not outlive it.
      ::kill(-*pid, SIGKILL);
      // The kill still needs a wait, which collects the child and its status. Running out of time
      // is thus not an error here: the status of a killed installer reaches
      // `installer_failed_message` like any other failure.
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    // Capped at the deadline, so the last sleep does not overshoot the limit.
    clock.sleep_until(std::min(now + kInstallerPoll, deadline));
  }
}

// Waits until the started build reports itself. True leaves the process running; on false it has
// either ended or been killed, so that `restore_backup` can replace the files beneath it.
bool wait_for_health(pid_t pid, const fs::path& health, std::uint64_t build, const Clock& clock) {
  const auto deadline = clock.steady_now() + kHealthWait;
  for (;;) {
    // Read before the process is polled, so a report already present wins even if the process has
    // ended since. A file left by an older build does not count, because its number is too low.
    if (read_health_build(health, build)) return true;
    auto polled = detail::poll_child(pid);
    if (polled.state == ChildState::unknown) {
      detail::kill_and_reap(pid, false);
      return false;
    }
    if (polled.state == ChildState::ended) {
      // It may have written its report just before it ended.
      return read_health_build(health, build);
    }
    const auto now = clock.steady_now();
    if (now >= deadline) {
      detail::kill_and_reap(pid, false);
      return false;
    }
    clock.sleep_until(std::min(now + kHealthPoll, deadline));
  }
}

// Puts the backup in place of the installation: the installer's result is
// moved aside, the backup copied into a fresh folder, the aside tree removed.
// A failed copy puts the installer's result back, so no mix remains.
UpdateResult<void> restore_backup(const fs::path& backup, const fs::path& install, const ApplyEnvironment& env) {
  // A sibling of the installation, so a plain rename moves it: "/opt/tarnuvo" becomes
  // "/opt/.tarnuvo.replaced".
  const auto aside = install.parent_path() / ("." + install.filename().string() + ".replaced");
  // A leftover from an earlier restore has to go first, since a folder cannot be renamed onto one
  // that is not empty.
  if (auto removed = env.remove_tree(aside); !removed) return removed;
  std::error_code ec;
  // The installer may have removed the folder altogether. Then there is nothing to move aside, and
  // `copy_tree` creates it anew.
  const bool had_install = fs::exists(fs::symlink_status(install, ec));
  if (had_install && ::rename(install.c_str(), aside.c_str()) != 0) {
    return fail(UpdateError::io_errno("move_installation_aside"));
  }
  if (auto copied = copy_tree(backup, install); !copied) {
    if (had_install) {
      (void)env.remove_tree(install);
      ::rename(aside.c_str(), install.c_str());
    }
    return copied;
  }
  (void)env.remove_tree(aside);
  return {};
}

}  // namespace

// Each option read leaves the map, so whatever remains afterwards was unknown to `apply`. The
// first rule broken decides the error.
UpdateResult<ApplyOptions> parse_apply_options(OptionMap& options, const fs::path& updater_folder) {
  ApplyOptions out;
  for (auto [name, into] : {std::pair{"package", &out.package}, std::pair{"app", &out.app},
                            std::pair{"health", &out.health}, std::pair{"work", &out.work}}) {
    auto path = take_path_option(options, name);
    if (!path) return fail(path.error());
    *into = std::move(*path);
  }
  auto platform = take_option(options, "platform");
  // All three platform words are accepted here; whether the word fits this build is decided later,
  // in `apply_steps`.
  if (!platform) return fail(UpdateError::of(UpdateErrorKind::unsupported_platform, "platform missing"));
  if (*platform == "macos") {
    out.platform = Platform::macos;
  } else if (*platform == "windows") {
    out.platform = Platform::windows;
  } else if (*platform == "linux") {
    out.platform = Platform::linux;
  } else {
    return fail(UpdateError::of(UpdateErrorKind::unsupported_platform, "unknown platform"));
  }
  auto pid = take_u64_option(options, "wait-pid");
  if (!pid) return fail(pid.error());
  if (*pid < 1 || *pid > UINT32_MAX) return fail(UpdateError::invalid("wait-pid out of range"));
  out.wait_pid = static_cast<std::uint32_t>(*pid);
  auto build = take_u64_option(options, "build");
  if (!build) return fail(build.error());
  if (*build == 0) return fail(UpdateError::invalid("build is 0"));
  out.build = *build;
  auto relaunch = take_text_option(options, "relaunch");
  if (!relaunch) return fail(relaunch.error());
  if (*relaunch != "true" && *relaunch != "false") return fail(UpdateError::invalid("relaunch is not true or false"));
  out.relaunch = *relaunch == "true";
  if (out.health.filename() != "health") return fail(UpdateError::invalid("health file name"));

  // The hand-off names only the updater's own files.
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a path through a link still matches.
  // Both must exist; a failed lookup is a refusal.
  if (!fs::equivalent(out.work, updater_folder, ec) || ec) {
    return fail(UpdateError::invalid("work is not the updater's folder"));
  }
  const auto work = clean(out.work);
  const auto package = clean(out.package);
  // Compared after normalising, so with work "/u/updater" the package "/u/updater/x/../setup"
  // passes as "/u/updater/setup", while "/u/updater/x/setup" is refused.
  if (package.parent_path() != work || !package.has_filename() || package.filename() == "..") {
    return fail(UpdateError::invalid("package is not in the work folder"));
  }
  // With work "/u/updater" the only accepted file is "/u/health".
  if (clean(out.health) != work.parent_path() / "health") {
    return fail(UpdateError::invalid("health is not beside the work folder"));
  }
  return out;
}

void append_log_line(const fs::path& log, std::string_view message, const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is logged as 0.
  std::string line = std::to_string(seconds < 0 ? 0 : seconds);
  line += ' ';
  line += message;
  line += '\n';
  // Opened anew for each line and in append mode, with the line handed over in a single write, so
  // entries land at the end of the log.
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  ssize_t ignored = ::write(fd.get(), line.data(), line.size());
  (void)ignored;
}

// The state is checked at least once, even with a timeout of zero, and the deadline is tested only
// after a check.
bool wait_for_exit(std::uint32_t pid, const fs::path& app, std::chrono::nanoseconds timeout, const Clock& clock) {
  const auto deadline = clock.steady_now() + timeout;
  UniqueFd pidfd;
  for (;;) {
    Presence presence = Presence::unknown;
    if (!pidfd) {
      // Opened once and kept, so later turns watch the same process. ESRCH means the number is
      // unused, hence gone; after other failures the presence stays unknown and the next turn
      // tries again.
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
      if (!pidfd && errno == ESRCH) presence = Presence::gone;
    }
    if (pidfd) presence = query_process(pidfd.get(), pid, app);
    if (presence == Presence::gone) return true;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    clock.sleep_until(std::min(now + std::chrono::duration_cast<Clock::SteadyTime::duration>(kExitPoll), deadline));
  }
}

UpdateResult<void> remove_tree(const fs::path& folder) {
  std::error_code ec;
  // A folder that does not exist is no error, so callers can clear a place without looking first.
  // Links inside the tree are removed, not followed.
  fs::remove_all(folder, ec);
  if (ec) return fail(UpdateError::io(IoError{"remove_tree", ec.value()}));
  return {};
}

fs::path user_home() {
  // An empty `HOME` counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    // `pw_dir` points into the local buffer; the conversion to a path copies the text before the
    // buffer goes.
    return found->pw_dir;
  }
  return {};
}

namespace {

// Folders that hold many programs' files: replacing one would replace theirs.
constexpr std::array<std::string_view, 10> kSharedProgramFolders = {
    "/usr/bin",       "/usr/sbin",       "/usr/lib",       "/usr/lib64",       "/usr/libexec",
    "/usr/local/bin", "/usr/local/sbin", "/usr/local/lib", "/usr/local/lib64", "/usr/local/libexec",
};

// The folder with links resolved where it exists, else as written.
fs::path resolved(const fs::path& folder) {
  // `canonical` fails when a component does not exist, which is why the written form is the
  // fallback.
  std::error_code ec;
  auto real = fs::canonical(folder, ec);
  return ec ? clean(folder) : real;
}

}  // namespace

// With an empty `home` the home folder rule is skipped; the others still hold.
UpdateResult<void> check_installation(const fs::path& app, const fs::path& home) {
  using enum UpdateErrorKind;
  if (!app.has_filename() || !app.has_parent_path() || app.filename() == "." || app.filename() == "..") {
    return fail(UpdateError::of(incompatible, "application path names no file"));
  }
  // Both spellings face the rules: the written one as the user sees it, the
  // resolved one as the copy and the restore would walk it.
  for (const auto& folder : {clean(app.parent_path()), resolved(app.parent_path())}) {
    if (!folder.is_absolute()) return fail(UpdateError::of(incompatible, "installation folder is relative"));
    if (folder == folder.root_path()) return fail(UpdateError::of(incompatible, "installation folder is the root"));
    // "/opt" is refused here because its parent is the root, while "/opt/tarnuvo" goes on to the
    // next rule.
    if (folder.parent_path() == folder.root_path()) {
      return fail(UpdateError::of(incompatible, "installation folder is a top-level folder"));
    }
    for (auto shared : kSharedProgramFolders) {
      // Only the shared folder itself is refused; an application's own folder below it, such as
      // "/usr/lib/tarnuvo", passes.
      if (folder == fs::path(shared)) {
        return fail(UpdateError::of(incompatible, "installation folder is a shared program folder"));
      }
    }
    if (!home.empty() && (folder == clean(home) || folder == resolved(home))) {
      return fail(UpdateError::of(incompatible, "installation folder is the home folder"));
    }
  }
  struct stat st {};
  // `lstat` does not follow a link in the last component, so an `app` that is itself a link is
  // refused, though links in the folders above it are accepted.
  if (::lstat(app.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(UpdateError::of(incompatible, "application is not a regular file in its folder"));
  }
  return {};
}

// Walks the tree depth first and stops at the first failure, leaving what was copied so far. An
// existing `to` is merged into rather than emptied, so callers that need an exact copy must clear
// it beforehand.
UpdateResult<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(UpdateError::io(IoError{"create_folder", ec.value()}));
  struct stat folder {};
  if (::stat(from.c_str(), &folder) != 0) return fail(UpdateError::io_errno("stat_folder"));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
  if (!dir) return fail(UpdateError::io_errno("list_folder"));
  for (;;) {
    // `readdir` returns null both at the end and on failure; only `errno`, cleared before the
    // call, tells them apart. Without that, a read error could pass for a complete backup.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(UpdateError::io_errno("list_folder"));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto source = from / name;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return fail(UpdateError::io_errno("stat_entry"));
    // One link anywhere fails the whole copy. For the backup this means that the update ends
    // before the installer starts.
    if (S_ISLNK(st.st_mode)) return fail(UpdateError::of(UpdateErrorKind::cache_invalid, "symbolic link"));
    // Everything that is not a folder goes to `copy_regular_file`, which turns away devices, pipes
    // and sockets.
    UpdateResult<void> copied = S_ISDIR(st.st_mode) ? copy_tree(source, to / name) : copy_regular_file(source, to / name);
    if (!copied) return copied;
  }
  // Last, so that a read-only folder still receives its contents.
  if (::chmod(to.c_str(), folder.st_mode & 07777) != 0) return fail(UpdateError::io_errno("chmod_folder"));
  return {};
}

// For build 120, " 120\n" and "121" are accepted and "119" is not. A missing, oversized, empty or
// malformed file is simply false. A report caught half written, such as "12" for "120", reads as
// too low and is looked at again on the next poll.
bool read_health_build(const fs::path& health, std::uint64_t build) {
  auto text = read_small_file(health, 4096, "read_health");
  if (!text || !utf8::is_valid(*text)) return false;
  std::string_view rest = *text;
  // Trim white space in the Unicode sense at both ends.
  for (;;) {
    std::size_t pos = 0;
    auto c = utf8::decode_next(rest, pos);
    if (!c || !utf8::is_white_space(*c)) break;
    rest.remove_prefix(pos);
  }
  while (!rest.empty()) {
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the start of the last
    // character. A no-break space, C2 A0, is found at A0 and stepped back to C2, then removed
    // whole. The validity check above makes sure that a lead byte is there.
    std::size_t start = rest.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xc0) == 0x80) --start;
    std::size_t pos = start;
    auto c = utf8::decode_next(rest, pos);
    if (!c || !utf8::is_white_space(*c)) break;
    rest.remove_suffix(rest.size() - start);
  }
  auto value = parse_u64(rest);
  return value && *value >= build;
}

// Cheap and decisive checks come first: signature, then manifest fields, then the package's
// contents. No field of the manifest is looked at before its signature has verified.
UpdateResult<UniqueFd> verify_package(const ApplyOptions& options, const ApplyEnvironment& env) {
  using enum UpdateErrorKind;
  auto envelope_bytes = read_small_file(options.package.parent_path() / kPackageManifestName, kEnvelopeLimit,
                                        "read_package_manifest");
  if (!envelope_bytes) return fail(envelope_bytes.error());
  auto envelope = decode_envelope(bytes_of(*envelope_bytes));
  if (!envelope) return fail(UpdateError::of(signature, "manifest envelope unreadable"));
  // The signature covers the bytes exactly as received, behind the fixed context, so nothing is
  // re-encoded for the check.
  if (!verify_ed25519(env.release_key, signed_message(envelope->manifest), envelope->signature)) {
    return fail(UpdateError::of(signature, "signature does not verify"));
  }
  auto manifest = decode_manifest(envelope->manifest);
  if (!manifest) return fail(UpdateError::of(incompatible, "manifest unreadable"));
  if (auto checked = check_manifest(*manifest); !checked) {
    // The kind changes from a signing error to `update.incompatible`, but the text of the broken
    // rule is kept for diagnosis.
    const auto* rule = checked.error().get<RefusedRule>();
    return fail(UpdateError::of(incompatible, rule ? rule->rule : "manifest field"));
  }
  if (manifest->environment != "production") return fail(UpdateError::of(incompatible, "environment"));
  if (manifest->target != env.target) return fail(UpdateError::of(incompatible, "target"));
  // An exact match, not a minimum: a correctly signed manifest for a different build, older or
  // newer, is refused.
  if (manifest->build != options.build) return fail(UpdateError::of(incompatible, "build"));
  if (manifest->withdrawn) return fail(UpdateError::of(incompatible, "withdrawn"));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(env.clock->wall_now().time_since_epoch()).count();
  // Zero means no expiry. The moment itself already counts as expired: `expires_at` 1000 is
  // refused at 1000 and accepted at 999. A clock before 1970 refuses every manifest that has an
  // expiry.
  if (manifest->expires_at != 0 && (now < 0 || manifest->expires_at <= static_cast<std::uint64_t>(now))) {
    return fail(UpdateError::of(incompatible, "expired"));
  }

  // From here on the path no longer matters: type, size and digest are all taken from this
  // descriptor, which is also the result. Replacing the file at the path afterwards does not
  // change what was checked.
  UniqueFd package(::open(options.package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!package) return fail(UpdateError::io_errno("open_package"));
  struct stat st {};
  if (::fstat(package.get(), &st) != 0) return fail(UpdateError::io_errno("stat_package"));
  if (!S_ISREG(st.st_mode)) return fail(UpdateError::io(IoError{"open_package", EINVAL}));
  auto facts = digest_descriptor(package.get());
  if (!facts) {
    // A package beyond the reader's own limit is reported like any other size mismatch, as
    // `update.digest`.
    if (facts.error().kind == limit) return fail(UpdateError::of(digest, "package size"));
    return fail(facts.error());
  }
  if (facts->size != manifest->package_size) return fail(UpdateError::of(digest, "package size"));
  // Both ranges have an end, so a manifest digest of another length compares unequal instead of
  // being read past its end.
  if (!std::equal(facts->blake3.begin(), facts->blake3.end(), manifest->package_blake3.begin(),
                  manifest->package_blake3.end())) {
    return fail(UpdateError::of(UpdateErrorKind::digest, "package digest"));
  }
  return package;
}

namespace {

// Runs with the old application already gone. Until the installer starts, a failure leaves the
// installation untouched; after that, the backup is removed only on success.
UpdateResult<void> apply_steps(const ApplyOptions& options, const ApplyEnvironment& env, const fs::path& log) {
  const Clock& clock = *env.clock;
  if (options.platform != kThisPlatform) return fail(UpdateError::of(UpdateErrorKind::unsupported_platform));
  if (!options.app.has_filename() || !options.app.has_parent_path()) {
    return fail(UpdateError::invalid("application path without parent folder"));
  }
  // Refused before anything is read or started: the folder is not one this
  // updater may back up and replace.
  if (auto checked = check_installation(options.app, env.home); !checked) return checked;
  const auto install = options.app.parent_path();

  auto package = verify_package(options, env);
  if (!package) {
    // Nothing has changed: the old build comes back as it went.
    if (options.relaunch) start_app_detached(options.app);
    return fail(package.error());
  }

  const auto backup = options.work / "backup";
  // `copy_tree` merges, so files of an earlier backup would otherwise survive and be restored into
  // this installation.
  if (auto removed = env.remove_tree(backup); !removed) return removed;
  append_log_line(log, "backing up installation", clock);
  if (auto copied = copy_tree(install, backup); !copied) return copied;

  append_log_line(log, "running installer", clock);
  auto status = run_installer(options, package->get(), clock);
  // The installer could not be started or watched. The backup stays in the work folder.
  if (!status) return fail(status.error());
  package->reset();

  if (std::string message; installer_failed_message(*status, message)) {
    append_log_line(log, message, clock);
    if (options.relaunch) start_app_detached(options.app);
    // The backup stays: the installer may have left the installation damaged.
    return fail(UpdateError::of(UpdateErrorKind::version, "installer failed"));
  }
  // Without a relaunch no health report can be expected, so the installer's exit code 0 alone
  // decides.
  if (!options.relaunch) {
    (void)env.remove_tree(backup);
    return {};
  }

  append_log_line(log, "relaunching", clock);
  // A failed start skips the wait and goes straight to the restore, just like a build that starts
  // but does not report in time.
  if (auto pid = detail::spawn_process({.path = options.app, .new_session = true});
      pid && wait_for_health(*pid, options.health, options.build, clock)) {
    (void)env.remove_tree(backup);
    return {};
  }
  append_log_line(log, "new build did not start; restoring backup", clock);
  // If the restore fails, its error is returned, nothing is started, and the backup is still in
  // the work folder.
  if (auto restored = restore_backup(backup, install, env); !restored) return restored;
  start_app_detached(options.app);
  // Still a failure although the old build is back: the update itself did not take place.
  return fail(UpdateError::of(UpdateErrorKind::version, "new build not healthy"));
}

}  // namespace

UpdateResult<void> run_apply(const ApplyOptions& options, const ApplyEnvironment& env) {
  std::error_code ec;
  // Comes first because the log lies in this folder, and a log that cannot be opened is passed
  // over silently.
  fs::create_directories(options.work, ec);
  if (ec) return fail(UpdateError::io(IoError{"create_work_folder", ec.value()}));
  const auto log = options.work / "apply.log";
  const Clock& clock = *env.clock;
  append_log_line(log,
                  "start build=" + std::to_string(options.build) + " relaunch=" + (options.relaunch ? "true" : "false"),
                  clock);
  // An application that is still running, or whose state stays unreadable for the full wait, ends
  // the run before anything is verified, backed up or installed.
  if (!wait_for_exit(options.wait_pid, options.app, kExitWait, clock)) {
    append_log_line(log, "application did not exit; nothing changed", clock);
    return fail(UpdateError::of(UpdateErrorKind::busy));
  }
  auto result = apply_steps(options, env, log);
  // Only the error's code is logged, as in "failed: update.version"; the rule behind it stays in
  // the returned value.
  append_log_line(log, result ? std::string("done") : "failed: " + std::string(result.error().code()), clock);
  return result;
}

}  // namespace tarnuvo::updater
