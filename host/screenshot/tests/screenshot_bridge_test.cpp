// The screenshot channel through the UI's gateway (and raw calls where the
// gateway would hide an answer): methods, the capture's start paths on a
// manual clock, every outcome and its answer, results and saving, the
// shortcut's registration table, and shut-down.
#include <sys/stat.h>

#include "bridge_fixture.hpp"
#include <cstring>

namespace tarnuvo::screenshot {
namespace {

namespace fs = std::filesystem;
using testing::BridgeFixture;
using testing::CountingCapture;
using testing::ImageOutcome;
using ui::ScreenshotCaptureResult;
using ui::ScreenshotCaptureStatus;
using ui::Value;
using ui::ValueMap;

std::string ReadAll(const fs::path& path) { return tarnuvo::testing::read_file(path); }

// A method name the channel does not know, here takeOver, must get the not-implemented reply
// rather than an error or no answer at all.
TEST_F(BridgeFixture, AnswersThePermissionMethodsAndLeavesOthersUnimplemented) {
  start();
  EXPECT_EQ(call("checkPermission", Value()), ui::MethodReply(ui::ReplySuccess{Value("granted")}));
  EXPECT_EQ(call("requestPermission", Value()), ui::MethodReply(ui::ReplySuccess{Value(true)}));
  EXPECT_EQ(call("openPermissionSettings", Value()), ui::MethodReply(ui::ReplySuccess{Value()}));
  EXPECT_EQ(call("takeOver", Value()), ui::MethodReply(ui::ReplyNotImplemented{}));
}

// The whole way of a capture that hides the window: hide, 80 ms on the manual clock, capture,
// overlay, answer, window back. The raw channel is used because the arguments have the wrong types
// on purpose and the reply map is compared key by key.
TEST_F(BridgeFixture, HiddenWindowWaits80MsThenCapturesAndOffersNothingOfOurs) {
  start();
  // hideMainWindow given as a number counts as missing (true); stagingDir as a number as absent.
  std::optional<ui::MethodReply> reply;
  // If the number 0 were converted to false, the window would stay; the hide awaited below shows
  // that the default was taken.
  raw.invoke("startCapture", ValueMap{{"hideMainWindow", Value(std::int32_t{0})}, {"stagingDir", Value(std::int32_t{5})},
                                      {"stageForSend", Value(true)}},
             [&](ui::MethodResult r) { reply = *r; });
  ASSERT_TRUE(testing::SpinUntil([&] { return window.hides == 1; }));
  EXPECT_EQ(captures, 0);
  // Both sides of the limit are tested: nothing at 79 ms, the capture at 79 + 1 = 80 ms.
  clock.advance(79);
  EXPECT_EQ(captures, 0);
  clock.advance(1);
  EXPECT_EQ(captures, 1);
  // With the main window hidden, the program's own windows are left out of what the overlay
  // offers.
  EXPECT_TRUE(lastExclude);
  ASSERT_EQ(overlays.opened(), 1u);
  EXPECT_EQ(overlays.last().captures.size(), 1u);
  // Busy while the overlay is open.
  startCapture(true, false, "");
  // The refused second call is answered at once and must leave the first alone: the window that
  // the first call hid is not brought back by the busy answer.
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->status, ScreenshotCaptureStatus::busy);
  EXPECT_EQ(window.restores, 0);

  ASSERT_TRUE(overlays.deliver(ImageOutcome(OverlayOutcomeKind::done, overlays.last().captures[0])));
  ASSERT_TRUE(testing::SpinUntil([&] { return reply.has_value(); }));
  // stageForSend without a folder: captured, no file.
  EXPECT_EQ(*reply, ui::MethodReply(ui::ReplySuccess{Value(ValueMap{
                        {"status", Value("captured")}, {"width", Value::int64(6)}, {"height", Value::int64(4)}})}));
  EXPECT_EQ(window.restores, 1);
  EXPECT_TRUE(overlays.last().closed());
  // The PNG is decoded and compared by pixels, so the test does not depend on how the encoder
  // compresses.
  EXPECT_EQ(testing::DecodeToBgra(clipboard.png), CountingCapture(6, 4).pixels);
}

// The clock is never advanced here: with nothing to hide there is nothing to wait for, so the
// capture has to be made before startCapture returns. A window that was not hidden must not be
// restored either, since that would pop up a window the user had minimised.
TEST_F(BridgeFixture, MinimisedOrNotHiddenWindowCapturesWithinTheCallAndIsNeverShown) {
  start();
  window.minimised = true;
  startCapture(true, false, "");
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(window.hides, 0);
  overlays.deliver(OverlayOutcome::Cancelled());
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->status, ScreenshotCaptureStatus::cancelled);
  EXPECT_EQ(window.restores, 0);

