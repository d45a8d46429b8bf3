/*
 * Lets a test decide when a shell page gets its answers and what they hold. The page asks for a
 * clipboard image, a capture or handed-over paths, the callback goes into a queue, and the
 * matching answer method later serves the oldest one. Between the two a test can check the waiting
 * state, close the page or send events. An answer needs a waiting call. Calls that need no such
 * control are answered inside the call or through the UI thread. HeldShellPage owns the ends,
 * wires them to the page when it is constructed and runs the page with startWith.
 */
#pragma once
// The main program's ends as the send sources meet them, each answering
// when the test says: a clipboard whose reads wait, a screenshot end whose
// captures wait and whose shortcut registrations answer a scripted status,
// and a desktop end whose handed-over paths wait, with its events.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../app/tests/shell_fixture.hpp"
#include "shell_test_env.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"
#include "tarnuvo/ui/shell/shell_page.hpp"

namespace tarnuvo::ui::testing {

class HeldClipboard final : public ClipboardGateway {
 public:
  std::deque<std::function<void(ClipboardImageReadResult)>> reads;
  std::vector<std::string> stagingDirs;
  std::vector<std::pair<std::string, bool>> writes;
  // What both kinds of write report, "ok" or an error text such as "error:busy". It is read at the
  // time of the write, so set it before.
  std::string writeAnswer = "ok";

  void readClipboardImage(std::string stagingDir, std::function<void(ClipboardImageReadResult)> done) override {
    stagingDirs.push_back(std::move(stagingDir));
    reads.push_back(std::move(done));
  }
  // The callback leaves the queue before it runs, so that one which starts another read adds to a
  // queue already in order. At least one read must be waiting.
  void answer(ClipboardImageReadResult result) {
    auto done = std::move(reads.front());
    reads.pop_front();
    done(std::move(result));
  }
  void writeClipboard(std::string path, bool isText, std::function<void(std::string)> done) override {
    writes.emplace_back(std::move(path), isText);
    // Answered within the call: a write has finished by the time the page gets control back.
    done(writeAnswer);
  }
  void writeClipboardText(std::string text, std::function<void(std::string)> done) override {
    texts.push_back(std::move(text));
    done(writeAnswer);
  }
  std::vector<std::string> texts;
  Broadcast<FocusSignal>& windowFocused() override { return focused_; }

 private:
  Broadcast<FocusSignal> focused_{BinaryMessenger::process()};
};

class HeldScreenshot final : public ScreenshotGateway {
 public:
  std::deque<std::function<void(ScreenshotCaptureResult)>> captures;
  std::vector<std::string> stagingDirs;
  // "register <storage text>", "unregister", "settings"
  std::vector<std::string> calls;
  // The status given to registrations. Change it before the page registers.
  HotkeyRegistrationStatus registration = HotkeyRegistrationStatus::registered;

  void startCapture(bool hideMainWindow, bool stageForSend, std::string stagingDir,
                    std::function<void(ScreenshotCaptureResult)> done) override {
    // Checked here for each capture in whatever test makes it: the page must ask for its window to
    // be hidden and for the picture to be staged for sending.
    EXPECT_TRUE(hideMainWindow);
    EXPECT_TRUE(stageForSend);
    stagingDirs.push_back(std::move(stagingDir));
    captures.push_back(std::move(done));
  }
  // Same rule as for the clipboard: a capture must be waiting, and it is taken off the queue
  // before its callback runs.
  void answer(ScreenshotCaptureResult result) {
    auto done = std::move(captures.front());
    captures.pop_front();
    done(std::move(result));
  }
  void registerHotkey(const HotkeyBinding& binding, std::function<void(HotkeyRegistrationStatus)> done) override {
    calls.push_back("register " + binding.toStorageString());
    // The status is copied when the call is made, so a later change of `registration` does not
    // alter an answer on its way. It is posted, so it arrives after registerHotkey has returned.
    postToUiThread([done, status = registration] { done(status); });
  }
  void unregisterHotkey(std::function<void()> done) override {
    calls.push_back("unregister");
    done();
  }
  void openPermissionSettings(std::function<void()> done) override {
    calls.push_back("settings");
    done();
  }
  Broadcast<ScreenshotEvent>& events() override { return events_; }

