/*
 * Checks the life of this device's display name, from the rules a name must meet to a rename seen
 * everywhere. `validate_device_name` trims and accepts or refuses, `store_device_name` and
 * `load_device_name` keep the result in a small marked file, and
 * `update_local_device_display_name` carries a change to the file, the context, the dashboard
 * state and the advertisement counter. Failures are provoked through a replaceable file system
 * whose rename can be refused. The rename tests work on engine state reached through free
 * functions, so their fixture sets that state afresh.
 */
#include "tarnuvo/commands/device_name.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGraphemeBreakTest = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sorted because directory iteration has no fixed order. The tests use the full listing to show
// that no temporary file stays behind.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// White space at the ends is trimmed, but control and direction characters refuse the name rather
// than being removed. That holds at the ends too: a trailing line feed is white space and still
// refuses. A name may have 32 user-perceived characters and 128 bytes, and both limits count.
TEST(DeviceNameRules, TheNameTable) {
  const std::string snowman = "\u2603";                                         // one cluster, 3 bytes
  const std::string grin = "\U0001F600";                                        // one cluster, 4 bytes
  // Three 4-byte people and two 3-byte joiners: 12 + 6 = 18 bytes. Seven of these and "abc" are
  // only 10 characters but 129 bytes, so the byte limit refuses them; 33 snowmen take just 99
  // bytes, so there the character limit does.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster, 18 bytes
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"spaces around", "  Living room  ", "Living room"},
      {"other white space around", "\u00A0\u3000Desk\u2028", "Desk"},
      {"inner spaces kept", "A  B", "A  B"},
      {"empty", "", std::nullopt},
      {"spaces only", "   ", std::nullopt},
      {"tab", "Living\troom", std::nullopt},
      {"line feed", "Living\nroom", std::nullopt},
      {"trailing line feed", "Living room\n", std::nullopt},
      {"right-to-left override", "Living\u202Eroom", std::nullopt},
      {"left-to-right mark", "\u200ELiving", std::nullopt},
      {"isolate", "Living\u2066room", std::nullopt},
      {"Arabic letter mark", "a\u061Cb", std::nullopt},
      {"delete", "a\x7F", std::nullopt},
      {"next line (white space and control)", "a\u0085", std::nullopt},
      {"not UTF-8", "Desk\xFF", std::nullopt},
      {"32 one-code-point emoji", repeated(grin, 32), repeated(grin, 32)},
      {"33 one-code-point emoji", repeated(grin, 33), std::nullopt},
      {"33 characters in 99 bytes", repeated(snowman, 33), std::nullopt},
      {"a joined family counts once", repeated("a", 31) + family, repeated("a", 31) + family},
      {"129 bytes in 10 characters", repeated(family, 7) + "abc", std::nullopt},
      {"128 bytes", repeated("b", 4) + repeated(family, 6) + repeated("c", 16), repeated("b", 4) + repeated(family, 6) + repeated("c", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate_device_name(c.text);
    if (c.stored) {
      ASSERT_TRUE(valid) << valid.error().code();
      EXPECT_EQ(*valid, *c.stored);
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().code(), "dashboard.invalid_device_name");
    }
  }
}

