// tarnuvo-update: installs a prepared update, digests packages and signs
// release manifests.
#include <cstdio>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/updater/program.hpp"

#ifndef TARNUVO_UPDATE_RELEASE_KEY
#error "TARNUVO_UPDATE_RELEASE_KEY must name the release public key"
#endif

int main(int argc, char** argv) {
  tarnuvo::updater::UpdaterSetup setup;
  auto key = tarnuvo::parse_hex32(TARNUVO_UPDATE_RELEASE_KEY);
  // The key is compiled in as hex text; if it does not parse, the program ends before it looks at
  // its arguments.
  if (!key) return 1;
  setup.release_key = *key;
  // Skips the program name; with argc 0 there is none and the list is empty.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = tarnuvo::updater::updater_main(std::move(arguments), setup);
  std::fwrite(outcome.standard_output.data(), 1, outcome.standard_output.size(), stdout);
  std::fwrite(outcome.standard_error.data(), 1, outcome.standard_error.size(), stderr);
  std::fflush(stdout);
  return outcome.exit_code;
}
