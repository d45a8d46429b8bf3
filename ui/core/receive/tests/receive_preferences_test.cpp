// Receive preferences over temporary folders: the first start, the read
// rules of each file, bad files at each path, the buffered diagnostics,
// and changes with the picker and the main program's desktop channel.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <QSignalSpy>

#include "receive_test_support.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

namespace tarnuvo::ui {
namespace {

using testing::Folder;
using testing::RecordingSink;
using testing::ScriptedPicker;
using testing::spinUntil;

// Used in place of the machine's locale, so the expected folder name does not depend on where the
// tests run.
std::optional<icu::Locale> german() { return icu::Locale("de", "DE"); }

// The main program's end of the desktop channel: configure wants a folder
// and a port of 1 to 65535, as the real one does.
struct DesktopHost {
  // The handler notes a call before it looks at hold, so a test can see that a call arrived while
  // its answer is still kept back.
  explicit DesktopHost(BinaryMessenger& messenger) : channel(messenger, Side::host, kDesktopChannel) {
    channel.set_method_call_handler([this](MethodCall call, MethodResponder r) {
      calls.push_back(call);
      if (hold) return held.push_back(r);
      const ValueMap* map = call.arguments.as_map();
      const Value* folder = map ? map->find("receiveDirectory") : nullptr;
      const Value* port = map ? map->find("listenerPort") : nullptr;
      auto p = port ? port->integer() : std::nullopt;
      if (!folder || !folder->as_text() || folder->as_text()->empty() || !p || *p < 1 || *p > 65535) {
        return r.error("invalid_directory");
      }
      r.success();
    });
  }
  // The handler captures this, so it must be gone before calls and held are destroyed.
  ~DesktopHost() { channel.set_method_call_handler(nullptr); }
  MethodChannel channel;
  std::vector<MethodCall> calls;
  bool hold = false;
  std::vector<MethodResponder> held;
};

// The store is declared last because it keeps pointers to the members above it: it is built after
// them and destroyed first.
class ReceivePreferencesTest : public ::testing::Test {
 protected:
  ReceivePreferencesTest() {
    store.setPlatformLocale(german);
    store.setDiagnosticsSink(&sink);
  }
  // Flushing makes the store ready for good, so a report made after this call reaches the sink
  // directly. A test that needs buffering again has to use a new store.
  std::vector<std::string> flushed() {
    bool done = false;
    store.flushDiagnostics([&] { done = true; });
    EXPECT_TRUE(spinUntil([&] { return done; }));
    return sink.texts;
  }
  // change also calls done when it fails, is cancelled or is dropped, so waiting for done says
  // nothing about the outcome; callers check the error code and the stored file.
  void changeFolder() {
    bool done = false;
    store.change([&] { done = true; });
    EXPECT_TRUE(spinUntil([&] { return done; }));
  }