// Every sample of the Unicode break test whose text may stand in a name:
// filled with "a" to 32 user-perceived characters by the sample's own
// boundaries it is accepted, to 33 refused.
TEST(DeviceNameRules, CharactersAreCountedAsTheUnicodeBreakTestSplitsThem) {
  std::ifstream in(kGraphemeBreakTest);
  if (!in) GTEST_SKIP() << kGraphemeBreakTest << " is missing (Debian package unicode-data)";
  std::size_t checked = 0;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    // Passes over comment lines and blank lines, which hold no sample.
    if (hash == 0 || line.empty()) continue;
    // A sample that ends in a Prepend character joins the "a" after it.
    const std::string comment = line.substr(hash);
    // The comment part names each character's property in parentheses, so the last parenthesis
    // tells how the sample ends. The text is padded with "a" below, and a Prepend would swallow
    // the first one and make the count one short.
    const auto last_property = comment.rfind('(');
    if (last_property != std::string::npos && comment.compare(last_property, 9, "(Prepend)") == 0) continue;

    std::istringstream fields(line.substr(0, hash));
    std::string token;
    std::string text;
    std::size_t clusters = 0;
    bool usable = true;
    std::vector<char32_t> points;
    // A sample alternates marks and hex code points: ÷ stands where a character ends and × where
    // it goes on.
    while (fields >> token) {
      if (token == "\xC3\xB7") {  // ÷
        ++clusters;
      } else if (token != "\xC3\x97") {  // ×
        const char32_t c = static_cast<char32_t>(std::stoul(token, nullptr, 16));
        // These are the characters a name may not contain, plus surrogates, which UTF-8 cannot
        // encode. Their samples would be refused for another reason than the count.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069) || c == 0x061C || (c >= 0xD800 && c <= 0xDFFF)) {
          usable = false;
        }
        points.push_back(c);
      }
    }
    // A sample such as "÷ A × B ÷ C ÷" has three break marks around two characters.
    clusters -= 1;  // the marks before the first and after the last character
    // White space at either end would be trimmed, so the accepted name would no longer equal the
    // text.
    if (!usable || points.empty() || utf8::is_white_space(points.front()) || utf8::is_white_space(points.back())) {
      continue;
    }
    for (const char32_t c : points) utf8::append(text, c);
    // The padding below adds at most 33 bytes, so this keeps the byte limit out of the result. The
    // first test also keeps `32 - clusters` from wrapping around, as the type is unsigned.
    if (clusters > 32 || text.size() + 33 > kMaxDeviceNameBytes) continue;
    SCOPED_TRACE(line);
    const std::string fits = text + repeated("a", 32 - clusters);
    auto accepted = validate_device_name(fits);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, fits);
    EXPECT_FALSE(validate_device_name(text + repeated("a", 33 - clusters)));
    ++checked;
  }
  // Without a minimum the test would pass even if the filters above dropped each sample.
  EXPECT_GT(checked, 300u);
}

