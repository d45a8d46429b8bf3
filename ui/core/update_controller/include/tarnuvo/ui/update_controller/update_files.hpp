#pragma once
// The update folder ("updates/apply" in the support folder) and the files the
// controller shares with the updater: the staged package, its "build", the
// hand-off file the updater takes its command line from, and the health file
// the updater watches after a relaunch.
#include <QFuture>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/ui/core/core_error.hpp"

namespace tarnuvo::ui {

inline constexpr std::string_view kPackageName = "Tarnuvo-setup";
inline constexpr std::string_view kUpdaterName = "tarnuvo-update";
inline constexpr std::string_view kManifestName = "package.manifest";

std::filesystem::path updateFolder(const std::filesystem::path& support);
std::filesystem::path healthFile(const std::filesystem::path& support);
// "<build>.part"
std::string partFileName(std::int64_t build);

// The size must match before anything is hashed; then the SHA-256 of the
// whole file, read as a stream, as lower-case hexadecimal must equal
// `sha256Hex` exactly. Blocking: call it off the UI thread.
bool verifyPackageNow(const std::filesystem::path& file, std::int64_t size, const QString& sha256Hex);
// The same on a worker thread; the future carries only the answer.
QFuture<bool> verifyPackage(const std::filesystem::path& file, std::int64_t size, const QString& sha256Hex);

struct HandoffInput {
  std::filesystem::path support;     // the per-user support folder
  std::filesystem::path executable;  // the running executable's full path
  std::int64_t processId = 0;
  std::int64_t stagedBuild = 0;
  bool relaunch = false;
};

// The updater's command line, one argument a line, ending with a line feed.
std::string handoffText(const HandoffInput& input);

enum class HandoffOutcome { written, manualInstall };

// Probes the executable's folder for writing and copies the updater from it
// into the update folder (under a temporary name, then renamed, keeping its
// mode); when either fails nothing is written and the answer is
// `manualInstall`. Then writes "handoff" atomically. A failed write of the
// hand-off itself is the error.
Result<HandoffOutcome, CoreError> writeHandoff(const HandoffInput& input);

// "updates/health": the running build in decimal, written atomically.
Result<void, CoreError> writeHealth(const std::filesystem::path& support, std::int64_t build);
// "build" in the update folder.
Result<void, CoreError> writeStagedBuild(const std::filesystem::path& support, std::int64_t build);

// Removes, in the update folder only and by name, every ".part" file other
// than `keepBuild`'s, "build", "handoff", the package and its manifest. A
// link of such a name is removed itself, never followed.
void discardUpdateFiles(const std::filesystem::path& folder, std::int64_t keepBuild);

// The start of a process that has a channel: the health file, then either a
// staged newer build (answered, with the hand-off written again) or the
// staged files discarded. Failures end it silently.
std::optional<std::int64_t> startupCleanup(const HandoffInput& input, std::int64_t runningBuild);

}  // namespace tarnuvo::ui