  Folder support;
  Folder downloads;
  BinaryMessenger messenger;
  MethodChannel desktop{messenger, Side::ui, kDesktopChannel};
  ScriptedPicker picker;
  RecordingSink sink;
  ReceivePreferences store{&desktop, &picker};
};

TEST_F(ReceivePreferencesTest, FirstStartNamesAndCreatesTheDefaultFolder) {
  // A new support folder makes both rounds a first start, while the downloads folder is shared:
  // the second round finds the default folder already there, which must not count as an error.
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(std::string("downloads ending with \"") + suffix + "\"");
    Folder fresh;
    ReceivePreferences first;
    first.setPlatformLocale(german);
    auto folder = first.initialize(fresh.path, downloads.path.string() + suffix);
    ASSERT_TRUE(folder) << folder.error().describe();
    EXPECT_EQ(*folder, downloads.path.string() + "/Tarnuvo");
    EXPECT_EQ(first.directory(), *folder);
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    EXPECT_EQ(fresh.get("receive-folder-name"), ReceiveFolderName::forLocale(german()));
    EXPECT_EQ(first.folderName(), "Tarnuvo");
    EXPECT_TRUE(first.saveMedia());
    EXPECT_EQ(first.conflictPolicy(), ConflictPolicy::ask);
    EXPECT_FALSE(fresh.get("receive-directory"));  // only a choice is stored
  }
  // A stored language choice names the folder ahead of the platform's.
  Folder chosen;
  chosen.put("locale_preference", "ja");
  ReceivePreferences withChoice;
  int platformAsked = 0;
  withChoice.setPlatformLocale([&] {
    ++platformAsked;
    return german();
  });
  ASSERT_TRUE(withChoice.initialize(chosen.path, downloads.path.string()));
  // The folder name is derived here, since none is saved, and the stored language is found before
  // the platform's locale would be asked.
  EXPECT_EQ(platformAsked, 0);
}

TEST_F(ReceivePreferencesTest, StoredFilesFollowTheirReadRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string directory;
    bool saveMedia;
    ConflictPolicy policy;
  };
  const std::string dl = downloads.path.string() + "/Tarnuvo";
  // Paths are taken byte for byte, so blanks and the line end stay. The policy and the album flag
  // are compared whole: "skip\n" is not "skip" and falls back to ask, and "TRUE" is not "true" and
  // reads as false, while a missing album file reads as true.
  const Case cases[] = {
      {"an empty folder path", {{"receive-directory", ""}}, "", true, ConflictPolicy::ask},
      {"a path kept as written", {{"receive-directory", " /x/y \n"}}, " /x/y \n", true, ConflictPolicy::ask},
      {"skip", {{"receive-conflict-policy", "skip"}}, dl, true, ConflictPolicy::skip},
      {"skip with a line end", {{"receive-conflict-policy", "skip\n"}}, dl, true, ConflictPolicy::ask},
      {"Skip", {{"receive-conflict-policy", "Skip"}}, dl, true, ConflictPolicy::ask},
      {"overwrite, album false", {{"receive-conflict-policy", "overwrite"}, {"receive-album", "false"}}, dl, false,
       ConflictPolicy::overwrite},
      {"album TRUE is false", {{"receive-album", "TRUE"}}, dl, false, ConflictPolicy::ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    for (const auto& [name, content] : c.files) folder.put(name, content);
    ReceivePreferences prefs;
    prefs.setPlatformLocale(german);
    auto answer = prefs.initialize(folder.path, downloads.path.string());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.directory);
    EXPECT_EQ(prefs.saveMedia(), c.saveMedia);
    EXPECT_EQ(prefs.conflictPolicy(), c.policy);
    // A stored folder, even an empty one, means nothing is created (the
    // empty case comes first, before any default folder was made).
    if (c.directory.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dl));
    }
  }
}

TEST_F(ReceivePreferencesTest, UnsafeStoredNamesAreReplacedAndReported) {
  // Each value breaks a different rule: a leading dot, a trailing dot, 65 units against a limit of
  // 64, a forbidden colon, and a control character inside the name, where trimming cannot remove
  // it.
  for (const std::string& bad : {std::string(".hidden"), std::string("dot."), std::string(65, 'n'),
                                 std::string("a:b"), std::string("tab\tin")}) {
    SCOPED_TRACE(bad);
    Folder folder;
    folder.put("receive-folder-name", bad);
    RecordingSink reports;
    ReceivePreferences prefs;
    prefs.setPlatformLocale(german);
    prefs.setDiagnosticsSink(&reports);
    ASSERT_TRUE(prefs.initialize(folder.path, downloads.path.string()));
    EXPECT_EQ(prefs.folderName(), "Tarnuvo");
    EXPECT_EQ(folder.get("receive-folder-name"), "Tarnuvo");
    prefs.flushDiagnostics();
    // Exactly one text: the replacement was saved without a persist failure, and the report waited
    // in the buffer until the flush.
    EXPECT_EQ(reports.texts, std::vector<std::string>{"folder_unsafe_saved"});
  }
  // A safe name is kept, trimmed; 64 units pass.
  Folder kept;
  // The file holds 67 units: 2 blanks, 64 letters and a line end. The length is checked after
  // trimming, so 64 remain and pass.
  kept.put("receive-folder-name", "  " + std::string(64, 'k') + "\n");
  ReceivePreferences prefs;
  ASSERT_TRUE(prefs.initialize(kept.path, downloads.path.string()));
  EXPECT_EQ(prefs.folderName(), std::string(64, 'k'));
  // This store was not flushed, so a report would still be counted here.
  EXPECT_EQ(prefs.pendingDiagnostics(), 0u);
}