  // The second way to the same path: the window is visible, but the caller asks for it to stay.
  window.minimised = false;
  startCapture(false, false, "");
  EXPECT_EQ(captures, 2);
  EXPECT_FALSE(lastExclude) << "our own windows are offered when the window stays";
  overlays.deliver(OverlayOutcome::Failed("crop_failed"));
  ASSERT_TRUE(answered());
  // The code given to Failed reaches the caller unchanged, and the other optional fields stay
  // empty.
  EXPECT_EQ(*result, (ScreenshotCaptureResult{ScreenshotCaptureStatus::error, {}, {}, {}, {}, {}, "crop_failed"}));
  EXPECT_EQ(window.hides, 0);
}

// A capture from the shell has no caller to answer, so a second one is dropped silently, while a
// call over the channel during the same time is answered busy. The wait itself already counts as
// an active capture.
TEST_F(BridgeFixture, TrayAndShortcutWait220MsAndAreIgnoredDuringACapture) {
  start();
  bridge->CaptureFromShell();
  startCapture(true, false, "");
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->status, ScreenshotCaptureStatus::busy) << "during the tray's wait";
  bridge->CaptureFromShell();  // ignored
  clock.advance(219);
  EXPECT_EQ(captures, 0);
  clock.advance(1);
  EXPECT_EQ(captures, 1);
  // This path does not hide the main window, so its own windows stay on offer.
  EXPECT_FALSE(lastExclude);
  EXPECT_EQ(window.hides, 0);
  bridge->CaptureFromShell();
  // 1000 ms is well past the 220 ms wait, so a timer wrongly started by the ignored request would
  // have fired and raised the count to 2.
  clock.advance(1000);
  EXPECT_EQ(captures, 1);
  overlays.deliver(OverlayOutcome::Cancelled());
  // There is no reply to wait for, so the end of the capture is read from the bridge's own state.
  ASSERT_TRUE(testing::SpinUntil([&] { return !bridge->captureActive(); }));
  EXPECT_EQ(window.restores, 0);
}

