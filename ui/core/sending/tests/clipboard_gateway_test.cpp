// The clipboard channel seen from the UI, with the host answering on the
// same messenger: replies parsed, the loader's choice between image, files
// and text, and the coordinator's one-at-a-time writes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <fstream>

#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"

namespace tarnuvo::ui {
namespace {

// Runs the clipboard gateway, the selection loader and the write coordinator against a scripted
// host in one process. The fixture puts both ends of the channel on a single messenger; a test
// sets host.answer, starts a call and pumps the Qt event loop until the callback has filled a
// local variable. Received calls pile up in host.calls, where the tests check method names and
// arguments. Tests that need a reply to stay open copy the MethodResponder and answer later. The
// timeout test swaps the global UiClock for a manual one and has to put it back before that clock
// goes away.
TransferTask receivedTask(std::string id, bool isText) {
  TransferTask task;
  task.id = std::move(id);
  task.isText = isText;
  task.isClipboard = true;
  task.direction = TransferDirection::receive;
  return task;
}

// Pumps events until done() holds or 5000 ms of real time pass. The last done() call decides the
// result, so a condition met in the final pass still counts. done() runs many times and must be
// free of side effects. A false return lets the caller fail the test instead of hanging.
template <class F>
bool spinUntil(F done) {
  QDeadlineTimer deadline(5000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// For checks that something does not happen: there is no condition to wait for, so twenty passes
// give a wrong extra call the chance to show up.
void spinALittle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

// The main program's end of tarnuvo/clipboard: each call is recorded and
// answered by the test's handler (held answers stay pending).
struct ClipboardHost {
  explicit ClipboardHost(BinaryMessenger& messenger) : channel(messenger, Side::host, kClipboardChannel) {
    channel.set_method_call_handler([this](MethodCall call, MethodResponder responder) {
      calls.push_back(call);
      if (answer) answer(call, responder);
    });
  }
  // Takes the handler out because it points at this object, while the messenger, declared earlier
  // in the fixture, lives on a little longer.
  ~ClipboardHost() { channel.set_method_call_handler(nullptr); }

  MethodChannel channel;
  std::vector<MethodCall> calls;
  std::function<void(const MethodCall&, MethodResponder)> answer;
};

class ClipboardTest : public ::testing::Test {
 protected:
  // Turns the asynchronous read into a plain call: installs the handler, then pumps until the
  // result is in. The callback writes to a local, which is why the wait comes before the return.
  // EXPECT is used since ASSERT can't return from a non-void function; on a timeout the test is
  // marked failed and a default result comes back.
  ClipboardImageReadResult read(std::function<void(const MethodCall&, MethodResponder)> answer) {
    host.answer = std::move(answer);
    std::optional<ClipboardImageReadResult> got;
    gateway.readClipboardImage("/s/outgoing-clipboard", [&](ClipboardImageReadResult r) { got = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    return got.value_or(ClipboardImageReadResult{});
  }
  // Same pattern as read(), for a file write. A timeout gives an empty string, which matches none
  // of the expected words.
  std::string write(std::function<void(const MethodCall&, MethodResponder)> answer) {
    host.answer = std::move(answer);
    std::optional<std::string> got;
    gateway.writeClipboard("/r/a.txt", true, [&](std::string r) { got = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    return got.value_or("");
  }
  ClipboardSelectionResult load(ClipboardSelectionLoader& loader) {
    std::optional<ClipboardSelectionResult> got;
    loader.load([&](ClipboardSelectionResult r) { got = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return got.has_value(); }));
    return got.value_or(ClipboardSelectionResult{});
  }
  // Builds a loader on the fixture's temporary folder with a fixed text result. textReads, when
  // given, counts how often the loader asked for the text and must outlive the loader; that count
  // shows whether the fallback to text was taken.
  ClipboardSelectionLoader loaderWithText(std::optional<std::string> text, int* textReads = nullptr) {
    ClipboardSelectionLoader::Collaborators with;
    with.supportDirectory = [this] { return std::optional<std::filesystem::path>(dir.path().toStdString()); };
    with.readPlainText = [text, textReads]() -> Result<std::optional<std::string>, SendError> {
      if (textReads) ++*textReads;
      return text;
    };
    return ClipboardSelectionLoader(gateway, with);
  }

  // Member order matters: the messenger is built first and destroyed last, because host and
  // gateway both use it.
  BinaryMessenger messenger;
  ClipboardHost host{messenger};
  NativeClipboardGateway gateway{messenger};
  QTemporaryDir dir;
};

auto replying(Value value) {
  return [value](const MethodCall&, MethodResponder r) { r.success(value); };
}

TEST_F(ClipboardTest, ReadRepliesBecomeStatuses) {
  struct Case {
    const char* what;
    Value reply;
    ClipboardImageReadStatus status;
    std::optional<std::string> code;
  };
  // Codes have three sources: the host's own, lower-cased with spaces turned into underscores
  // ("Image Too Large" becomes image_too_large), the status word when no code was sent (denied),
  // and invalid_response when the reply can't be used. An unknown status still keeps the host's
  // code. A files reply without one usable path counts as no image, not as an error.
  const Case cases[] = {
      {"ok with a fractional size",
       ValueMap{{"status", Value("ok")}, {"path", Value("/s/a.png")}, {"displayName", Value("a.png")},
                {"size", Value(12.9)}},
       ClipboardImageReadStatus::ok, std::nullopt},
      {"ok with size 0",
       ValueMap{{"status", Value("ok")}, {"path", Value("/s/a.png")}, {"displayName", Value("a.png")},
                {"size", Value(0)}},
       ClipboardImageReadStatus::error, "invalid_response"},
      {"files with an empty text and a number",
       ValueMap{{"status", Value("files")}, {"paths", Value(ValueList{Value(""), Value(7)})}},
       ClipboardImageReadStatus::noImage, std::nullopt},
      {"files without a list", ValueMap{{"status", Value("files")}, {"paths", Value("/a")}},
       ClipboardImageReadStatus::noImage, std::nullopt},
      {"unsupported files", ValueMap{{"status", Value("unsupported_files")}}, ClipboardImageReadStatus::unsupportedFiles,
       "unsupported_files"},
      {"too large with the host's code", ValueMap{{"status", Value("too_large")}, {"code", Value("Image Too Large")}},
       ClipboardImageReadStatus::tooLarge, "image_too_large"},
      {"denied without a code", ValueMap{{"status", Value("denied")}}, ClipboardImageReadStatus::denied, "denied"},
      {"an unknown status", ValueMap{{"status", Value("weird")}, {"code", Value("clipboard_busy")}},
       ClipboardImageReadStatus::error, "clipboard_busy"},
      {"null", Value(), ClipboardImageReadStatus::error, "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read(replying(c.reply));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    if (c.status == ClipboardImageReadStatus::ok) {
      // 12.9 is cut to 12, not rounded to 13.
      EXPECT_EQ(r.size, 12);
    }
  }
  EXPECT_EQ(host.calls.back().method, "readClipboardImage");
  EXPECT_EQ(*host.calls.back().arguments.as_map()->find("stagingDir")->as_text(), "/s/outgoing-clipboard");

  // The code of an error reply is normalised like one in an ordinary reply: the space and the
  // exclamation mark each become an underscore, giving clipboard_busy_ with one at the end.
  auto error = read([](const MethodCall&, MethodResponder r) { r.error("Clipboard Busy!"); });
  EXPECT_EQ(error.status, ClipboardImageReadStatus::error);
  EXPECT_EQ(error.code, "clipboard_busy_");

  host.channel.set_method_call_handler(nullptr);  // no host: fall back to text
  EXPECT_EQ(read(nullptr).status, ClipboardImageReadStatus::noImage);
}

TEST_F(ClipboardTest, WriteRepliesBecomeResultWords) {
  struct Case {
    const char* what;
    std::function<void(const MethodCall&, MethodResponder)> answer;
    std::string word;
  };
  // The reply is matched exactly, so "OK" is not "ok". Unusable replies collapse to error:failed,
  // while the code of an error reply is put behind "error:", busy giving error:busy.
  const Case cases[] = {
      {"ok", replying(Value("ok")), "ok"},
      {"the host's own error word", replying(Value("error:too_large")), "error:too_large"},
      {"a capitalised reply", replying(Value("OK")), "error:failed"},
      {"a reply of 49 characters", replying(Value(std::string(49, 'a'))), "error:failed"},
      {"not a text", replying(Value(1)), "error:failed"},
      {"an error reply", [](const MethodCall&, MethodResponder r) { r.error("busy"); }, "error:busy"},
  };
  // A file's content, and a text itself (the copy controls'): the same
  // method and the same words.
  for (bool itself : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      host.answer = c.answer;
      std::optional<std::string> got;
      if (itself) {
        gateway.writeClipboardText("copied words", [&](std::string r) { got = std::move(r); });
      } else {
        gateway.writeClipboard("/r/a.txt", true, [&](std::string r) { got = std::move(r); });
      }
      ASSERT_TRUE(spinUntil([&] { return got.has_value(); }));
      EXPECT_EQ(*got, c.word);
    }
    // A reference into the last element of host.calls; it holds only while no further call is
    // recorded, as push_back may move the elements.
    const ValueMap& args = *host.calls.back().arguments.as_map();
    EXPECT_EQ(host.calls.back().method, "writeClipboard");
    if (itself) {
      EXPECT_EQ(*args.find("text")->as_text(), "copied words");
      EXPECT_EQ(args.find("path"), nullptr);
    } else {
      EXPECT_EQ(*args.find("path")->as_text(), "/r/a.txt");
      EXPECT_EQ(args.find("isText")->as_bool(), true);
    }
  }

  host.channel.set_method_call_handler(nullptr);
  // Without a host a write has no fallback and says so, unlike a read, which reports noImage.
  EXPECT_EQ(write(nullptr), "error:unsupported");
}

TEST_F(ClipboardTest, AnImageWinsOverTextAndFilesBecomeItems) {
  int textReads = 0;
  auto loader = loaderWithText("some text", &textReads);

  host.answer = replying(ValueMap{{"status", Value("ok")}, {"path", Value("/s/outgoing-clipboard/c.png")},
                                  {"displayName", Value("c.png")}, {"size", Value(40)}});
  auto image = load(loader);
  EXPECT_EQ(image.status, ClipboardSelectionStatus::ok);
  ASSERT_EQ(image.items.size(), 1u);
  // After the size come the folder, text and clipboard flags, then the source title: a staged
  // image is marked as clipboard content but not as text.
  EXPECT_EQ(image.items[0], (SelectedFileMetadata{"/s/outgoing-clipboard/c.png", "c.png", 40, false, false, true,
                                                  std::nullopt}));
  EXPECT_EQ(image.stagedPath, "/s/outgoing-clipboard/c.png");
  EXPECT_EQ(textReads, 0);
  EXPECT_EQ(*host.calls.back().arguments.as_map()->find("stagingDir")->as_text(),
            dir.path().toStdString() + "/outgoing-clipboard");

  // Files: items without a staged path; too many, or a link among them.
  const std::filesystem::path root = dir.path().toStdString();
  std::ofstream(root / "f.txt") << "12345";
  // The link points to a good file, so the failure below comes from its being a link, not from a
  // missing target.
  std::filesystem::create_symlink(root / "f.txt", root / "link");
  auto filesReply = [](ValueList paths) { return ValueMap{{"status", Value("files")}, {"paths", Value(paths)}}; };
  host.answer = replying(filesReply({Value((root / "f.txt").string())}));
  auto files = load(loader);
  EXPECT_EQ(files.status, ClipboardSelectionStatus::ok);
  ASSERT_EQ(files.items.size(), 1u);
  EXPECT_EQ(files.items[0].size, 5);
  EXPECT_EQ(files.stagedPath, std::nullopt);

  ValueList many;
  // f0 to f1000 are 1001 names that don't exist on disk; the answer is still too_many_files, so
  // the count is judged before the files matter.
  for (int i = 0; i < 1001; ++i) many.emplace_back((root / ("f" + std::to_string(i))).string());
  host.answer = replying(filesReply(many));
  auto tooMany = load(loader);
  EXPECT_EQ(tooMany.status, ClipboardSelectionStatus::tooLarge);
  EXPECT_EQ(tooMany.code, "too_many_files");

  // f.txt passed on its own above; with a link beside it the whole load fails instead of returning
  // the good part.
  host.answer = replying(filesReply({Value((root / "f.txt").string()), Value((root / "link").string())}));
  auto linked = load(loader);
  EXPECT_EQ(linked.status, ClipboardSelectionStatus::error);
  EXPECT_EQ(linked.code, "desktop_files_failed");

  // An "ok" of size 0 stays an error; the text is not read.
  host.answer = replying(ValueMap{{"status", Value("ok")}, {"path", Value("/p")}, {"displayName", Value("p")},
                                  {"size", Value(0)}});
  auto invalid = load(loader);
  EXPECT_EQ(invalid.status, ClipboardSelectionStatus::error);
  EXPECT_EQ(invalid.code, "invalid_response");
  // Still zero after five loads: too many files, a link or a broken image reply end the load
  // without trying the text.
  EXPECT_EQ(textReads, 0);

  // Only an empty text and a number: the text is tried.
  host.answer = replying(filesReply({Value(""), Value(3)}));
  auto text = load(loader);
  EXPECT_EQ(textReads, 1);
  EXPECT_EQ(text.status, ClipboardSelectionStatus::ok);
  ASSERT_EQ(text.items.size(), 1u);
  EXPECT_TRUE(text.items[0].isText);
  EXPECT_TRUE(text.items[0].isClipboard);
  EXPECT_EQ(text.items[0].sourceTitle, "some text");
  EXPECT_EQ(text.stagedPath, text.items[0].path);
}

TEST_F(ClipboardTest, TextIsStagedUpToOneMebibyte) {
  host.answer = replying(ValueMap{{"status", Value("no_image")}});
  const std::string full(kMaxTextDraftBytes, 'z');

  auto exact = loaderWithText(full);
  auto staged = load(exact);
  EXPECT_EQ(staged.status, ClipboardSelectionStatus::ok);
  ASSERT_EQ(staged.items.size(), 1u);
  EXPECT_EQ(staged.items[0].size, static_cast<std::int64_t>(kMaxTextDraftBytes));

  auto over = loaderWithText(full + "z");
  auto refused = load(over);
  EXPECT_EQ(refused.status, ClipboardSelectionStatus::tooLarge);
  EXPECT_EQ(refused.code, "text_too_large");

  auto none = loaderWithText(std::nullopt);
  EXPECT_EQ(load(none).code, "empty");
  auto blank = loaderWithText(std::string());
  EXPECT_EQ(load(blank).status, ClipboardSelectionStatus::empty);

  ClipboardSelectionLoader::Collaborators failing;
  failing.supportDirectory = [this] { return std::optional<std::filesystem::path>(dir.path().toStdString()); };
  failing.readPlainText = []() -> Result<std::optional<std::string>, SendError> {
    return fail(SendError::plain(SendErrorKind::clipboard_read));
  };
  ClipboardSelectionLoader failed(gateway, failing);
  EXPECT_EQ(load(failed).code, "text_read_failed");

  ClipboardSelectionLoader::Collaborators noSupport;
  noSupport.supportDirectory = [] { return std::optional<std::filesystem::path>(); };
  ClipboardSelectionLoader lost(gateway, noSupport);
  EXPECT_EQ(load(lost).code, "support_unavailable");

  // A draft that cannot be written: the staging folder is a file.
  QTemporaryDir other;
  // A plain file takes the name of the folder drafts go into, so the folder can't be created.
  std::ofstream(other.path().toStdString() + "/outgoing-text") << "x";
  ClipboardSelectionLoader::Collaborators blocked;
  blocked.supportDirectory = [&] { return std::optional<std::filesystem::path>(other.path().toStdString()); };
  blocked.readPlainText = []() -> Result<std::optional<std::string>, SendError> { return std::optional<std::string>("t"); };
  ClipboardSelectionLoader draftFails(gateway, blocked);
  EXPECT_EQ(load(draftFails).code, "draft_failed");
}

TEST_F(ClipboardTest, CoordinatorWritesOneAtATimeInOrder) {
  std::vector<MethodResponder> held;
  host.answer = [&](const MethodCall&, MethodResponder r) { held.push_back(r); };
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> autoDone;
  // The second argument finds the content path for a task and reports it through done; nullopt
  // means there is none. The third receives log lines, the fourth the results of automatic writes.
  ClipboardWriteCoordinator coordinator(
      gateway,
      [](const TransferTask& task, std::function<void(std::optional<std::string>)> done) {
        if (task.id == "lost") return done(std::nullopt);
        done("/r/" + task.id);
      },
      [&](std::string line) { lines.push_back(std::move(line)); },
      [&](const TransferTask& task, const std::string& word) { autoDone.emplace_back(task.id, word); });

  std::vector<std::string> answers;
  coordinator.copyTask(receivedTask("one", true), [&](std::string w) { answers.push_back("one " + w); });
  coordinator.copyTask(receivedTask("two", false), [&](std::string w) { answers.push_back("two " + w); });
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
  // Gives a second write the chance to go out too early; without these passes the count below
  // could pass by timing alone.
  spinALittle();
  EXPECT_EQ(held.size(), 1u);  // the second waits for the first answer
  held[0].success(Value("ok"));
  ASSERT_TRUE(spinUntil([&] { return held.size() == 2; }));
  EXPECT_EQ(*host.calls[1].arguments.as_map()->find("path")->as_text(), "/r/two");
  held[1].success(Value("error:busy"));
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"one ok", "two error:busy"}));
  // kind follows isText: task one is text, and two, not being text, is logged as image. The result
  // is the same word the callback got.
  EXPECT_EQ(lines, (std::vector<std::string>{"clipboard_write kind=text result=ok",
                                             "clipboard_write kind=image result=error:busy"}));
  EXPECT_TRUE(autoDone.empty());  // copies are not automatic

  // An automatic write without a content file: a line, no callback.
  std::string lostWord;
  coordinator.enqueueReceived(receivedTask("lost", false), [&](std::string w) { lostWord = w; });
  ASSERT_TRUE(spinUntil([&] { return !lostWord.empty(); }));
  EXPECT_EQ(lostWord, "error:path_unavailable");
  EXPECT_EQ(lines.back(), "clipboard_write kind=image result=error:path_unavailable");
  EXPECT_TRUE(autoDone.empty());

  // An automatic write that reaches the host calls back; "OK" is refused.
  host.answer = replying(Value("OK"));
  std::string word;
  coordinator.enqueueReceived(receivedTask("auto", true), [&](std::string w) { word = w; });
  ASSERT_TRUE(spinUntil([&] { return !word.empty(); }));
  EXPECT_EQ(word, "error:failed");
  // The automatic callback also fires for a failed write: what counts is that the host was asked.
  EXPECT_EQ(autoDone, (std::vector<std::pair<std::string, std::string>>{{"auto", "error:failed"}}));
}

TEST_F(ClipboardTest, WritesQueuedBeforeDisposeAnswerDisposed) {
  std::vector<MethodResponder> held;
  host.answer = [&](const MethodCall&, MethodResponder r) { held.push_back(r); };
  std::vector<std::string> lines;
  int autoCalls = 0;
  ClipboardWriteCoordinator coordinator(
      gateway, [](const TransferTask& t, auto done) { done("/r/" + t.id); },
      [&](std::string line) { lines.push_back(std::move(line)); },
      [&](const TransferTask&, const std::string&) { ++autoCalls; });
  std::vector<std::string> answers;
  coordinator.copyTask(receivedTask("running", true), [&](std::string w) { answers.push_back(w); });
  coordinator.enqueueReceived(receivedTask("queued", true), [&](std::string w) { answers.push_back(w); });
  // dispose() must find the first write already at the host and the second still waiting; calling
  // it earlier could catch both in the queue.
  ASSERT_TRUE(spinUntil([&] { return held.size() == 1; }));
  coordinator.dispose();
  held[0].success(Value("ok"));  // the running write finishes normally
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "error:disposed"}));
  // The queued write ended without a call to the host, so it also brings no automatic callback and
  // no log line below.
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(autoCalls, 0);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ClipboardTest, WaitsAreBoundedOnTheUiClock) {
  // Time stands still until advance() is called, so the timeouts below cost no real waiting.
  ManualUiClock clock;
  UiClock::setCurrent(&clock);
  host.answer = [](const MethodCall&, MethodResponder) {};  // never answers (the responder is kept alive below)
  std::vector<MethodResponder> kept;
  host.answer = [&](const MethodCall&, MethodResponder r) { kept.push_back(r); };

  std::function<void(std::optional<std::string>)> pendingResolve;
  ClipboardWriteCoordinator coordinator(
      gateway,
      [&](const TransferTask& t, std::function<void(std::optional<std::string>)> done) {
        if (t.id == "slow") {
          pendingResolve = std::move(done);
          return;
        }
        done("/r/" + t.id);
      },
      nullptr, nullptr);
  std::vector<std::string> answers;
  coordinator.copyTask(receivedTask("slow", true), [&](std::string w) { answers.push_back(w); });
  coordinator.copyTask(receivedTask("silent-host", true), [&](std::string w) { answers.push_back(w); });
  // Lets the coordinator start resolving before the clock moves; a wait begun after the jump would
  // not be due yet.
  spinALittle();
  clock.advance(ClipboardWriteCoordinator::kResolveTimeoutMs);
  ASSERT_TRUE(spinUntil([&] { return kept.size() == 1; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"error:path_unavailable"}));
  pendingResolve("/late");  // a late answer is dropped
  clock.advance(30'000);
  ASSERT_TRUE(spinUntil([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1], "error:failed");
  UiClock::setCurrent(nullptr);
}

TEST_F(ClipboardTest, WindowFocusFromTheHostAddsAnEmptyTurn) {
  std::vector<std::string> replies;
  std::optional<MethodResult> reply;
  bool focused = false;
  auto subscription = gateway.windowFocused().listen([&](const FocusSignal&) { focused = true; });
  host.channel.invoke("windowFocused", Value(), [&](MethodResult r) { reply = std::move(r); });
  // Waits for both, as the test doesn't rely on whether the signal or the reply arrives first.
  ASSERT_TRUE(spinUntil([&] { return focused && reply.has_value(); }));
  ASSERT_TRUE(*reply);
  EXPECT_TRUE(std::holds_alternative<ReplySuccess>(**reply));
  host.channel.invoke("anythingElse", Value(), [&](MethodResult r) { reply = std::move(r); });
  // Drops the first reply, so the wait below can end only on the second.
  reply.reset();
  ASSERT_TRUE(spinUntil([&] { return reply.has_value(); }));
  EXPECT_TRUE(std::holds_alternative<ReplySuccess>(**reply));
}

}  // namespace
}  // namespace tarnuvo::ui
