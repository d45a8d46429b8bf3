// Device preferences: canonical keys, the file's damaged entries, the 200
// entry bound, remark rules on user-perceived characters, display order,
// the file's exact text, and changes made while the file is being loaded.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;

// Gives a key in canonical form, 32 lowercase hexadecimal digits padded with zeros: key(12) is 31
// zeros and a "c".
QString key(int n) { return QStringLiteral("%1").arg(n, 32, 16, QChar('0')); }
QString repeat(const QString& unit, int times) { return unit.repeated(times); }

// Gives each test its own folder and a clock that moves only when told to, so the times written to
// the file can be compared exactly. Stores are given the folder alone and meet the clock through
// UiClock's current one.
class DevicePreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override { UiClock::setCurrent(&clock); }
  // Runs before the members below are destroyed, so the current clock does not outlive its object.
  void TearDown() override { UiClock::setCurrent(nullptr); }

  void writeFile(const std::string& text) { testing::write_file(dir / kDevicePreferencesFile, text); }
  // Starts the load and runs the event loop once, which is where the load finishes. Tests that
  // look at the time before the load ends call initialize() themselves.
  void load(DevicePreferences& store) {
    store.initialize();
    QCoreApplication::processEvents();
    ASSERT_TRUE(store.isLoaded());
  }
  std::string fileText() { return testing::read_file(dir / kDevicePreferencesFile); }

  testing::TempDir dir;
  // Times are in milliseconds; a change made before any advance is stamped 5000.
  ManualUiClock clock{5'000};
};