// Failures from two places, the capture itself and the opening of the overlay, must end alike: an
// error with its code, the window shown again and the bridge free for the next call.
TEST_F(BridgeFixture, FailuresAnswerTheirCodes) {
  start();
  // A row sets one of the two failures and leaves the other empty.
  struct Case {
    std::optional<ScreenshotErrorKind> captureError;
    std::optional<OverlayOutcome> failOnOpen;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({ScreenshotErrorKind::no_display, std::nullopt, "no_display"});
  cases.push_back({ScreenshotErrorKind::capture_failed, std::nullopt, "capture_failed"});
  cases.push_back({std::nullopt, OverlayOutcome::Failed("overlay_init_failed"), "overlay_init_failed"});
  // An error with an empty code still gets a usable one, "failed".
  cases.push_back({std::nullopt, OverlayOutcome::Failed(""), "failed"});
  for (Case& c : cases) {
    // Assigned in each turn, also when empty, so that the capture error of an earlier row does not
    // reach the overlay rows.
    captureError = c.captureError;
    if (c.failOnOpen) overlays.failOnOpen = std::move(*c.failOnOpen);
    // The window's counter runs on through the rows, so the check compares against its value
    // before this capture.
    const int restores = window.restores;
    startCapture(true, false, "");
    EXPECT_FALSE(result.has_value()) << "nothing answers before the timer";
    clock.advance(80);
    ASSERT_TRUE(answered()) << c.code;
    EXPECT_EQ(result->status, ScreenshotCaptureStatus::error);
    EXPECT_EQ(result->code, std::optional<std::string>(c.code));
    EXPECT_EQ(window.restores, restores + 1) << c.code;
    // If the capture stayed active, the next row would be answered busy instead of with its own
    // code.
    EXPECT_FALSE(bridge->captureActive());
  }
}

// Staging comes on top of the clipboard: a failed file write turns the answer into an error but
// leaves the clipboard written, while a failed clipboard write means that no file is staged.
TEST_F(BridgeFixture, DoneStagesTheClipboardsPngAndWriteFailuresKeepTheClipboard) {
  start();
  const fs::path staging = folder / "staging";
  startCapture(false, true, staging.string());
  overlays.deliver(ImageOutcome(OverlayOutcomeKind::done, overlays.last().captures[0]));
  ASSERT_TRUE(answered());
  ASSERT_EQ(result->status, ScreenshotCaptureStatus::captured);
  ASSERT_TRUE(result->path.has_value());
  EXPECT_EQ(fs::path(*result->path).parent_path(), staging);
  EXPECT_EQ(result->width, 6);
  EXPECT_EQ(result->height, 4);
  const std::string staged = ReadAll(*result->path);
  // The bytes must be equal, not just the picture: the staged file is the very PNG that went to
  // the clipboard.
  EXPECT_EQ(staged, std::string(clipboard.png.begin(), clipboard.png.end()));
  EXPECT_EQ(result->size, static_cast<std::int64_t>(staged.size()));
  ASSERT_GE(clipboard.bmp.size(), 2u);
  // A BMP file begins with the letters BM, so the clipboard's second format carries its file
  // header.
  EXPECT_EQ(clipboard.bmp[0], 'B');
  EXPECT_EQ(clipboard.bmp[1], 'M');

  // A folder that is a file, or a relative one: write_failed, clipboard written.
  tarnuvo::testing::write_file(folder / "plain", "x");
  for (const std::string& dir : {(folder / "plain").string(), std::string("relative/dir")}) {
    const int writes = clipboard.writes;
    startCapture(false, true, dir);
    overlays.deliver(ImageOutcome(OverlayOutcomeKind::done, overlays.last().captures[0]));
    ASSERT_TRUE(answered());
    EXPECT_EQ(result->status, ScreenshotCaptureStatus::error) << dir;
    EXPECT_EQ(result->code, std::optional<std::string>("write_failed")) << dir;
    // The count goes up by one although the answer is an error.
    EXPECT_EQ(clipboard.writes, writes + 1);
  }
  // A relative path would be resolved against the working directory, so a folder made by mistake
  // would show up there.
  EXPECT_FALSE(fs::exists("relative"));

  clipboard.refuse = true;
  startCapture(false, true, staging.string());
  overlays.deliver(ImageOutcome(OverlayOutcomeKind::done, overlays.last().captures[0]));
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->code, std::optional<std::string>("clipboard_write_failed"));
  // The one entry is the file from the first capture of this test; a staged file from the refused
  // one would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1) << "nothing staged";
}

// Two separate limits: the dimensions are checked before the worker gets a job, the size of the
// PNG can be known only after encoding. Both answer tooLarge, told apart by the code.
TEST_F(BridgeFixture, OversizedImagesAreRefusedBeforeAndAfterEncoding) {
  start();
  // 16385 x 10: refused before any encoding, so the worker never runs.
  gate.close();
  startCapture(false, false, "");
  // The pixel buffer is empty, so the refusal has to come from width and height alone, before the
  // pixels are looked at.
  OverlayOutcome wide = ImageOutcome(OverlayOutcomeKind::done, 16385, 10, {});
  overlays.deliver(std::move(wide));
  ASSERT_TRUE(answered());
  EXPECT_EQ(*result, (ScreenshotCaptureResult{ScreenshotCaptureStatus::tooLarge, {}, {}, {}, {}, {}, "image_dimensions_exceeded"}));
  EXPECT_FALSE(gate.workerWaiting());
  // The second half needs the worker to encode, so the gate must open again.
  gate.release();

  // Noise whose PNG is over 32 MiB: image_too_large, written nowhere.
  const std::uint32_t w = 3500, h = 3300;
  // 3500 x 3300 x 4 is 46,200,000 bytes. Even at three colour bytes a pixel there are 34,650,000,
  // still above 32 MiB (33,554,432), and noise hardly compresses.
  std::vector<std::uint8_t> noise(std::size_t{w} * h * 4);
  // A xorshift generator with a fixed start gives the same picture in each run. The start must not
  // be zero, because shifts and xors of zero stay zero.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The last copy is cut to what is left of the buffer. At this size it is a full 8 bytes; the
    // bound matters if width or height is changed to an odd product.
    std::memcpy(noise.data() + i, &state, std::min<std::size_t>(8, noise.size() - i));
  }
  startCapture(false, true, (folder / "staging").string());
  overlays.deliver(ImageOutcome(OverlayOutcomeKind::done, w, h, std::move(noise)));
  ASSERT_TRUE(answered());
  EXPECT_EQ(*result, (ScreenshotCaptureResult{ScreenshotCaptureStatus::tooLarge, {}, {}, {}, {}, {}, "image_too_large"}));
  // The size is checked before the clipboard and the staging folder are touched, so neither shows
  // a trace.
  EXPECT_EQ(clipboard.writes, 0);
  EXPECT_FALSE(fs::exists(folder / "staging"));
}

