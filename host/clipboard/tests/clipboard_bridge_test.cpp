// The bridge on the in-process messenger, called by the UI's own clipboard
// gateway, loader and write coordinator: arguments, answers, the queue of 16
// with its busy answers, and stopping with calls still waiting.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fake_clipboard.hpp"
#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"
#include "tarnuvo/host/clipboard/clipboard_jobs.hpp"
#include "tarnuvo/host/images/status_map.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"
#include "test_images.hpp"
#include "received_task.hpp"

namespace tarnuvo::host {
namespace {

namespace fs = std::filesystem;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;
using ui::Value;
using ui::ValueMap;

// Runs the Qt event loop on the test's thread until the condition holds or 10 seconds are over.
// The condition is asked once more at the end, so one that came true in the last round still
// counts.
template <class F>
bool spin_until(F done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Holds the worker before each job until opened; tells when the worker
// waits in it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Stays true once set, so after release() later jobs pass without stopping.
  bool open = false;
  int waiting = 0;

  // Runs on the worker through the before_job hook. It counts itself before waiting, so a test
  // that sees worker_waiting() knows that a job has been taken up and has not yet begun its work.
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    // Returns at once if the gate is already open, so a release() that came earlier is not lost.
    changed.wait(lock, [this] { return open; });
    --waiting;
  }
  bool worker_waiting() {
    std::lock_guard lock(mutex);
    return waiting > 0;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Every reply a raw call got, so a second answer would show.
struct Replies {
  std::vector<ui::MethodReply> got;
};

class BridgeTest : public ::testing::Test {
 protected:
  // The hook keeps a pointer to the fixture, so the bridge must be gone before the gate is.
  ClipboardBridge::Options options() {
    ClipboardBridge::Options o;
    o.before_job = [this] { gate.pass(); };
    return o;
  }
  // Opening the gate first lets every job run straight through.
  void start() {
    gate.release();
    bridge.emplace(ui::MethodChannel(messenger, ui::Side::host, ui::kClipboardChannel), clipboard, options());
  }
  // Leaves the gate shut: the first job holds the worker until the test calls release().
  void start_gated() {
    bridge.emplace(ui::MethodChannel(messenger, ui::Side::host, ui::kClipboardChannel), clipboard, options());
  }
  // A raw call from the UI side; its replies collect in `into`.
  void call(std::string method, Value arguments, Replies& into) {
    ui_end.invoke(std::move(method), std::move(arguments), [&into](ui::MethodResult result) {
      // A call that failed on the UI side is recorded as an error named "local", so it counts as
      // an answer and shows up in the comparison.
      into.got.push_back(result ? *result : ui::MethodReply(ui::ReplyError{"local", std::nullopt, Value()}));
    });
  }
  // Needs an open gate if the call leads to a job, since it waits for the answer. After a timeout
  // it returns not implemented, but the expectation above has already failed the test.
  ui::MethodReply call_once(std::string method, Value arguments) {
    Replies replies;
    call(std::move(method), std::move(arguments), replies);
    EXPECT_TRUE(spin_until([&] { return !replies.got.empty(); }));
    return replies.got.empty() ? ui::MethodReply(ui::ReplyNotImplemented{}) : replies.got.front();
  }
  // The gate opens before the bridge goes, because a worker still held in pass() could not finish.
  void TearDown() override {
    gate.release();
    bridge.reset();
  }

  TempDir dir;
  // Declared before the bridge, as the messenger and the clipboard are, so all three are destroyed
  // after it.
  Gate gate;
  ui::BinaryMessenger messenger;
  ui::MethodChannel ui_end{messenger, ui::Side::ui, ui::kClipboardChannel};
  testing::FakeClipboard clipboard;
  std::optional<ClipboardBridge> bridge;
};

ui::MethodReply success(Value v) { return ui::ReplySuccess{std::move(v)}; }

TEST_F(BridgeTest, RefusedArgumentsAnswerAtOnceWithoutReadingTheClipboard) {
  start();
  const Value invalid_args = make_status_code_result("error", "invalid_args");
  // In turn: no map, no key, an empty path, a number, a relative path, a path with a NUL inside
  // and a wrong key. The length 8 keeps the NUL and the "b"; without it the string would end at
  // "/tmp/a" and be a valid path.
  const Value read_args[] = {
      Value(),
      ValueMap{},
      ValueMap{{"stagingDir", ""}},
      ValueMap{{"stagingDir", 5}},
      ValueMap{{"stagingDir", "relative/staging"}},
      ValueMap{{"stagingDir", std::string("/tmp/a\0b", 8)}},
      ValueMap{{"dir", (dir / "s").string()}},
  };
  for (const auto& args : read_args) EXPECT_EQ(call_once("readClipboardImage", args), success(invalid_args));
  // The refusals came from the arguments alone, before any look at the clipboard.
  EXPECT_EQ(clipboard.reads, 0);

  // The file exists and is valid text, so the refusals below that name it are due to the
  // arguments.
  write_file(dir / "t.txt", "text");
  const std::string file = (dir / "t.txt").string();
  // isText must be given and be a real boolean, so "true" and 1 both fail. The path must be
  // absolute, the text must be a string, and text and path together are refused.
  const Value write_args[] = {
      Value(),
      ValueMap{{"path", file}},
      ValueMap{{"path", file}, {"isText", "true"}},
      ValueMap{{"path", file}, {"isText", 1}},
      ValueMap{{"path", ""}, {"isText", true}},
      ValueMap{{"path", "t.txt"}, {"isText", true}},
      ValueMap{{"isText", true}},
      ValueMap{{"text", 5}},
      ValueMap{{"text", "both"}, {"path", file}},
  };
  for (const auto& args : write_args) EXPECT_EQ(call_once("writeClipboard", args), success("error:failed"));
  EXPECT_TRUE(clipboard.texts.empty());

  // Method names are compared with their case, so this one is unknown even though its arguments
  // are good.
  EXPECT_EQ(call_once("ReadClipboardImage", ValueMap{{"stagingDir", dir.path().string()}}),
            ui::MethodReply(ui::ReplyNotImplemented{}));
}

TEST_F(BridgeTest, LoaderStagesThePngAndTakesFiles) {
  start();
  ui::NativeClipboardGateway gateway(messenger);
  ui::ClipboardSelectionLoader::Collaborators with;
  with.supportDirectory = [this] { return std::optional<fs::path>(dir.path()); };
  // Succeeds with no text, so that a clipboard without an image ends as empty and not as an error.
  with.readPlainText = [] { return Result<std::optional<std::string>, ui::SendError>(std::nullopt); };
  ui::ClipboardSelectionLoader loader(gateway, with);
  // Loads once and waits for the callback. After a timeout it returns a default result instead of
  // reading an empty optional.
  auto load = [&] {
    std::optional<ui::ClipboardSelectionResult> got;
    loader.load([&](ui::ClipboardSelectionResult r) { got = std::move(r); });
    EXPECT_TRUE(spin_until([&] { return got.has_value(); }));
    return got.value_or(ui::ClipboardSelectionResult{});
  };

  const auto png = testing::encoded(testing::sample_picture(), "png");
  clipboard.offered.png = png;
  auto image = load();
  ASSERT_EQ(image.status, ui::ClipboardSelectionStatus::ok);
  ASSERT_TRUE(image.stagedPath.has_value());
  EXPECT_EQ(fs::path(*image.stagedPath).parent_path(), dir / ui::kClipboardStagingFolder);
  // The staged file holds the offered bytes unchanged, not a newly encoded picture.
  EXPECT_EQ(tarnuvo::testing::read_file(*image.stagedPath), std::string(png.begin(), png.end()));
  EXPECT_EQ(image.items.at(0).size, static_cast<std::int64_t>(png.size()));
  EXPECT_TRUE(image.items.at(0).isClipboard);

  write_file(dir / "a.txt", "aaa");
  write_file(dir / "b c.txt", "bb");
  // The PNG is still offered, so this also shows that files win over an image. The list has three
  // entries, but a.txt comes twice, so two items remain, and %20 turns into the space of "b
  // c.txt".
  clipboard.offered.uri_list = testing::bytes_of("file://" + (dir / "a.txt").string() + "\r\nfile://" +
                                                 (dir / "b%20c.txt").string() + "\r\nfile://" +
                                                 (dir / "a.txt").string() + "\r\n");
  auto files = load();
  ASSERT_EQ(files.status, ui::ClipboardSelectionStatus::ok);
  ASSERT_EQ(files.items.size(), 2u);
  EXPECT_EQ(files.items[0].path, (dir / "a.txt").string());
  EXPECT_EQ(files.items[1].path, (dir / "b c.txt").string());
  // Files are sent from where they are; nothing is staged for them.
  EXPECT_EQ(files.stagedPath, std::nullopt);

  clipboard.offered = {};
  EXPECT_EQ(load().status, ui::ClipboardSelectionStatus::empty);  // no image, then no text
}

TEST_F(BridgeTest, WriteCoordinatorPutsTextAndImagesOnTheClipboard) {
  start();
  ui::NativeClipboardGateway gateway(messenger);
  // Maps a task id to the path of its received file, not to the text itself.
  std::map<std::string, std::string> content;
  ui::ClipboardWriteCoordinator coordinator(
      gateway,
      [&](const ui::TransferTask& task, std::function<void(std::optional<std::string>)> answer) {
        answer(content.count(task.id) ? std::optional(content[task.id]) : std::nullopt);
      },
      nullptr, nullptr);
  // Copies one task and waits for the outcome. After a timeout it gives an empty string, which
  // matches none of the expected answers.
  auto copy = [&](std::string id, bool is_text) {
    std::optional<std::string> got;
    coordinator.copyTask(received_task(id, is_text), [&](std::string r) { got = std::move(r); });
    EXPECT_TRUE(spin_until([&] { return got.has_value(); }));
    return got.value_or("");
  };

  write_file(dir / "bom.txt", "\xEF\xBB\xBFreceived text");
  content["text"] = (dir / "bom.txt").string();
  EXPECT_EQ(copy("text", true), "ok");
  ASSERT_EQ(clipboard.texts.size(), 1u);
  // The byte order mark is written along with the text, not stripped.
  EXPECT_EQ(clipboard.texts[0], testing::bytes_of("\xEF\xBB\xBFreceived text"));

  const auto png = testing::encoded(testing::sample_picture(), "png");
  write_file(dir / "p.png", std::string(png.begin(), png.end()));
  content["image"] = (dir / "p.png").string();
  EXPECT_EQ(copy("image", false), "ok");
  ASSERT_EQ(clipboard.images.size(), 1u);
  EXPECT_EQ(clipboard.images[0].first, png);
  // The BMP has a 14-byte file header, a 40-byte info header and 24 bytes of pixels, 78 in all.
  EXPECT_EQ(clipboard.images[0].second.size(), 14u + 40 + 2 * 12);  // two rows of 9 bytes padded to 12

  // One byte over the limit, the smallest size that must be refused.
  write_file(dir / "big.txt", std::string(kMaxClipboardTextBytes + 1, 'x'));
  content["big"] = (dir / "big.txt").string();
  EXPECT_EQ(copy("big", true), "error:too_large");
  EXPECT_EQ(copy("image", true), "error:failed");  // a PNG is not UTF-8 text
  clipboard.refuse_writes = true;
  EXPECT_EQ(copy("text", true), "error:failed");
  // Still the one text from the start: none of the three failed copies added anything.
  EXPECT_EQ(clipboard.texts.size(), 1u);
}

// The copy controls' text itself, through the same write as a file's text:
// written in its turn, at most 1 MiB, and a clipboard that was not taken
// answers failed.
TEST_F(BridgeTest, ACopiedTextIsWrittenInItsTurnAndItsOutcomeAnswered) {
  // With the gate shut, the first job cannot write before the later calls have been sent, so the
  // order of the texts shows that each waited its turn.
  start_gated();
  ui::NativeClipboardGateway gateway(messenger);
  std::vector<std::string> answers;
  write_file(dir / "first.txt", "from a file");
  gateway.writeClipboard((dir / "first.txt").string(), true, [&](std::string r) { answers.push_back(r); });
  gateway.writeClipboardText("Transfer ID: t-1\nStatus: failed", [&](std::string r) { answers.push_back(r); });
  // An empty text is a valid copy and empties the clipboard's text, although an empty file is
  // refused as a source.
  gateway.writeClipboardText("", [&](std::string r) { answers.push_back(r); });
  gateway.writeClipboardText(std::string(kMaxClipboardTextBytes + 1, 'x'), [&](std::string r) { answers.push_back(r); });
  ASSERT_TRUE(spin_until([&] { return gate.worker_waiting(); }));
  gate.release();
  ASSERT_TRUE(spin_until([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", "ok", "error:too_large"}));
  // Three texts for four calls: the one over the limit was not written.
  ASSERT_EQ(clipboard.texts.size(), 3u);
  EXPECT_EQ(clipboard.texts[0], testing::bytes_of("from a file"));
  EXPECT_EQ(clipboard.texts[1], testing::bytes_of("Transfer ID: t-1\nStatus: failed"));
  EXPECT_TRUE(clipboard.texts[2].empty());

  clipboard.refuse_writes = true;
  std::optional<std::string> refused;
  gateway.writeClipboardText("lost", [&](std::string r) { refused = r; });
  ASSERT_TRUE(spin_until([&] { return refused.has_value(); }));
  EXPECT_EQ(*refused, "error:failed");
  // The refused text was not recorded, so the count is unchanged.
  EXPECT_EQ(clipboard.texts.size(), 3u);
}

TEST_F(BridgeTest, SeventeenthWaitingCallIsAnsweredBusyInItsMethodsForm) {
  start_gated();
  write_file(dir / "t.txt", "text");
  const Value read_args = ValueMap{{"stagingDir", (dir / "s").string()}};
  const Value write_args = ValueMap{{"path", (dir / "t.txt").string()}, {"isText", true}};

  // One call held by the worker, 16 waiting in the queue and 2 that find it full.
  std::vector<Replies> replies(19);
  call("writeClipboard", write_args, replies[0]);
  // The first call must have left the queue before the others are sent. Otherwise it would take
  // one of the 16 places and the last of the accepted calls would be answered busy.
  ASSERT_TRUE(spin_until([&] { return gate.worker_waiting(); }));
  // Odd numbers read and even ones write, which makes 8 of each. Both methods are needed because
  // their busy answers differ in form.
  for (int i = 1; i <= 16; ++i) call(i % 2 ? "readClipboardImage" : "writeClipboard", i % 2 ? read_args : write_args, replies[i]);
  call("readClipboardImage", read_args, replies[17]);
  call("writeClipboard", write_args, replies[18]);
  // Both refusals arrive while the worker is still held, so they do not wait for a job to end.
  ASSERT_TRUE(spin_until([&] { return !replies[17].got.empty() && !replies[18].got.empty(); }));
  EXPECT_EQ(replies[17].got, std::vector{success(make_status_code_result("error", "clipboard_busy"))});
  EXPECT_EQ(replies[18].got, std::vector{success("error:busy")});
  // The refused read did not touch the clipboard; the 8 queued reads did.
  EXPECT_EQ(clipboard.reads, 8);
  // The held call and the 16 queued ones must still be open at this point, or the queue was not
  // really full.
  for (int i = 0; i <= 16; ++i) EXPECT_TRUE(replies[i].got.empty()) << i;

  gate.release();
  ASSERT_TRUE(spin_until([&] {
    return std::all_of(replies.begin(), replies.end(), [](const Replies& r) { return !r.got.empty(); });
  }));
  for (int i = 0; i <= 16; ++i) {
    // Exactly one reply each; a second answer to the same call would make the size 2.
    ASSERT_EQ(replies[i].got.size(), 1u) << i;
    // The fake clipboard offers nothing here, so the reads end as no_image.
    EXPECT_EQ(replies[i].got[0], i % 2 ? success(make_status_result("no_image")) : success("ok")) << i;
  }
  // The held write and the 8 even-numbered ones in the queue; the refused write is not among them.
  EXPECT_EQ(clipboard.texts.size(), 9u);
}

TEST_F(BridgeTest, StoppingAnswersEveryWaitingCallOnceAsNotImplemented) {
  start_gated();
  write_file(dir / "t.txt", "text");
  const Value write_args = ValueMap{{"path", (dir / "t.txt").string()}, {"isText", true}};
  std::vector<Replies> replies(6);
  call("writeClipboard", write_args, replies[0]);
  // Makes sure that one call is in the worker's hands and the others are behind it, so that
  // stopping meets both kinds.
  ASSERT_TRUE(spin_until([&] { return gate.worker_waiting(); }));
  for (int i = 1; i < 6; ++i) call("writeClipboard", write_args, replies[i]);
  // Let every call reach the bridge before it stops.
  ASSERT_TRUE(spin_until([&] { return clipboard.reads == 0 && messenger.has_handler(ui::Side::host, ui::kClipboardChannel); }));
  // Nothing visible tells that a call is queued, so a fixed number of rounds is used.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();

  // The worker must be let go before the stop, or it would stay in pass(). No events are processed
  // between the two calls, and even the job that was held ends unwritten and not implemented.
  gate.release();
  bridge->stop();
  bridge->stop();  // a second stop finds nothing left to do
  // Gives a late second answer the chance to arrive before the replies are compared.
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  // Comparing the whole list checks the count as well as the content: one reply, no more.
  for (auto& r : replies) EXPECT_EQ(r.got, std::vector{ui::MethodReply(ui::ReplyNotImplemented{})});
  EXPECT_TRUE(clipboard.texts.empty());
  // After the stop nobody serves the channel.
  EXPECT_EQ(call_once("writeClipboard", write_args), ui::MethodReply(ui::ReplyNotImplemented{}));
}

// Uses the program's own registration instead of the fixture's bridge, which stays empty in this
// test.
TEST_F(BridgeTest, TheProgramsClipboardTableRoutesToTheBridgeAndReleasesItFirst) {
  std::optional<HostChannels> channels(std::in_place, messenger);
  std::optional<ClipboardChannel> registered(std::in_place, *channels, clipboard, options());
  gate.release();
  EXPECT_EQ(call_once("readClipboardImage", ValueMap{{"stagingDir", (dir / "s").string()}}),
            success(make_status_result("no_image")));
  // A method that the clipboard table does not know gets the same answer as a channel that nobody
  // serves.
  EXPECT_EQ(call_once("readText", Value()), ui::MethodReply(ui::ReplyNotImplemented{}));

  // Calls still waiting when the registration goes are answered once, as not
  // implemented, and the clipboard is not written.
  Gate held;
  // emplace destroys the old registration before it builds the new one, so the two do not serve
  // the channel at once. The new one needs a gate of its own because the fixture's is already open
  // for good.
  registered.emplace(*channels, clipboard, ClipboardBridge::Options{{}, &file_system(), [&held] { held.pass(); }});
  write_file(dir / "t.txt", "text");
  const Value write_args = ValueMap{{"path", (dir / "t.txt").string()}, {"isText", true}};
  std::vector<Replies> replies(3);
  call("writeClipboard", write_args, replies[0]);
  ASSERT_TRUE(spin_until([&] { return held.worker_waiting(); }));
  call("writeClipboard", write_args, replies[1]);
  call("readClipboardImage", ValueMap{{"stagingDir", (dir / "s").string()}}, replies[2]);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  // As with stop(), the worker is let go first and no events run before the registration is
  // dropped.
  held.release();
  // The channels object is still alive here, so it is the end of the registration that answers the
  // waiting calls.
  registered.reset();
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  for (auto& r : replies) EXPECT_EQ(r.got, std::vector{ui::MethodReply(ui::ReplyNotImplemented{})});
  EXPECT_TRUE(clipboard.texts.empty());
  // The messenger still works, but the name no longer has a handler.
  EXPECT_EQ(call_once("writeClipboard", write_args), ui::MethodReply(ui::ReplyNotImplemented{}));
}

}  // namespace
}  // namespace tarnuvo::host