TEST_F(DevicePreferencesTest, CanonicalKeys) {
  const QString hex64 = QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
  struct Case {
    QString id;
    std::optional<QString> key;
  };
  // Surrounding space is trimmed, the first 32 digits are kept and letters become lowercase, so
  // the 64 digits above shorten to their first half. Too few digits, or any other character even
  // after 32 good ones, gives no key.
  const Case cases[] = {
      {hex64, QStringLiteral("abcdef0123456789abcdef0123456789")},
      {QStringLiteral("  ") + key(7) + QStringLiteral("\n"), key(7)},
      {QStringLiteral("fallback-") + key(7), std::nullopt},
      {key(7).left(31), std::nullopt},
      {key(7).left(31) + QStringLiteral("g"), std::nullopt},
      {key(7) + QStringLiteral("-x"), std::nullopt},
      {QString(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePreferences::canonicalKeyFromId(c.id), c.key) << c.id.toStdString();
  // The first argument is the identity and the second the id. An empty identity falls back to the
  // id; when both give a key, the identity wins.
  EXPECT_EQ(DevicePreferences::canonicalKeyForDevice(QString(), key(3)), key(3));
  EXPECT_EQ(DevicePreferences::canonicalKeyForDevice(key(4), key(3)), key(4));
}

// A bad remark or pin time drops the whole entry, while a bad update time only counts as 0. An
// entry left with neither remark nor pin is dropped as well.
TEST_F(DevicePreferencesTest, LoadKeepsSoundEntriesAndSkipsDamagedOnes) {
  writeFile(R"({"version":1,"entries":{)"
            R"("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789":{"remark":"Upper","updatedAtMs":9},)"
            R"("fallback-00000000000000000000000000000001":{"remark":"Manual"},)"
            R"("00000000000000000000000000000002":{"remark":"Negative","pinnedAtMs":-1},)"
            R"("00000000000000000000000000000003":{"remark":"Text pin","pinnedAtMs":"5"},)"
            R"("00000000000000000000000000000004":{"remark":"No time"},)"
            R"("00000000000000000000000000000005":{"pinnedAtMs":77},)"
            R"("00000000000000000000000000000006":{"remark":"  Padded  ","updatedAtMs":-3},)"
            R"("00000000000000000000000000000007":{"remark":"Line\n"},)"
            R"("00000000000000000000000000000008":{"remark":12},)"
            R"("00000000000000000000000000000009":{"remark":null,"pinnedAtMs":null},)"
            R"("0000000000000000000000000000000a":"not an object",)"
            R"("0000000000000000000000000000000b":{"remark":"   "},)"
            R"("0000000000000000000000000000000C":{"remark":"First"},)"
            R"("0000000000000000000000000000000d":{"remark":"Float","pinnedAtMs":5.0},)"
            R"("0000000000000000000000000000000c":{"remark":"Second","updatedAtMs":4})"
            R"(}})");
  DevicePreferences store(dir.path());
  int notices = 0;
  QObject::connect(&store, &DevicePreferences::changed, [&] { ++notices; });
  load(store);
  // One notice for the whole load, however many entries it brings.
  EXPECT_EQ(notices, 1);

  using Entry = DevicePreferenceEntry;
  // The update time falls back to the pin time, so entry 5 gets 77 twice; with no pin either it is
  // 0, as for entry 4. Entry 6 shows -3 becoming 0 and its remark trimmed.
  const std::vector<std::pair<QString, Entry>> expected{
      {QStringLiteral("abcdef0123456789abcdef0123456789"), Entry{QStringLiteral("Upper"), std::nullopt, 9}},
      {key(4), Entry{QStringLiteral("No time"), std::nullopt, 0}},
      {key(5), Entry{std::nullopt, 77, 77}},
      {key(6), Entry{QStringLiteral("Padded"), std::nullopt, 0}},
      // A later entry of the same key replaces the earlier in its place.
      {key(12), Entry{QStringLiteral("Second"), std::nullopt, 4}},
  };
  EXPECT_EQ(store.entries(), expected);
  // These 36 digits share their first 32 with the stored id, so both shorten to the same key.
  EXPECT_EQ(store.resolveName(QStringLiteral("ABCDEF0123456789ABCDEF0123456789ffff"), QStringLiteral("Fallback")),
            QStringLiteral("Upper"));
  EXPECT_EQ(store.resolveName(key(99), QStringLiteral("Fallback")), QStringLiteral("Fallback"));
}

TEST_F(DevicePreferencesTest, MalformedOrMissingFilesGiveAnEmptyStore) {
  // In turn: an empty file, a list at the top, a list as the entries, a cut-off object, a byte
  // that is not UTF-8, and text after a complete object. load() also requires each of them to end
  // as loaded.
  for (const char* text : {"", "[]", R"({"entries":[]})", R"({"entries":{)", "\xFF", R"({"entries":{}} x)"}) {
    writeFile(text);
    DevicePreferences store(dir.path());
    load(store);
    EXPECT_TRUE(store.entries().empty()) << text;
  }
  // The old file has to go first, since a link cannot be created over an existing path.
  fs::remove(dir / kDevicePreferencesFile);
  fs::create_symlink(dir / "elsewhere.json", dir / kDevicePreferencesFile);
  // The target holds a sound entry, so an empty store can only mean that the link was not
  // followed.
  testing::write_file(dir / "elsewhere.json", R"({"version":1,"entries":{"00000000000000000000000000000001":{"remark":"x"}}})");
  DevicePreferences linked(dir.path());
  load(linked);
  EXPECT_TRUE(linked.entries().empty());  // never read through a link
}

TEST_F(DevicePreferencesTest, TwoHundredEntriesAtMost) {
  std::string text = R"({"version":1,"entries":{)";
  // 37 and 250 share no factor, so i * 37 % 250 gives each time from 0 to 249 exactly once: 1
  // gives 37 and 7 gives 9. Dropping the 50 oldest entries must therefore leave exactly the times
  // 50 to 249.
  for (int i = 0; i < 250; ++i) {
    if (i) text += ",";
    // Update times shuffled so that file order and age differ.
    const int updated = (i * 37) % 250;
    text += "\"" + key(i).toStdString() + R"(":{"remark":"D)" + std::to_string(i) + R"(","updatedAtMs":)" +
            std::to_string(updated) + "}";
  }
  text += "}}";
  writeFile(text);
  DevicePreferences store(dir.path());
  load(store);
  ASSERT_EQ(store.entries().size(), 200u);
  for (const auto& [k, entry] : store.entries()) EXPECT_GE(entry.updatedAtMs, 50) << k.toStdString();

  // A 201st device pushes out the oldest entry (update time 50).
  clock.advance(1);
  QString oldest;
  for (const auto& [k, e] : store.entries()) {
    if (e.updatedAtMs == 50) oldest = k;
  }
  // Without this, an empty key would make the check for the removed remark pass for nothing.
  ASSERT_FALSE(oldest.isEmpty());
  // The clock now reads 5001, later than any time in the file, so the new entry is the newest and
  // cannot be the one pushed out.
  EXPECT_TRUE(store.setRemark(QString(), key(1000), QStringLiteral("New")));
  EXPECT_EQ(store.entries().size(), 200u);
  EXPECT_FALSE(store.remarkForId(oldest));
  // A new key goes to the end of the list, whatever its age.
  EXPECT_EQ(store.entries().back().first, key(1000));
}

TEST_F(DevicePreferencesTest, RemarkInputRules) {
  const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");                          // 4 bytes, one character
  const QString thumb = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");         // with a skin tone: 8 bytes
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9");  // ZWJ sequence: 11 bytes
  struct Case {
    QString text;
    bool valid;
  };
  // Two limits hold together, 32 characters and 128 bytes of UTF-8. 16 thumbs are 128 bytes and
  // fit, while 17 are 136 and fail with few characters; 33 letters fail on the character count
  // alone. Outer spaces are not counted, but control and direction characters are refused even at
  // the ends, where trimming would have removed a newline. Blank text is valid because it clears a
  // remark.
  const Case cases[] = {
      {repeat(grin, 32), true},
      {repeat(grin, 33), false},
      {repeat(thumb, 16), true},
      {repeat(thumb, 17), false},
      {repeat(family, 11), true},   // 121 bytes
      {repeat(family, 12), false},  // 132 bytes
      {repeat(QStringLiteral("a"), 32), true},
      {repeat(QStringLiteral("a"), 33), false},
      {QStringLiteral("  ") + repeat(QStringLiteral("a"), 32) + QStringLiteral("  "), true},
      {QStringLiteral("Name\n"), false},
      {QStringLiteral("\tName"), false},
      {QStringLiteral("Na\u0085me"), false},
      {QStringLiteral("Na\u202Eme"), false},
      {QStringLiteral("Na\u2067me"), false},
      {QStringLiteral("Na\u061Cme"), false},
      {QStringLiteral("Na\u200Fme"), false},
      {QStringLiteral("   "), true},
      {QString(), true},
      {QString(QChar(0xD800)) + QStringLiteral("x"), true},  // a lone surrogate is not refused
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePreferences::isValidRemarkInput(c.text), c.valid) << c.text.toStdString();
}

TEST_F(DevicePreferencesTest, SetRemarkTrimsClearsAndRefuses) {
  DevicePreferences store(dir.path());
  load(store);
  // The id gives no key and there is no identity, so there is nothing to store the remark under.
  EXPECT_FALSE(store.setRemark(QString(), QStringLiteral("fallback-1"), QStringLiteral("Desk")));
  EXPECT_FALSE(store.setRemark(QString(), key(1), QStringLiteral("Desk\n")));
  EXPECT_TRUE(store.setRemark(QString(), key(1), QStringLiteral("  Desk  ")));
  EXPECT_EQ(store.remarkForId(key(1)), QStringLiteral("Desk"));
  // Read without running the event loop: once loaded, the store has written the file by the time
  // setRemark returns.
  const std::string written = fileText();
  clock.advance(10);
  EXPECT_TRUE(store.setRemark(QString(), key(1), QStringLiteral("Desk")));  // unchanged: no write
  // A rewrite would have stamped 5010, so 5000 shows that the entry was left alone.
  EXPECT_EQ(store.entries().front().second.updatedAtMs, 5'000);
  EXPECT_EQ(fileText(), written);
  EXPECT_TRUE(store.setRemark(QString(), key(1), QStringLiteral("   ")));
  // The entry had no pin, so clearing its remark leaves nothing to keep.
  EXPECT_TRUE(store.entries().empty());
  EXPECT_EQ(fileText(), R"({"version":1,"entries":{}})");
}

TEST_F(DevicePreferencesTest, PinsAndDisplayOrder) {
  struct Device {
    QString id;
    QString identity;
  };
  // The id of c is not a key, so its entry is found through the identity alone.
  const Device a{key(0xA), QString()}, b{key(0xB), QString()}, c{QStringLiteral("x"), key(0xC)};
  DevicePreferences store(dir.path());
  load(store);
  const std::vector<Device> devices{a, b, c};
  // Shows an order as the last character of each id, so the three devices read a, b and x.
  auto ids = [](const std::vector<Device>& list) {
    QStringList out;
    for (const auto& d : list) out << d.id.right(1);
    return out.join(QString());
  };
  // The latest pin comes first, and devices without a pin follow in the order they were given.
  EXPECT_EQ(ids(store.sortDevices(devices)), QStringLiteral("abx"));  // no pins: unchanged

  // C pinned at 5010, then A at 5020: A, C, B.
  clock.advance(10);
  store.setPinned(c.identity, c.id, true);
  clock.advance(10);
  store.setPinned(a.identity, a.id, true);
  EXPECT_EQ(ids(store.sortDevices(devices)), QStringLiteral("axb"));

  // Re-pinning keeps the first pin time, so the order stays.
  clock.advance(10);
  // A new pin time of 5030 would have moved this device to the front.
  store.setPinned(c.identity, c.id, true);
  EXPECT_EQ(ids(store.sortDevices(devices)), QStringLiteral("axb"));

  // Unpinning a device without a remark removes its entry from the file.
  store.setPinned(a.identity, a.id, false);
  EXPECT_FALSE(store.isPinned(a.identity, a.id));
  // Both times are still 5010, so pinning again at 5030 did not touch the entry either.
  EXPECT_EQ(fileText(), R"({"version":1,"entries":{"0000000000000000000000000000000c":{"pinnedAtMs":5010,"updatedAtMs":5010}}})");
  EXPECT_EQ(ids(store.sortDevices(devices)), QStringLiteral("xab"));
}

// A Python string literal of the text, ASCII only.
std::string pythonLiteral(const QString& text) {
  std::string out = "\"";
  // toUcs4 joins surrogate pairs, so an emoji becomes one escape. Every character is escaped, "A"
  // as \U00000041, so quotes and backslashes need no special case.
  for (char32_t c : text.toUcs4()) {
    // An escape takes 10 characters and a closing zero, which fits in 16.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(c));
    out += buffer;
  }
  return out + "\"";
}

TEST_F(DevicePreferencesTest, FileEqualsPythonsCompactJsonOfTheSameEntries) {
  if (!testing::have_program(testing::kSystemPython)) GTEST_SKIP() << "python3 missing";
  DevicePreferences store(dir.path());
  load(store);
  const QString remarks[] = {QStringLiteral("Büro \"A\" \\ 1/2"), QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD Ж 東京"),
                             QStringLiteral("plain")};
  // Python dictionaries keep insertion order, so the program must add keys and fields in the order
  // the store writes them: remark, pinnedAtMs, updatedAtMs.
  std::string program = "import json,sys\ne={}\n";
  // The three rounds cover the three shapes of an entry: remark and pin, pin only, remark only.
  for (int i = 0; i < 3; ++i) {
    clock.advance(7);
    if (i != 1) {
      ASSERT_TRUE(store.setRemark(QString(), key(i + 1), remarks[i]));
    }
    if (i != 2) store.setPinned(QString(), key(i + 1), true);
    // Each round adds one new key at the end, so round i finds its entry at index i. It is read
    // after both changes to get the final times.
    const auto* entry = &store.entries()[static_cast<std::size_t>(i)].second;
    program += "e[\"" + key(i + 1).toStdString() + "\"]={";
    if (entry->remark) program += "\"remark\":" + pythonLiteral(*entry->remark) + ",";
    if (entry->pinnedAtMs) program += "\"pinnedAtMs\":" + std::to_string(*entry->pinnedAtMs) + ",";
    program += "\"updatedAtMs\":" + std::to_string(entry->updatedAtMs) + "}\n";
  }
  // The separators drop the spaces Python would add, ensure_ascii=False keeps characters beyond
  // ASCII as they are, and writing to the byte buffer adds no newline, so the output can be
  // compared byte for byte.
  program += "sys.stdout.buffer.write(json.dumps({\"version\":1,\"entries\":e},separators=(\",\",\":\"),"
             "ensure_ascii=False).encode())\n";
  testing::write_file(dir / "dump.py", program);
  auto python = testing::run_command(std::string(testing::kSystemPython) + " " + testing::shell_quote((dir / "dump.py").string()));
  ASSERT_EQ(python.exit_code, 0);
  EXPECT_EQ(fileText(), python.output);

  // And the file loads back into the same entries.
  DevicePreferences again(dir.path());
  load(again);
  EXPECT_EQ(again.entries(), store.entries());
}

TEST_F(DevicePreferencesTest, ChangesBeforeTheLoadEndsApplyAfterIt) {
  writeFile(R"({"version":1,"entries":{"00000000000000000000000000000001":{"remark":"Kept","updatedAtMs":1}}})");
  {
    // The load has started but not finished.
    DevicePreferences store(dir.path());
    // No events run until further down, so the changes below meet a store that is still loading.
    store.initialize();
    // True means that the change was accepted; it shows up in reads only once the load is done.
    EXPECT_TRUE(store.setRemark(QString(), key(2), QStringLiteral("During")));
    store.setPinned(QString(), key(1), true);
    EXPECT_FALSE(store.remarkForId(key(1)));  // reads before the load see nothing
    QCoreApplication::processEvents();
    EXPECT_EQ(store.remarkForId(key(1)), QStringLiteral("Kept"));
    EXPECT_EQ(store.remarkForId(key(2)), QStringLiteral("During"));
    // The pin was applied on top of the loaded entry, so its remark from the file is still there.
    EXPECT_TRUE(store.isPinned(QString(), key(1)));
  }
  {
    // A change before anything started the load starts it, and the file's
    // entries are read before it is written.
    DevicePreferences store(dir.path());
    EXPECT_TRUE(store.setRemark(QString(), key(3), QStringLiteral("Early")));
    QCoreApplication::processEvents();
    // A second store reads the folder, so these checks cover what reached the file and not just
    // what the first store holds in memory. "During" also shows that the save from the block above
    // was made.
    DevicePreferences reread(dir.path());
    load(reread);
    EXPECT_EQ(reread.remarkForId(key(1)), QStringLiteral("Kept"));
    EXPECT_EQ(reread.remarkForId(key(2)), QStringLiteral("During"));
    EXPECT_EQ(reread.remarkForId(key(3)), QStringLiteral("Early"));
  }
}

TEST_F(DevicePreferencesTest, AFailedSaveKeepsTheStateForTheNextSave) {
  const fs::path blocked = dir / "blocked";
  testing::write_file(blocked, "a file where the folder should be");
  // The store's folder path names a regular file, so nothing can be written below it. The load
  // still ends, as with a missing file.
  DevicePreferences store(blocked);
  load(store);
  // The result speaks for the key and the remark, not for the save, so it is true although the
  // write fails.
  EXPECT_TRUE(store.setRemark(QString(), key(1), QStringLiteral("Desk")));
  EXPECT_EQ(store.remarkForId(key(1)), QStringLiteral("Desk"));
}

}  // namespace
}  // namespace tarnuvo::ui