// Saving replaces an existing file, and staging is asked for as well to show that save_as ignores
// it. Then come the two ways to end without a file: the dialog cancelled, and a target that cannot
// be written.
TEST_F(BridgeFixture, SaveAsWritesAtomicallyAndTouchesNeitherClipboardNorStaging) {
  start();
  const fs::path target = folder / "shot.png";
  tarnuvo::testing::write_file(target, "old");
  // A link planted where a fixed temporary name would be: never followed.
  tarnuvo::testing::write_file(folder / "victim", "keep");
  fs::create_symlink(folder / "victim", folder / "shot.png.tmp");
  savePath = target;
  startCapture(true, true, (folder / "staging").string());
  clock.advance(80);
  overlays.deliver(ImageOutcome(OverlayOutcomeKind::save_as, overlays.last().captures[0]));
  ASSERT_TRUE(answered());
  ASSERT_EQ(result->status, ScreenshotCaptureStatus::saved);
  EXPECT_EQ(result->path, std::optional<std::string>(target.string()));
  EXPECT_EQ(dialogTitle, QStringLiteral("Save Screenshot"));
  EXPECT_TRUE(dialogName.startsWith(QStringLiteral("Tarnuvo-Screenshot-")) && dialogName.endsWith(QStringLiteral(".png")));
  const std::string saved = ReadAll(target);
  EXPECT_EQ(testing::DecodeToBgra(std::vector<std::uint8_t>(saved.begin(), saved.end())), CountingCapture(6, 4).pixels);
  // Had the save written through the planted link, this file would now hold the PNG.
  EXPECT_EQ(ReadAll(folder / "victim"), "keep");
  EXPECT_EQ(clipboard.writes, 0);
  EXPECT_FALSE(fs::exists(folder / "staging"));
  EXPECT_EQ(window.restores, 1);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The saved file has the rights of an ordinarily created one: with a mask of 022 that is 0644. A
  // private temporary file of mode 0600, renamed without a change of mode, would fail here.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  // The dialog cancelled: cancelled, the window shown again.
  savePath.reset();
  startCapture(true, false, "");
  clock.advance(80);
  overlays.deliver(ImageOutcome(OverlayOutcomeKind::save_as, overlays.last().captures[0]));
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->status, ScreenshotCaptureStatus::cancelled);
  EXPECT_EQ(window.restores, 2);

  // A folder that does not exist: save_failed, no temporary left.
  savePath = folder / "missing" / "shot.png";
  startCapture(false, false, "");
  overlays.deliver(ImageOutcome(OverlayOutcomeKind::save_as, overlays.last().captures[0]));
  ASSERT_TRUE(answered());
  EXPECT_EQ(result->code, std::optional<std::string>("save_failed"));
}