 private:
  Broadcast<ScreenshotEvent> events_{BinaryMessenger::process()};
};

class HeldDesktop final : public DesktopIntegration {
 public:
  std::deque<OpenPathsDone> openPaths;
  int openPathCalls = 0;
  // Answered at once when set, else held.
  std::optional<std::vector<std::string>> openPathsAnswer = std::vector<std::string>{};

  void setWindowTitle(std::string, DesktopDone done) override { done({}); }
  void configure(std::string, std::int64_t, DesktopDone done) override { done({}); }
  void openReceiveDirectory(std::string, DesktopDone done) override { done({}); }
  void revealPath(std::string, DesktopDone done) override { done({}); }
  void openNetworkHelp(DesktopDone done) override { done({}); }
  // Counts the call before choosing how to answer, so openPathCalls covers both held and answered
  // passes.
  void consumeOpenPaths(OpenPathsDone done) override {
    ++openPathCalls;
    if (openPathsAnswer) {
      // Posted with a copy of the list, so the page never gets its answer inside its own call.
      postToUiThread([done, answer = *openPathsAnswer] { done(answer); });
      return;
    }
    openPaths.push_back(std::move(done));
  }
  void answerOpenPaths(std::vector<std::string> paths) {
    auto done = std::move(openPaths.front());
    openPaths.pop_front();
    done(std::move(paths));
  }
  Broadcast<DesktopEvent>& events() override { return events_; }

 private:
  Broadcast<DesktopEvent> events_{BinaryMessenger::process()};
};

// The shell page over the fake engine and the held ends, its support folder
// in a temporary folder of the test's own; the clipboard's text is
// `clipboardText` (none at first).
struct HeldShellPage {
  QTemporaryDir folder;
  FakeEngineApi engine;
  FakeFiles files;
  HeldDesktop desktop;
  HeldClipboard clipboard;
  HeldScreenshot screenshot;
  std::optional<std::string> clipboardText;
  // Declared last and so destroyed first: the page holds plain pointers to the engine and the ends
  // above and must not outlive them.
  std::unique_ptr<ShellPage> page;

  HeldShellPage() {
    shellEnvironment();
    ShellCollaborators with;
    with.engine = &engine;
    with.files = &files;
    with.desktop = &desktop;
    with.clipboard = &clipboard;
    with.receive = &shellEnvironment().receive;
    // Does nothing, so no update check runs beside these tests.
    with.startUpdates = [] {};
    with.services = AppShellController::Services{};
    with.screenshot = &screenshot;
    // Kept as a value for the lambda below, which then does not depend on the fixture.
    const std::filesystem::path support = supportDir();
    with.supportDirectory = [support]() -> std::optional<std::filesystem::path> { return support; };
    // Reads clipboardText when asked, so a test may set it long after construction. It holds
    // `this`, and the page holds addresses of members, which is why the fixture cannot be copied.
    with.readPlainText = [this]() -> Result<std::optional<std::string>, SendError> { return clipboardText; };
    page = std::make_unique<ShellPage>(std::move(with));
  }
  HeldShellPage(const HeldShellPage&) = delete;
  HeldShellPage& operator=(const HeldShellPage&) = delete;

  std::filesystem::path supportDir() const { return std::filesystem::path(folder.path().toStdString()) / "support"; }

  // Starts the page over `first` and lets what it started settle.
  void startWith(DashboardSnapshot first) {
    // Has to be in place before start(), which takes its first state from the engine.
    engine.firstSnapshot = share(std::move(first));
    bool done = false;
    page->start([&done] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    settle();
  }

  // A regular file of `bytes` bytes in the test's folder.
  std::string file(const std::string& name, std::size_t bytes = 3) {
    const std::filesystem::path path = std::filesystem::path(folder.path().toStdString()) / name;
    // An existing file of that name is overwritten. The stream closes with the statement, so the
    // size on disk is final when the path is returned.
    std::ofstream(path) << std::string(bytes, 'x');
    return path.string();
  }
};

}  // namespace tarnuvo::ui::testing
