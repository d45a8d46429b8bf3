// libFuzzer target over the hand-off file the updater reads when it starts
// without arguments: the file's limit and UTF-8 check, its lines, the option
// pairs and the options of `apply` with their path rules.
//
// Input layout: the whole input is the hand-off file; a folder of the
// harness's own stands for the updater's folder.
// Properties (a failure aborts): the file is gone after every read of UTF-8; it is
// read only when it is within the limit, UTF-8 and starts with "apply"; every
// option value within its limit; accepted options name the updater's own
// files (the package directly in the work folder, the health file beside it).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/updater/apply.hpp"
#include "tarnuvo/updater/options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnuvo;
using namespace tarnuvo::updater;

void require(bool property) {
  if (!property) std::abort();
}

// <temporary folder>/tarnuvo-handoff-fuzz/updater, made once: the seeds name
// it (as /tmp/...). Each process writes its hand-off beside it under a name
// of its own, so fuzzing and replays may run at once.
const fs::path& fuzz_folder() {
  static const fs::path folder = [] {
    const fs::path base = fs::temp_directory_path() / "tarnuvo-handoff-fuzz";
    fs::create_directories(base / "updater");
    return base;
  }();
  return folder;
}

const fs::path& updater_folder() {
  static const fs::path folder = fuzz_folder() / "updater";
  return folder;
}

// A lexically normal path without a trailing separator.
fs::path clean(const fs::path& path) {
  fs::path out = path.lexically_normal();
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path handoff = fuzz_folder() / ("handoff-" + std::to_string(::getpid()));
  {
    std::ofstream out(handoff, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(out.good());
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lines = read_handoff(handoff);
  // Read once: a file that is not UTF-8 is refused before it is taken.
  require(fs::exists(handoff) == !utf8::is_valid(text));
  fs::remove(handoff);
  const bool readable = size <= kHandoffLimit && utf8::is_valid(text) && !text.empty() &&
                        split_handoff_lines(text).front() == "apply";
  require(lines.has_value() == readable);
  if (!lines) return 0;
  require(*lines == split_handoff_lines(text));

  auto options = parse_options(std::span(*lines).subspan(1));
  if (!options) return 0;
  require(options->size() <= kMaxOptions);
  for (const auto& [name, value] : *options) require(name.starts_with("--") && value.size() <= kMaxOptionValue);

  auto apply = parse_apply_options(*options, updater_folder());
  if (!apply) return 0;
  require(apply->wait_pid >= 1 && apply->build >= 1);
  // The work folder may be named through another path to the same folder;
  // the package and the health file are then named through it too.
  std::error_code error;
  require(fs::equivalent(apply->work, updater_folder(), error));
  require(clean(apply->package).parent_path() == clean(apply->work) && clean(apply->package).has_filename());
  require(clean(apply->health) == clean(apply->work).parent_path() / "health");
  (void)require_no_options_left(*options);
  return 0;
}