TEST_F(ReceivePreferencesTest, PipesAndLinksFailAtOnceWhereTheyMatter) {
  for (const char* file : {"receive-directory", "receive-album", "receive-conflict-policy"}) {
    // A plain open of a pipe without a writer would block the start, a link could lead to another
    // file, and a folder has no content to read. The three must give the same error kind.
    for (const char* kind : {"fifo", "link", "folder"}) {
      SCOPED_TRACE(std::string(file) + " as a " + kind);
      Folder folder;
      const auto path = folder / file;
      if (std::string(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      if (std::string(kind) == "link") {
        // The target holds a valid policy word, so a reader that followed the link would succeed
        // and the case would show it.
        folder.put("target", "rename");
        std::filesystem::create_symlink(folder / "target", path);
      }
      if (std::string(kind) == "folder") std::filesystem::create_directory(path);
      ReceivePreferences prefs;
      auto answer = prefs.initialize(folder.path, downloads.path.string());
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, CoreErrorKind::not_regular_file);
    }
  }
  // The folder name is only reported: the start goes on.
  Folder named;
  ASSERT_EQ(::mkfifo((named / "receive-folder-name").c_str(), 0600), 0);
  ReceivePreferences prefs;
  prefs.setDiagnosticsSink(&sink);
  ASSERT_TRUE(prefs.initialize(named.path, downloads.path.string()));
  EXPECT_EQ(named.get("receive-folder-name"), "Tarnuvo");  // the pipe is replaced
  prefs.flushDiagnostics();
  // Zero because the error is not an IoError and carries no system error number. The lack of a
  // second text shows that the save worked: it renames a new file over the pipe.
  EXPECT_EQ(sink.texts, std::vector<std::string>{"folder_read_failed errno=0"});
}

// Runs `check` in a child running as nobody (root reads every file); its
// answer is the child's exit status.
int asNobody(const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because setgid is no longer permitted once the user is given up.
    // Status 90 marks a child that could not switch, apart from the 1 and 2 that the checks
    // return.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ReceivePreferencesTest, UnreadableFilesFailOrAreReported) {
  for (const char* file : {"receive-directory", "receive-album", "receive-conflict-policy"}) {
    SCOPED_TRACE(file);
    Folder folder;
    folder.put(file, "x");
    ::chmod((folder / file).c_str(), 0000);
    const int status = asNobody([&] {
      ReceivePreferences prefs;
      // Where the directory file is missing, creating a default folder here fails for an ordinary
      // user. That is only diagnosed, so the start still reaches the album and policy files.
      auto answer = prefs.initialize(folder.path, "/nonexistent-downloads");
      if (answer) return 1;
      const auto* io = std::get_if<IoError>(&answer.error().data);
      return answer.error().kind == CoreErrorKind::io && io && io->os_error == EACCES ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
  }
  Folder folder;
  folder.put("receive-folder-name", "Mine");
  // A stored folder keeps the start from trying to create a default one, which would add another
  // diagnostic.
  folder.put("receive-directory", "/kept");
  ::chmod((folder / "receive-folder-name").c_str(), 0000);
  const int status = asNobody([&] {
    RecordingSink reports;
    ReceivePreferences prefs;
    prefs.setDiagnosticsSink(&reports);
    auto answer = prefs.initialize(folder.path, "/nonexistent-downloads");
    if (!answer || *answer != "/kept" || prefs.folderName() != "Tarnuvo") return 1;
    prefs.flushDiagnostics();
    // 13 is EACCES on Linux. The read and the attempt to save a replacement are both refused, yet
    // the start succeeds and uses the derived name for this run.
    const std::vector<std::string> expected{"folder_read_failed errno=13", "folder_persist_failed errno=13"};
    return reports.texts == expected ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ReceivePreferencesTest, DiagnosticsWaitForTheEngineSixteenAtMost) {
  // Twenty reports against room for sixteen: d0 to d15 stay in order, d16 to d19 are dropped.
  for (int i = 0; i < 20; ++i) store.reportDiagnostic("d" + std::to_string(i));
  EXPECT_TRUE(sink.texts.empty());
  auto sent = flushed();
  ASSERT_EQ(sent.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sent[static_cast<std::size_t>(i)], "d" + std::to_string(i));
  store.reportDiagnostic("after");  // straight through once ready
  EXPECT_EQ(sink.texts.back(), "after");

  // Held answers are awaited one at a time, each at most 5 s on the UI clock.
  ManualUiClock clock;
  UiClock::setCurrent(&clock);
  // A new store is needed, because the fixture's was made ready by the flush above and would not
  // buffer.
  ReceivePreferences slow;
  RecordingSink holding;
  holding.hold = true;
  slow.setDiagnosticsSink(&holding);
  slow.reportDiagnostic("a");
  slow.reportDiagnostic("b");
  bool done = false;
  slow.flushDiagnostics([&] { done = true; });
  EXPECT_EQ(holding.texts, std::vector<std::string>{"a"});
  // Reaching the limit gives up on the answer for "a" and sends "b".
  clock.advance(ReceivePreferences::kDiagnosticTimeoutMs);
  EXPECT_EQ(holding.texts, (std::vector<std::string>{"a", "b"}));
  holding.held[1]();
  EXPECT_TRUE(done);
  holding.held[0]();  // late: nothing more happens
  // The clock is a local object, so the global pointer to it must be cleared before the test
  // returns.
  UiClock::setCurrent(nullptr);

  // No engine bridge yet: everything is dropped, nothing waits.
  ReceivePreferences unbridged;
  // Buffered at first, then discarded by the flush, which finds no sink and calls done at once.
  unbridged.reportDiagnostic("lost");
  bool flushedAll = false;
  unbridged.flushDiagnostics([&] { flushedAll = true; });
  EXPECT_TRUE(flushedAll);
  unbridged.reportDiagnostic("ignored");
  EXPECT_EQ(unbridged.pendingDiagnostics(), 0u);
}

TEST_F(ReceivePreferencesTest, ConflictPolicyChangesAreStoredOrReported) {
  ASSERT_TRUE(store.initialize(support.path, downloads.path.string()));
  // Created after the start, so the changed signal of initialize is not counted.
  QSignalSpy notified(&store, &ReceivePreferences::changed);

  store.changeConflictPolicy(ConflictPolicy::ask);  // already set
  EXPECT_EQ(notified.count(), 0);
  EXPECT_FALSE(support.get("receive-conflict-policy"));

  store.changeConflictPolicy(ConflictPolicy::rename);
  EXPECT_EQ(support.get("receive-conflict-policy"), "rename");
  EXPECT_EQ(store.conflictPolicy(), ConflictPolicy::rename);
  EXPECT_EQ(notified.count(), 2);  // busy, then done
  EXPECT_FALSE(store.busy());

  // A write that cannot land: the policy and the stored file stay.
  const auto path = support / "receive-conflict-policy";
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  // A file cannot be renamed over a folder, and the entry inside shows afterwards that nothing was
  // removed to make room.
  std::filesystem::create_directory(path / "occupied");
  store.changeConflictPolicy(ConflictPolicy::skip);
  EXPECT_EQ(store.conflictPolicy(), ConflictPolicy::rename);
  EXPECT_EQ(store.errorCode(), "conflict_settings");
  EXPECT_TRUE(std::filesystem::is_directory(path / "occupied"));
  std::vector<std::string> leftovers;
  // A failed write must not leave its temporary file in the support folder.
  for (const auto& e : std::filesystem::directory_iterator(support.path)) {
    if (e.path().extension() == ".tmp") leftovers.push_back(e.path().filename());
  }
  EXPECT_TRUE(leftovers.empty());

  std::filesystem::remove_all(path);
  store.changeConflictPolicy(ConflictPolicy::skip);
  EXPECT_EQ(store.errorCode(), std::nullopt);
  EXPECT_EQ(support.get("receive-conflict-policy"), "skip");

  store.changeSaveMedia(false);
  EXPECT_EQ(support.get("receive-album"), "false");
  EXPECT_FALSE(store.saveMedia());
}

TEST_F(ReceivePreferencesTest, ANewFolderIsStoredAndToldWithThePort) {
  ASSERT_TRUE(store.initialize(support.path, downloads.path.string()));
  DesktopHost host(messenger);
  const std::string chosen = (downloads / "elsewhere").string();

  // No port known yet: stored, nothing told.
  picker.answers.push_back(std::optional<std::string>(chosen));
  changeFolder();
  EXPECT_EQ(support.get("receive-directory"), chosen);
  EXPECT_EQ(store.directory(), chosen);
  EXPECT_EQ(store.errorCode(), std::nullopt);
  EXPECT_TRUE(host.calls.empty());

  // With the snapshot's port the main program hears folder and port.
  store.setListenerPort(45123);
  picker.answers.push_back(std::optional<std::string>(chosen + "2"));
  changeFolder();
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].method, "configure");
  const ValueMap& args = *host.calls[0].arguments.as_map();
  EXPECT_EQ(*args.find("receiveDirectory")->as_text(), chosen + "2");
  EXPECT_EQ(args.find("listenerPort")->integer(), 45123);
  EXPECT_EQ(store.errorCode(), std::nullopt);

  // A refusal shows "settings"; the folder stays saved.
  store.setListenerPort(70000);
  picker.answers.push_back(std::optional<std::string>(chosen + "3"));
  changeFolder();
  EXPECT_EQ(store.errorCode(), std::nullopt);  // an impossible port is not sent
  EXPECT_EQ(host.calls.size(), 1u);
  store.setListenerPort(45123);
  host.channel.set_method_call_handler([](MethodCall, MethodResponder r) { r.error("invalid_directory"); });
  picker.answers.push_back(std::optional<std::string>(chosen + "4"));
  changeFolder();
  EXPECT_EQ(store.errorCode(), "settings");
  // The file is written before the main program is asked, and a refusal does not undo it.
  EXPECT_EQ(support.get("receive-directory"), chosen + "4");

  // Cancelling keeps the earlier error and clears busy.
  changeFolder();
  EXPECT_EQ(store.errorCode(), "settings");
  EXPECT_FALSE(store.busy());
  EXPECT_EQ(store.directory(), chosen + "4");

  // A picker failure is "settings" too, and a success clears it.
  host.channel.set_method_call_handler(nullptr);
  // The failure ends the change before the main program would be asked, so the missing handler
  // plays no part.
  picker.answers.push_back(fail(ChannelError::picker_failed("no portal")));
  changeFolder();
  EXPECT_EQ(store.errorCode(), "settings");
}

TEST_F(ReceivePreferencesTest, TheMainProgramsAnswerIsAwaitedTenSecondsAtMost) {
  ASSERT_TRUE(store.initialize(support.path, downloads.path.string()));
  DesktopHost host(messenger);
  host.hold = true;
  ManualUiClock clock;
  // Set before the change starts, because the timeout timer is taken from the clock that is
  // current then.
  UiClock::setCurrent(&clock);
  store.setListenerPort(45123);
  picker.answers.push_back(std::optional<std::string>("/chosen"));
  bool done = false;
  store.change([&] { done = true; });
  // The call has to reach the host before time moves, or there would be no responder to answer
  // late.
  ASSERT_TRUE(spinUntil([&] { return !host.held.empty(); }));
  EXPECT_TRUE(store.busy());
  store.changeConflictPolicy(ConflictPolicy::skip);  // refused while busy
  EXPECT_FALSE(support.get("receive-conflict-policy"));
  clock.advance(ReceivePreferences::kConfigureTimeoutMs);
  EXPECT_TRUE(done);
  EXPECT_FALSE(store.busy());
  EXPECT_EQ(store.errorCode(), "settings");
  host.held[0].success();  // late: changes nothing
  // Gives the late reply time to be delivered; checking at once could pass before it arrived.
  testing::spinALittle();
  EXPECT_EQ(store.errorCode(), "settings");
  UiClock::setCurrent(nullptr);
}

TEST(ReceiveFolderNameTest, SafeNames) {
  struct Case {
    QString name;
    bool safe;
  };
  // The length limit lies between 64 and 65 units. A leading blank passes while a trailing one
  // does not, 0x1F and 0x7F are the edges of the refused control characters, and letters outside
  // ASCII are allowed.
  const Case cases[] = {
      {"Tarnuvo", true},       {"", false},          {".a", false},         {"a.", false},
      {"a ", false},           {" a", true},         {QString(64, 'x'), true}, {QString(65, 'x'), false},
      {"a/b", false},          {"a\\b", false},      {"a*", false},         {"a?", false},
      {"a\"", false},          {"<a>", false},       {"a|b", false},        {QString("a") + QChar(0x7F), false},
      {QString("a") + QChar(0x1F), false}, {QString::fromUtf8("Получено"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(ReceiveFolderName::isSafe(c.name), c.safe);
  }
  // No locale and an unknown language code must still give a usable name.
  EXPECT_EQ(ReceiveFolderName::forLocale(std::nullopt), "Tarnuvo");
  EXPECT_EQ(ReceiveFolderName::forLocale(icu::Locale("xx")), "Tarnuvo");
}

}  // namespace
}  // namespace tarnuvo::ui