// Storing makes the missing parent folders, returns the trimmed name and writes a marker line
// followed by the name. Loading then prefers the file, so the proposed "Ignored" has no effect.
TEST(DeviceNameFile, StoredByteForByteAndLoadedBack) {
  tarnuvo::testing::TempDir dir;
  const fs::path support = dir / "support" / "nested";
  auto stored = store_device_name(support, "  Living room  ");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "Living room");
  EXPECT_EQ(file_text(support / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nLiving room\n");
  EXPECT_EQ(folder_names(support), std::vector<std::string>{"device-name.v1"});
  auto loaded = load_device_name(support, "Ignored");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "Living room");
  // An invalid name writes nothing.
  EXPECT_EQ(store_device_name(support, "\u202E").error().code(), "dashboard.invalid_device_name");
  EXPECT_EQ(file_text(support / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nLiving room\n");
}

// A proposal is used only when there is no file. A damaged file gives a storage error and is left
// as it was, even though the proposal "x" would be valid. One final line feed may be missing, but
// a second one counts as damage.
TEST(DeviceNameFile, LoadTable) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string proposed;
    Result<std::string, std::string> expected;
    // Where a file was written, none here means its contents are not compared; where none was
    // written, it means that loading must not have created one.
    std::optional<std::string> file_after;
  } cases[] = {
      {"missing file stores the proposal", std::nullopt, "Desk", std::string("Desk"),
       "TRANSFER-DEVICE-NAME-V1\nDesk\n"},
      {"missing file and an invalid proposal", std::nullopt, " ", fail(std::string("dashboard.invalid_device_name")),
       std::nullopt},
      {"without the final line feed", "TRANSFER-DEVICE-NAME-V1\nDesk", "x", std::string("Desk"),
       "TRANSFER-DEVICE-NAME-V1\nDesk"},
      {"two final line feeds", "TRANSFER-DEVICE-NAME-V1\nDesk\n\n", "x",
       fail(std::string("dashboard.device_name_storage")), "TRANSFER-DEVICE-NAME-V1\nDesk\n\n"},
      {"marker only", "TRANSFER-DEVICE-NAME-V1\n", "x", fail(std::string("dashboard.device_name_storage")),
       "TRANSFER-DEVICE-NAME-V1\n"},
      {"marker without its line feed", "TRANSFER-DEVICE-NAME-V1 Desk\n", "x",
       fail(std::string("dashboard.device_name_storage")), "TRANSFER-DEVICE-NAME-V1 Desk\n"},
      {"another marker", "TRANSFER-DEVICE-NAME-V2\nDesk\n", "x", fail(std::string("dashboard.device_name_storage")),
       "TRANSFER-DEVICE-NAME-V2\nDesk\n"},
      {"not UTF-8", "TRANSFER-DEVICE-NAME-V1\nDe\xFFsk\n", "x", fail(std::string("dashboard.device_name_storage")),
       "TRANSFER-DEVICE-NAME-V1\nDe\xFFsk\n"},
      {"a name breaking a rule", "TRANSFER-DEVICE-NAME-V1\nDe\u202Esk\n", "x",
       fail(std::string("dashboard.device_name_storage")), "TRANSFER-DEVICE-NAME-V1\nDe\u202Esk\n"},
      {"a file far too long", "TRANSFER-DEVICE-NAME-V1\n" + repeated("a", 5000), "x",
       fail(std::string("dashboard.device_name_storage")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarnuvo::testing::TempDir dir;
    const fs::path file = dir / "device-name.v1";
    if (c.file) write_text(file, *c.file);
    auto loaded = load_device_name(dir.path(), c.proposed);
    if (c.expected) {
      ASSERT_TRUE(loaded) << loaded.error().code();
      EXPECT_EQ(*loaded, *c.expected);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().code(), c.expected.error());
    }
    if (c.file_after) {
      EXPECT_EQ(file_text(file), *c.file_after);
    } else if (!c.file) {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// Refuses every rename with EIO while `refusing`.
class RefusedRename : public FileSystem {
 public:
  // Only the rename is replaced. Other calls reach the real file system, so a store gets as far as
  // moving its finished temporary file into place.
  int renameat2(int olddir, const char* oldname, int newdir, const char* newname, unsigned flags) override {
    if (!refusing) return FileSystem::renameat2(olddir, oldname, newdir, newname, flags);
    // Follows the system call's contract of -1 with the reason in errno, which the caller reads to
    // build the error it reports.
    errno = EIO;
    return -1;
  }
  bool refusing = true;
};

// A failed write leaves the old file as it was and nothing beside it, and
// the next rename still succeeds.
TEST(DeviceNameFile, AFailedWriteLeavesNoTemporaryFile) {
  tarnuvo::testing::TempDir dir;
  ASSERT_TRUE(store_device_name(dir.path(), "Old"));
  RefusedRename refused;
  // Two attempts in a row, so that the second would also meet anything the first had left behind.
  for (const char* name : {"New", "Newer"}) {
    auto refused_store = store_device_name(dir.path(), name, refused);
    ASSERT_FALSE(refused_store);
    EXPECT_EQ(refused_store.error().code(), "dashboard.device_name_storage");
    // The refused call travels along for the log line.
    EXPECT_EQ(refused_store.error().cause(), IoError::from_errno("rename_temporary", EIO));
  }
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"device-name.v1"});
  EXPECT_EQ(file_text(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nOld\n");
  ASSERT_TRUE(store_device_name(dir.path(), "New"));
  EXPECT_EQ(file_text(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nNew\n");

  // A support folder that cannot be made.
  write_text(dir / "plain-file", "x");
  // The parent is a plain file, so the folder cannot be created and the call fails with ENOTDIR
  // before any name is written.
  auto unmade = store_device_name(dir / "plain-file" / "support", "Desk");
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().code(), "dashboard.device_name_storage");
  EXPECT_EQ(unmade.error().cause(), IoError::from_errno("create_support_directory", ENOTDIR));
  const StageError stage = to_stage_error("device_name", unmade.error());
  EXPECT_EQ(stage.code(), "dashboard.device_name_storage");
  // The stage error keeps the public code, while the failed operation appears only in its
  // description.
  EXPECT_NE(stage.describe().find("operation=create_support_directory"), std::string::npos) << stage.describe();
}

// `context` is declared after `context_fs` and so is destroyed first, while the file system it
// points to still exists.
class DeviceRename : public ::testing::Test {
 protected:
  void SetUp() override {
    state::EngineContextSetup setup;
    setup.support_directory = dir.path();
    setup.initial_display_name = "Old";
    // The class starts out refusing, so renames are let through here before the context is built.
    context_fs.refusing = false;
    auto env = std::make_shared<state::EngineEnv>();
    // An aliasing pointer with an empty owner: it refers to the fixture's member without ever
    // deleting it.
    env->file_system = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), &context_fs);
    setup.env = std::move(env);
    context = std::make_shared<state::EngineContext>(std::move(setup));
    context->display_name.set("Old");
    ASSERT_TRUE(store_device_name(dir.path(), "Old"));
    // This state is shared by the tests of one process, so the name and the diagnostic lines are
    // reset for each. The revision is not, which is why the test below compares with a value it
    // reads first.
    auto engine = state::lock_engine_state();
    engine->local_display_name = "Old";
    engine->diagnostic_lines.clear();
  }
  std::string shown_name() { return state::dashboard_snapshot().local_display_name; }

  tarnuvo::testing::TempDir dir;
  // The context's file system; renames go through until a test refuses them.
  RefusedRename context_fs;
  std::shared_ptr<state::EngineContext> context;
};

// A rename that is refused or cannot be stored must leave no trace in any of the four places. One
// that succeeds must move each of them exactly once.
TEST_F(DeviceRename, RenameReachesFileContextStateAndAdvertisement) {
  using enum state::DashboardErrorCode;
  // Without a context there is nowhere to store the name, which is reported as unavailable and not
  // as invalid.
  EXPECT_EQ(update_local_device_display_name(nullptr, "Desk").error, device_name_unavailable);

  const std::uint64_t revision = state::dashboard_snapshot().revision;
  const auto refused = update_local_device_display_name(context, "Living\troom");
  EXPECT_EQ(refused.error, invalid_device_name);
  EXPECT_EQ(refused.snapshot.revision, revision);
  context_fs.refusing = true;
  // The name is valid, but the file cannot be replaced. The old values checked below show that
  // context, state and counter do not run ahead of the file.
  EXPECT_EQ(update_local_device_display_name(context, "Desk").error, device_name_unavailable);
  context_fs.refusing = false;
  EXPECT_EQ(state::dashboard_snapshot().revision, revision);
  EXPECT_EQ(context->display_name.get(), "Old");
  EXPECT_EQ(shown_name(), "Old");
  EXPECT_EQ(context->advertisement_revision.load(), 0u);
  EXPECT_EQ(file_text(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nOld\n");

  const auto renamed = update_local_device_display_name(context, "  Living room  ");
  EXPECT_FALSE(renamed.error);
  EXPECT_EQ(renamed.snapshot.local_display_name, "Living room");
  // One rename raises the revision by one, so a watcher sees the new name as a single change.
  EXPECT_EQ(renamed.snapshot.revision, revision + 1);
  EXPECT_EQ(context->display_name.get(), "Living room");
  EXPECT_EQ(context->advertisement_revision.load(), 1u);
  EXPECT_EQ(file_text(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nLiving room\n");
  ASSERT_FALSE(renamed.snapshot.diagnostic_lines.empty());
  // Only the end of the line is compared, because other text stands in front of it.
  EXPECT_TRUE(renamed.snapshot.diagnostic_lines.back().ends_with(" DISCOVERY local_display_name_updated"));
}

// Renames at the same time all succeed, and file, context and state end with
// the same name.
TEST_F(DeviceRename, ConcurrentRenamesAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads start; the rest
    // outlives the join and can be captured by reference.
    threads.emplace_back([&, i] {
      if (update_local_device_display_name(context, "Name " + std::to_string(i)).error) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Which name wins depends on scheduling, so the test takes the context's and requires the state
  // and the file to agree with it. Updates that interleaved could leave the file with one name and
  // the state with another.
  const std::string name = context->display_name.get();
  EXPECT_EQ(shown_name(), name);
  EXPECT_EQ(file_text(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\n" + name + "\n");
  // Each of the eight renames counts once: none is lost or merged with another.
  EXPECT_EQ(context->advertisement_revision.load(), 8u);
}

}  // namespace
}  // namespace tarnuvo::commands
