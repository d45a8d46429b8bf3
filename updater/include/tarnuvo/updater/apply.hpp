#pragma once
// The `apply` subcommand: after the old application has gone, verify the
// package against its signed manifest, back the installation up, run the
// installer silently, relaunch, wait for the new build's health report, and
// put the backup back when the new build does not come up. Every step is a
// line of `apply.log` in the work folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/updater/error.hpp"
#include "tarnuvo/updater/options.hpp"

namespace tarnuvo::updater {

enum class Platform { macos, windows, linux };

// The platform word and the manifest target of this build.
inline constexpr Platform kThisPlatform = Platform::linux;
#if defined(__aarch64__)
inline constexpr std::string_view kThisTarget = "linux-arm64";
#else
inline constexpr std::string_view kThisTarget = "linux-x64";
#endif

inline constexpr std::chrono::seconds kExitWait{60};
inline constexpr std::chrono::milliseconds kExitPoll{200};
inline constexpr std::chrono::seconds kHealthWait{120};
inline constexpr std::chrono::milliseconds kHealthPoll{250};
inline constexpr std::chrono::minutes kInstallerLimit{10};
inline constexpr std::chrono::milliseconds kInstallerPoll{50};

// The signed manifest that must lie beside the package.
inline constexpr std::string_view kPackageManifestName = "package.manifest";
inline constexpr std::size_t kEnvelopeLimit = 262'016 + 80;

struct ApplyOptions {
  std::filesystem::path package;  // the installer to run
  std::filesystem::path app;      // the executable to replace; its folder is the installation
  std::filesystem::path health;   // the new build's health file
  std::filesystem::path work;     // log, installer log and backup
  Platform platform = kThisPlatform;
  std::uint32_t wait_pid = 0;
  std::uint64_t build = 0;
  bool relaunch = false;
};

UpdateResult<void> remove_tree(const std::filesystem::path& folder);

// The user's home folder: `HOME`, else the password database's entry; empty
// when neither names one.
std::filesystem::path user_home();

struct ApplyEnvironment {
  std::shared_ptr<const Clock> clock = Clock::system();
  // Only manifests signed by this key are installed.
  Bytes32 release_key{};
  std::string_view target = kThisTarget;
  // The folder tree removal; tests put a failing one in its place.
  std::function<UpdateResult<void>(const std::filesystem::path&)> remove_tree = updater::remove_tree;
  // Never taken for an installation folder (see `check_installation`).
  std::filesystem::path home = user_home();
};

// The folder of `app` may be backed up, replaced and restored only when it is
// an application's own folder: not the root, a folder directly under it (such
// as `/usr` or `/home`), a shared program folder (`/usr/bin`, `/usr/local/bin`
// and their kind), nor the home folder itself, and it holds `app` as a regular
// file. Links in the folder's path are followed before the rules apply. A
// refusal is `update.incompatible` with the rule that refused it.
UpdateResult<void> check_installation(const std::filesystem::path& app, const std::filesystem::path& home);

// Reads and checks the options of `apply`. The hand-off's paths must be the
// updater's own: `--work` is `updater_folder`, `--package` a file directly
// in it and `--health` the file `health` beside it.
UpdateResult<ApplyOptions> parse_apply_options(OptionMap& options, const std::filesystem::path& updater_folder);

UpdateResult<void> run_apply(const ApplyOptions& options, const ApplyEnvironment& environment);

// One "<seconds> <message>" line; failures are ignored.
void append_log_line(const std::filesystem::path& log, std::string_view message, const Clock& clock);

// True once process `pid` no longer runs `app`; false when it still does
// after `timeout`. An answer that cannot be read counts as still running.
bool wait_for_exit(std::uint32_t pid, const std::filesystem::path& app, std::chrono::nanoseconds timeout,
                   const Clock& clock);

// Copies the contents of `from` into `to` with their mode bits; a symbolic
// link gives `update.cache_invalid`, anything but folders and regular files
// `update.io`.
UpdateResult<void> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// True when the file holds, between white space, a number of at least `build`.
bool read_health_build(const std::filesystem::path& health, std::uint64_t build);

// Checks the manifest beside the package and the package against it; the
// result is the package, opened once, to be started from that descriptor.
UpdateResult<UniqueFd> verify_package(const ApplyOptions& options, const ApplyEnvironment& environment);

}  // namespace tarnuvo::updater