// Shutdown is called at different depths of a capture, and the waiting call must get cancelled at
// each of them. Afterwards the channel's method, the overlay and the shortcut must be gone.
TEST_F(BridgeFixture, ShutdownAnswersEveryWaitingCallCancelledNeverUnsupported) {
  struct Stage {
    const char* what;
    std::function<void(BridgeFixture&)> reach;
  };
  const Stage stages[] = {
      {"timer running", [](BridgeFixture& f) { f.startCapture(true, false, ""); }},
      {"overlay open",
       [](BridgeFixture& f) {
         f.startCapture(false, false, "");
         ASSERT_EQ(f.overlays.opened(), 1u);
       }},
      {"job queued",
       [](BridgeFixture& f) {
         // The gate is closed before the image is delivered, so that the worker is held at the job
         // and shutdown meets an unfinished one.
         f.gate.close();
         f.startCapture(false, false, "");
         f.overlays.deliver(ImageOutcome(OverlayOutcomeKind::done, f.overlays.last().captures[0]));
         ASSERT_TRUE(testing::SpinUntil([&] { return f.gate.workerWaiting(); }));
         f.startCapture(false, false, "");  // a second job waits behind
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    result.reset();
    // A new opener starts its count at zero, which the stage's own check and the one after the
    // shutdown rely on.
    overlays = testing::ScriptedOverlayOpener();
    start();
    stage.reach(*this);
    std::optional<ScreenshotCaptureResult> first = result;
    // Cleared after the stage is reached, so that answered() below can be satisfied only by an
    // answer that comes later.
    result.reset();
    // The held job may run now; its result comes too late to matter.
    gate.release();
    bridge->Shutdown();
    ASSERT_TRUE(answered());
    EXPECT_EQ(result->status, ScreenshotCaptureStatus::cancelled);
    // Compared as a std::string because == on two char pointers would compare addresses.
    if (std::string(stage.what) == "timer running") {
      EXPECT_EQ(window.restores, 0) << "the window stays hidden: the program is quitting";
    }
    // The timer stage ends before an overlay is opened, so there is no last one to ask.
    if (overlays.opened() > 0) {
      EXPECT_TRUE(overlays.last().closed());
    }
    // The handler is taken off the channel as well, so the order matters: waiting calls have their
    // answer although later ones find no method.
    EXPECT_FALSE(channels.screenshot().has("startCapture"));
    EXPECT_EQ(grabber.chord, std::nullopt);
    bridge->Shutdown();  // twice is fine
    bridge.reset();
    // Sets the counters back to zero for the next stage, whose start() makes a new bridge.
    window = testing::FakeWindow{};
    gate.release();
    (void)first;
  }
}

// The table goes over the raw channel, since the gateway checks chords itself and would not send
// the bad ones. The later part goes through the gateway and covers the answers that come from the
// grabber.
TEST_F(BridgeFixture, RegisterHotkeyTableRawAndThroughTheGateway) {
  start();
  struct Case {
    Value arguments;
    const char* answer;
    const char* display;  // the tray text on "ok"
  };
  // The flags are Values, not bools, so that a row can pass a wrong type. The order is key, meta,
  // control, alt, shift.
  const auto chord = [](Value key, Value meta, Value control, Value alt, Value shift) {
    return Value(ValueMap{{"key", std::move(key)}, {"meta", std::move(meta)}, {"control", std::move(control)},
                          {"alt", std::move(alt)}, {"shift", std::move(shift)}});
  };
  const Value t(true), f(false);
  // What the rows show: blanks around the key are cut and letters raised; a letter or digit needs
  // a modifier other than Shift, while F1 to F12 may stand alone. The text lists modifiers as
  // Ctrl, Alt, Shift, Super whatever the order of the arguments. A modifier given as the number 1
  // does not count as pressed, so the B row is left without one.
  const Case cases[] = {
      {chord(Value(" a "), f, t, f, f), "ok", "Ctrl+A"},
      {chord(Value("\t\v\f\r\n1\n"), f, f, t, f), "ok", "Alt+1"},
      {chord(Value("a"), f, f, f, f), "invalid", nullptr},
      {chord(Value("A"), f, f, f, t), "invalid", nullptr},
      {chord(Value("f5"), f, f, f, f), "ok", "F5"},
      {chord(Value("F12"), t, t, t, t), "ok", "Ctrl+Alt+Shift+Super+F12"},
      {chord(Value("F01"), f, f, f, f), "ok", "F01"},
      {chord(Value("F0"), f, t, f, f), "invalid", nullptr},
      {chord(Value("F13"), f, t, f, f), "invalid", nullptr},
      {chord(Value("F"), f, f, f, f), "invalid", nullptr},  // a letter: needs a modifier
      {chord(Value("F1A"), f, t, f, f), "invalid", nullptr},
      {chord(Value("Enter"), f, t, f, f), "invalid", nullptr},
      {chord(Value(""), f, t, f, f), "invalid", nullptr},
      {chord(Value(std::int32_t{65}), f, t, f, f), "invalid", nullptr},
      {chord(Value("B"), Value(std::int32_t{1}), Value(std::int32_t{1}), f, f), "invalid", nullptr},
      {Value("Ctrl+A"), "invalid", nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int updates = trayUpdates;
    const auto reply = call("registerHotkey", c.arguments);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ui::MethodReply(ui::ReplySuccess{Value(c.answer)})) << "case " << i;
    if (c.display != nullptr) {
      EXPECT_EQ(trayText, std::optional<QString>(QString::fromLatin1(c.display)));
      // Exactly one update for an accepted chord, even where the text could have been set in
      // several steps.
      EXPECT_EQ(trayUpdates, updates + 1);
    } else {
      EXPECT_EQ(trayUpdates, updates) << "an invalid chord leaves the tray text";
    }
  }
  // The registration that is already there answers ok again.
  EXPECT_EQ(call("registerHotkey", chord(Value("F01"), f, f, f, f)), ui::MethodReply(ui::ReplySuccess{Value("ok")}));
  ASSERT_TRUE(grabber.chord.has_value());
  // F01 grabs the same key as F1, whose keysym is 0xffbe, although the tray shows the name as it
  // was given.
  EXPECT_EQ(grabber.chord->Keysym(), 0xffbeu);
  // A press starts a shell capture.
  grabber.onPress();
  // The same 220 ms as for the tray: the shortcut takes the shell's path.
  clock.advance(220);
  EXPECT_EQ(captures, 1);
  overlays.deliver(OverlayOutcome::Cancelled());
  ASSERT_TRUE(testing::SpinUntil([&] { return !bridge->captureActive(); }));

  // Through the gateway: its own check refuses F01 before sending.
  const auto viaGateway = [&](ui::HotkeyBinding binding) {
    std::optional<ui::HotkeyRegistrationStatus> status;
    gateway.registerHotkey(binding, [&](ui::HotkeyRegistrationStatus s) { status = s; });
    // A timeout needs no check of its own: status stays empty and then differs from the value each
    // call expects.
    testing::SpinUntil([&] { return status.has_value(); });
    return status;
  };
  // The binding has the table's order, so the two true flags are control and shift, as the tray
  // text confirms.
  EXPECT_EQ(viaGateway({"a", false, true, false, true}), ui::HotkeyRegistrationStatus::registered);
  EXPECT_EQ(trayText, std::optional<QString>(QStringLiteral("Ctrl+Shift+A")));
  EXPECT_EQ(viaGateway({"F01", false, false, false, false}), ui::HotkeyRegistrationStatus::invalid);
  grabber.answer = HotkeyAnswer::conflict;
  EXPECT_EQ(viaGateway({"B", false, true, false, false}), ui::HotkeyRegistrationStatus::conflict);
  EXPECT_EQ(trayText, std::optional<QString>(QStringLiteral("Ctrl+Shift+A"))) << "only ok changes the tray";
  grabber.answer = HotkeyAnswer::failed;
  EXPECT_EQ(viaGateway({"B", false, true, false, false}), ui::HotkeyRegistrationStatus::failed);

  bool done = false;
  gateway.unregisterHotkey([&] { done = true; });
  ASSERT_TRUE(testing::SpinUntil([&] { return done; }));
  // Unregistering clears the tray text as well as the grab; a text left behind would promise a key
  // that does nothing.
  EXPECT_EQ(trayText, std::nullopt);
  EXPECT_FALSE(grabber.chord.has_value());
}

// Letters map to the keysym of the lower-case letter (A to 0x61, which is 'a'), since Shift is a
// modifier of its own. Function keys count up from F1: F12 is 0xffbe + 11 = 0xffc9. A name without
// a key gives 0.
TEST(HotkeyChord, KeysymsAndNames) {
  EXPECT_EQ((HotkeyChord{"A"}.Keysym()), 0x61u);
  EXPECT_EQ((HotkeyChord{"Z"}.Keysym()), 0x7au);
  EXPECT_EQ((HotkeyChord{"0"}.Keysym()), 0x30u);
  EXPECT_EQ((HotkeyChord{"F1"}.Keysym()), 0xffbeu);
  EXPECT_EQ((HotkeyChord{"F12"}.Keysym()), 0xffc9u);
  EXPECT_EQ((HotkeyChord{"F13"}.Keysym()), 0u);
  EXPECT_EQ((HotkeyChord{"%"}.Keysym()), 0u);
  EXPECT_TRUE(IsFunctionKeyName("F09"));
  EXPECT_FALSE(IsFunctionKeyName("F100"));
  // The name check is case-sensitive, yet the table above accepts "f5", so the key has to be
  // raised to upper case before it is checked.
  EXPECT_FALSE(IsFunctionKeyName("f1"));
}

}  // namespace
}  // namespace tarnuvo::screenshot
