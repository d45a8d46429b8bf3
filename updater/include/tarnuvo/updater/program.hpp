#pragma once
// The frame of `tarnuvo-update`: where the arguments come from (the command
// line, or the hand-off file beside the executable when it is empty), the
// choice of the subcommand, and the one result line or error text.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/updater/error.hpp"

namespace tarnuvo::updater {

// The path of the running executable.
UpdateResult<std::filesystem::path> current_executable();

struct UpdaterSetup {
  // The public key that release manifests must be signed with.
  Bytes32 release_key{};
  std::shared_ptr<const Clock> clock = Clock::system();
  std::function<UpdateResult<std::filesystem::path>()> executable = current_executable;
};

struct UpdaterOutcome {
  int exit_code = 1;
  std::string standard_output;  // the result line, LF-ended, on success
  std::string standard_error;   // the error text, LF-ended, on failure
};

// `arguments` are the process's arguments after the program name.
UpdaterOutcome updater_main(std::vector<std::string> arguments, const UpdaterSetup& setup);

}  // namespace tarnuvo::updater
