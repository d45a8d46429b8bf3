/*
 * Runs one updater command and turns its result into an exit code and a line of output. Without
 * arguments, the command is read from the handoff file beside the executable. The first argument
 * picks the subcommand and the rest are parsed as options; a failure at any step travels up as an
 * UpdateResult, and updater_main prints its code.
 */
#include "tarnuvo/updater/program.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tarnuvo/updater/apply.hpp"
#include "tarnuvo/updater/digest.hpp"
#include "tarnuvo/updater/manifest.hpp"
#include "tarnuvo/updater/options.hpp"

namespace tarnuvo::updater {
namespace fs = std::filesystem;

UpdateResult<fs::path> current_executable() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return fail(UpdateError::io_errno("find_executable"));
  // readlink cuts a long path silently and adds no terminator, so a full buffer may hold a
  // truncated path and counts as too long.
  if (static_cast<std::size_t>(n) >= sizeof buffer) return fail(UpdateError::io(IoError{"find_executable", ENAMETOOLONG}));
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

namespace {

UpdateResult<fs::path> updater_folder(const UpdaterSetup& setup) {
  auto exe = setup.executable();
  if (!exe) return fail(exe.error());
  // For "/" parent_path returns the path itself, and for a bare name it is empty; neither gives a
  // folder to look in.
  if (!exe->has_filename() || exe->parent_path().empty() || exe->parent_path() == *exe) {
    return fail(UpdateError::invalid("executable path without parent folder"));
  }
  return exe->parent_path();
}

UpdateResult<std::string> run(std::vector<std::string> arguments, const UpdaterSetup& setup) {
  if (arguments.empty()) {
    auto folder = updater_folder(setup);
    if (!folder) return fail(folder.error());
    auto lines = read_handoff(*folder / "handoff");
    if (!lines) return fail(lines.error());
    arguments = std::move(*lines);
  }
  const std::string subcommand = arguments.front();
  if (subcommand != "apply" && subcommand != "digest" && subcommand != "sign") {
    return fail(UpdateError::invalid("unknown subcommand"));
  }
  // The subcommand at index 0 is skipped.
  auto options = parse_options(std::span(arguments).subspan(1));
  if (!options) return fail(options.error());

  if (subcommand == "digest") {
    std::string line;
    if (auto done = run_digest(*options, line); !done) return fail(done.error());
    return line;
  }
  if (subcommand == "sign") {
    if (auto done = run_sign(*options); !done) return fail(done.error());
    return std::string("signed");
  }
  auto folder = updater_folder(setup);
  if (!folder) return fail(folder.error());
  auto apply = parse_apply_options(*options, *folder);
  if (!apply) return fail(apply.error());
  // Checked before run_apply, so a leftover option stops the run while nothing has been changed
  // yet.
  if (auto left = require_no_options_left(*options); !left) return fail(left.error());
  ApplyEnvironment environment;
  environment.clock = setup.clock;
  environment.release_key = setup.release_key;
  if (auto done = run_apply(*apply, environment); !done) return fail(done.error());
  return "installed build " + std::to_string(apply->build);
}

}  // namespace

UpdaterOutcome updater_main(std::vector<std::string> arguments, const UpdaterSetup& setup) {
  UpdaterOutcome outcome;
  auto result = run(std::move(arguments), setup);
  if (result) {
    outcome.exit_code = 0;
    outcome.standard_output = *result + "\n";
  } else {
    outcome.standard_error = std::string(result.error().code()) + "\n";
  }
  return outcome;
}

}  // namespace tarnuvo::updater
