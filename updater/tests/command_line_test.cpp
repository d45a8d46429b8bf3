/*
 * Covers the updater's command line in layers: splitting the hand-off file into arguments, pairing
 * names with values, checking the apply options against the work folder, and dispatching
 * subcommands. The upper tests call the library functions directly, while the last one starts the
 * built program from a temporary folder. The tests are mostly tables whose rows state the input
 * and the expected error kind or error text. Because a hand-off is used up by reading, and options
 * are taken out of their map as they are read, each row builds its own input.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/updater/apply.hpp"
#include "tarnuvo/updater/options.hpp"
#include "tarnuvo/updater/program.hpp"

namespace tarnuvo::updater {
namespace {

using namespace testing;
using tarnuvo::testing::TempDir;

// The hand-off as the UI writes it: 17 lines, each ended by LF.
std::string ui_handoff(const fs::path& work, std::string_view eol = "\n") {
  // One subcommand followed by eight name and value pairs gives the 17 lines. The health path is
  // built as a sibling of the work folder: for `/t/updates/apply` it is `/t/updates/health`, the
  // layout that parse_apply_options expects.
  const std::vector<std::string> lines = {
      "apply",       "--platform", "linux",          "--package", (work / "Tarnuvo-setup").string(),
      "--app",       "/opt/tarnuvo/tarnuvo",         "--wait-pid", "4242",
      "--build",     "42",          "--health",      (work.parent_path() / "health").string(),
      "--work",      work.string(), "--relaunch",    "true"};
  std::string text;
  for (const auto& line : lines) text += line + std::string(eol);
  return text;
}

// Each row writes a hand-off, reads it once and then checks both the result and whether the file
// is still there. Refusal normally uses the file up as well, so a bad hand-off can't be met again
// at the next start. The row that isn't valid UTF-8 is the exception: its file stays.
TEST(Handoff, IsReadOnceAndRefusedByItsRules) {
  TempDir dir;
  const auto work = dir.path();
  // These ten bytes are a valid start. Filling up with `v` to 65,536 bytes therefore needs 65,526
  // of them, and one more crosses the limit without breaking any other rule.
  const std::string valid_head = "apply\n--x\n";
  const struct {
    const char* name;
    std::string contents;
    // Nothing here means that the read must succeed.
    std::optional<UpdateErrorKind> error;
    bool deleted;
    // An empty list means that the lines aren't compared; the first one must still be `apply`.
    std::vector<std::string> lines;
  } cases[] = {
      {"as the UI writes it", ui_handoff(work), std::nullopt, true, {}},
      {"CR LF line ends", ui_handoff(work, "\r\n"), std::nullopt, true, {}},
      {"65,536 bytes", valid_head + std::string(kHandoffLimit - valid_head.size(), 'v'), std::nullopt, true, {}},
      {"65,537 bytes", valid_head + std::string(kHandoffLimit + 1 - valid_head.size(), 'v'), UpdateErrorKind::limit,
       true, {}},
      {"first line digest", "digest\n--package\n/x\n", UpdateErrorKind::invalid_manifest, true, {}},
      {"first line sign", "sign\n", UpdateErrorKind::invalid_manifest, true, {}},
      {"empty", "", UpdateErrorKind::invalid_manifest, true, {}},
      {"not UTF-8", "apply\n\xff\n", UpdateErrorKind::invalid_manifest, false, {}},
      {"CR inside a line and no final LF", "apply\n--a\rb\n\nlast", std::nullopt, true,
       {"apply", "--a\rb", "", "last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "handoff";
    write_text(path, c.contents);
    auto lines = read_handoff(path);
    if (c.error) {
      ASSERT_FALSE(lines);
      EXPECT_EQ(lines.error().kind, *c.error);
    } else {
      ASSERT_TRUE(lines) << lines.error().code();
      if (!c.lines.empty()) {
        EXPECT_EQ(*lines, c.lines);
      }
      EXPECT_EQ(lines->front(), "apply");
    }
    EXPECT_EQ(fs::exists(path), !c.deleted);
    // Clears the file that a refused read may have left, so that every row starts from its own
    // contents. Removing a file that is already gone is no error.
    fs::remove(path);
  }
  // The UI's hand-off and its CR LF form give the same 17 arguments.
  write_text(dir / "handoff", ui_handoff(work));
  auto lf = read_handoff(dir / "handoff");
  write_text(dir / "handoff", ui_handoff(work, "\r\n"));
  auto crlf = read_handoff(dir / "handoff");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(lf->size(), 17u);
  EXPECT_EQ(*lf, *crlf);

  // The CR LF read just above deleted the file and nothing has written it again, so this read
  // finds none and reports an I/O error rather than a bad hand-off.
  auto missing = read_handoff(dir / "handoff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateErrorKind::io);
}

// Builds `count` pairs with distinct names (`--o0`, `--o1` and so on), so that a list that is too
// long fails for its count and not for a repeated name. For 24 options the result holds 48
// strings.
std::vector<std::string> options_of(std::size_t count) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < count; ++i) {
    args.push_back("--o" + std::to_string(i));
    args.push_back("v");
  }
  return args;
}

TEST(Options, NamesValuesAndCountsFollowTheirLimits) {
  // Takes the first list by value and extends that copy. Joining options_of(1) with itself gives
  // `--o0 v --o0 v`, a repeat that is refused even though both values agree.
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {"24 options", options_of(24), true},
      {"25 options", options_of(25), false},
      {"value of 4,096 bytes", {"--v", std::string(4096, 'x')}, true},
      {"value of 4,097 bytes", {"--v", std::string(4097, 'x')}, false},
      {"two dashes alone", {"--", "x"}, true},
      {"empty value that begins with dashes", {"--a", "", "--b", "--c"}, true},
      {"one dash", {"-a", "x"}, false},
      {"no dash", {"a", "x"}, false},
      {"name without value", {"--a"}, false},
      {"repeated with the same value", with(options_of(1), options_of(1)), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_options(c.args);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    // A row that parses against expectation has no error to read. The check above has already
    // recorded that mismatch, and the loop goes on to the next row.
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().kind, UpdateErrorKind::invalid_manifest) << c.name;
    }
  }
}

// Numbers are plain decimal with at most one leading plus sign. The largest accepted value is 2^64
// - 1; the next one up must be refused, not wrapped to 0.
TEST(Options, NumbersAndPaths) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } numbers[] = {
      {"+5", 5},   {"0", 0},     {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", {}},
      {"-5", {}},  {"5x", {}},   {"", {}},                             {"+", {}},
      {" 5", {}},  {"++5", {}},  {"0x10", {}},
  };
  for (const auto& c : numbers) {
    OptionMap options{{"--n", c.text}};
    // The caller names the option without its dashes, while the map holds it with them.
    auto value = take_u64_option(options, "n");
    EXPECT_EQ(value ? std::optional(*value) : std::nullopt, c.value) << "'" << c.text << "'";
    // The option leaves the map even when its value is refused.
    EXPECT_TRUE(options.empty());
  }
  // A missing option is a failure for the number and text readers alike, not a zero or an empty
  // string.
  OptionMap none;
  EXPECT_FALSE(take_u64_option(none, "n"));
  EXPECT_FALSE(take_text_option(none, "n"));

  // Only absolute paths pass. On this platform `C:\x` has no leading slash and so counts as
  // relative.
  for (auto [text, ok] : {std::pair{"/abs/path", true}, std::pair{"relative", false}, std::pair{"", false},
                          std::pair{"C:\\x", false}, std::pair{"./x", false}}) {
    OptionMap options{{"--p", text}};
    EXPECT_EQ(take_path_option(options, "p").has_value(), ok) << text;
  }
}

TEST(ApplyOptionsParse, ValuesAndHandoffPathsAreChecked) {
  TempDir dir;
  const auto work = dir / "updates" / "apply";
  fs::create_directories(work);
  // Makes a fresh valid set for every use, since parsing takes the entries out of the map. Each
  // row below then changes a single option, which ties the expected error to that option.
  auto base = [&] {
    return OptionMap{{"--package", (work / "Tarnuvo-setup").string()},
                     {"--app", "/opt/tarnuvo/tarnuvo"},
                     {"--health", (dir / "updates" / "health").string()},
                     {"--work", work.string()},
                     {"--platform", "linux"},
                     {"--wait-pid", "4242"},
                     {"--build", "42"},
                     {"--relaunch", "false"}};
  };
  {
    auto options = base();
    auto parsed = parse_apply_options(options, work);
    ASSERT_TRUE(parsed) << parsed.error().code();
    // All eight options were consumed; an entry left here would be one that the parser doesn't
    // know.
    EXPECT_TRUE(options.empty());
    EXPECT_EQ(parsed->wait_pid, 4242u);
    EXPECT_EQ(parsed->build, 42u);
    EXPECT_FALSE(parsed->relaunch);
    EXPECT_EQ(parsed->platform, Platform::linux);
  }
  using enum UpdateErrorKind;
  // The wait-pid row uses 2^32, the first value that no longer fits in 32 bits. The package must
  // lie directly in the work folder, so a path outside it or one level deeper fails. The row
  // ending in `/.` matters because the parent path of `work/.` is the work folder itself, so
  // comparing parents alone would let it through.
  const struct {
    const char* name;
    const char* option;
    std::optional<std::string> value;  // nothing removes the option
    UpdateErrorKind error;
  } cases[] = {
      {"relaunch TRUE", "--relaunch", "TRUE", invalid_manifest},
      {"wait-pid 0", "--wait-pid", "0", invalid_manifest},
      {"wait-pid 4,294,967,296", "--wait-pid", "4294967296", invalid_manifest},
      {"build 0", "--build", "0", invalid_manifest},
      {"platform in upper case", "--platform", "LINUX", unsupported_platform},
      {"platform missing", "--platform", std::nullopt, unsupported_platform},
      {"relative package", "--package", "Tarnuvo-setup", invalid_manifest},
      {"health.txt", "--health", (dir / "updates" / "health.txt").string(), invalid_manifest},
      {"health elsewhere", "--health", (work / "health").string(), invalid_manifest},
      {"work not the updater's folder", "--work", dir.path().string(), invalid_manifest},
      {"package outside the work folder", "--package", (dir / "Tarnuvo-setup").string(), invalid_manifest},
      {"package below the work folder", "--package", (work / "sub" / "Tarnuvo-setup").string(), invalid_manifest},
      {"package is the work folder", "--package", (work / ".").string(), invalid_manifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = base();
    if (c.value) {
      options[c.option] = *c.value;
    } else {
      options.erase(c.option);
    }
    auto parsed = parse_apply_options(options, work);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.error);
  }
  // Equivalent spellings of the work folder are the same folder.
  auto options = base();
  // Only the trailing slash differs, so a plain text comparison with `work` would refuse it.
  options["--work"] = work.string() + "/";
  EXPECT_TRUE(parse_apply_options(options, work));
}

// Makes updater_main believe that the program lies in `folder`, though no file of that name is
// created. The lambda holds its own copy of the path, so the setup may outlive the argument.
UpdaterSetup setup_in(const fs::path& folder) {
  UpdaterSetup setup;
  setup.executable = [folder]() -> UpdateResult<fs::path> { return folder / "tarnuvo-update"; };
  return setup;
}

// Failures must give exit code 1, the bare error code with a line feed on standard error, and
// nothing on standard output. Names are matched with their case, for subcommands and options
// alike.
TEST(UpdaterMain, SubcommandsAndLeftoverOptions) {
  TempDir dir;
  const auto setup = setup_in(dir.path());
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {"unknown subcommand", {"install"}, "update.invalid_manifest\n"},
      {"capitalised subcommand", {"Digest", "--package", "/x"}, "update.invalid_manifest\n"},
      // Refused before the (missing) package is opened, which would be update.io.
      {"leftover option", {"digest", "--package", "/missing", "--verbose", "1"}, "update.invalid_manifest\n"},
      {"capitalised option", {"digest", "--Package", "/missing"}, "update.invalid_manifest\n"},
      {"missing package", {"digest", "--package", "/missing"}, "update.io\n"},
  };
  for (const auto& c : cases) {
    auto outcome = updater_main(c.args, setup);
    EXPECT_EQ(outcome.exit_code, 1) << c.name;
    EXPECT_EQ(outcome.standard_error, c.error) << c.name;
    EXPECT_EQ(outcome.standard_output, "") << c.name;
  }
  // Options in any order.
  write_text(dir / "p", "x");
  // The file holds the single byte `x`, so the output is its size, 1, then a space and the digest
  // in hex.
  auto outcome = updater_main({"digest", "--package", (dir / "p").string()}, setup);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.standard_output, "1 " + blake3_hex("x") + "\n");
}

// No working directory is passed to run_program, so the child keeps the test's own. The hand-off
// can therefore only be found through the program's location, which is why the program is copied
// into the work folder first.
TEST(UpdaterProgram, TakesTheHandoffBesideItselfWhenStartedWithoutArguments) {
  TempDir dir;
  const auto work = dir / "updates" / "apply";
  fs::create_directories(work);
  const auto program = work / "tarnuvo-update";
  // The copy keeps the permissions of the source, so it can be executed.
  fs::copy_file(TARNUVO_UPDATER, program);

  // Without a hand-off: update.io, nothing on standard output.
  auto run = run_program({program.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "update.io\n");
  EXPECT_EQ(run.out, "");

  // A hand-off that names another folder as the work folder is used up and
  // refused.
  write_text(work / "handoff", ui_handoff(dir / "elsewhere"));
  run = run_program({program.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "update.invalid_manifest\n");
  EXPECT_FALSE(fs::exists(work / "handoff"));

  // A hand-off may only apply.
  write_text(work / "handoff", "digest\n--package\n" + program.string() + "\n");
  run = run_program({program.string()});
  EXPECT_EQ(run.err, "update.invalid_manifest\n");
  EXPECT_FALSE(fs::exists(work / "handoff"));
}

}  // namespace
}  // namespace tarnuvo::updater
