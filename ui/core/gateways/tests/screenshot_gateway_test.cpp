// The screenshot gateway: capture outcomes, shortcut registration and events
// against a host that answers as the screenshot feature does.
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

namespace tarnuvo::ui {
namespace {

using testing::FakeHost;
using testing::spinALittle;
using testing::spinUntil;
using S = ScreenshotCaptureStatus;

// Runs the screenshot gateway against a fake host on one messenger and checks how loosely typed
// channel replies become capture results, hotkey statuses and events. capture and registerHotkey
// wait for the gateway's callback and return its value. Tests steer the host by replacing its
// capture answer, setting its hotkey word or releasing its screenshot channel, and read its
// recorded calls to see what was sent. The messenger comes first because the host and the gateway
// are constructed from it.
struct ScreenshotFixture : ::testing::Test {
  BinaryMessenger messenger;
  FakeHost host{messenger};
  NativeScreenshotGateway gateway{messenger};

  ScreenshotCaptureResult capture() {
    std::optional<ScreenshotCaptureResult> result;
    gateway.startCapture(true, true, "/support/outgoing-clipboard",
                         [&](ScreenshotCaptureResult r) { result = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    return result.value_or(ScreenshotCaptureResult{});
  }

  HotkeyRegistrationStatus registerHotkey(const HotkeyBinding& binding) {
    std::optional<HotkeyRegistrationStatus> status;
    gateway.registerHotkey(binding, [&](HotkeyRegistrationStatus s) { status = s; });
    // A status of failed is also a genuine outcome, so this check is what tells a missing reply
    // from a registration that failed.
    EXPECT_TRUE(spinUntil([&] { return status.has_value(); }));
    return status.value_or(HotkeyRegistrationStatus::failed);
  }
};

// Expected value for outcomes that carry no file: path, name, size and dimensions keep their
// defaults.
ScreenshotCaptureResult result(S status, std::optional<std::string> code = std::nullopt) {
  ScreenshotCaptureResult r;
  r.status = status;
  r.code = std::move(code);
  return r;
}

// Expected value for a staged capture, which never carries a code. Fields left out stand for
// values the gateway is expected to drop.
ScreenshotCaptureResult captured(std::optional<std::string> path, std::optional<std::string> name,
                                 std::optional<std::int64_t> size, std::optional<std::int64_t> width = std::nullopt,
                                 std::optional<std::int64_t> height = std::nullopt) {
  return ScreenshotCaptureResult{S::captured, path, name, size, width, height, std::nullopt};
}

using ScreenshotCapture = ScreenshotFixture;

// Feeds one host reply per case through a whole capture and compares every field of the result, so
// a value that should have been dropped is noticed too.
TEST_F(ScreenshotCapture, RepliesAreReadFieldByField) {
  struct Case {
    const char* name;
    Value reply;
    ScreenshotCaptureResult expected;
  };
  // Longer than the 40 characters a code may have; the case using it expects the first 40.
  const std::string sixty(60, 'c');
  // Numbers are cut to whole ones and kept only when positive: 1024.9 gives 1024, while 0.5
  // becomes 0 and is dropped like 0 and -5. A bad field is dropped alone and the status stays
  // captured. A saved result loses its name and size. Busy ignores the code it was sent, but
  // too_large keeps one and falls back to its own word. A null reply gives invalid_response,
  // whereas a list counts as a reply without a readable status and gives failed.
  const std::vector<Case> cases = {
      {"captured in full",
       ValueMap{{"status", Value("captured")}, {"path", Value("/s/Shot.png")}, {"displayName", Value("Shot.png")},
                {"size", Value(2048)}, {"width", Value(std::int64_t{3840})}, {"height", Value(2160.0)}},
       captured("/s/Shot.png", "Shot.png", 2048, 3840, 2160)},
      {"captured with an empty path",
       ValueMap{{"status", Value("captured")}, {"path", Value("")}, {"displayName", Value("x.png")}, {"size", Value(10)}},
       captured(std::nullopt, "x.png", 10)},
      {"size 0", ValueMap{{"status", Value("captured")}, {"size", Value(0)}}, captured(std::nullopt, std::nullopt, std::nullopt)},
      {"size -5", ValueMap{{"status", Value("captured")}, {"size", Value(-5)}}, captured(std::nullopt, std::nullopt, std::nullopt)},
      {"size 1024.9", ValueMap{{"status", Value("captured")}, {"size", Value(1024.9)}}, captured(std::nullopt, std::nullopt, 1024)},
      {"size 0.5 cuts to nothing", ValueMap{{"status", Value("captured")}, {"size", Value(0.5)}}, captured(std::nullopt, std::nullopt, std::nullopt)},
      {"size as text", ValueMap{{"status", Value("captured")}, {"size", Value("10")}}, captured(std::nullopt, std::nullopt, std::nullopt)},
      {"size NaN and width 1e300", ValueMap{{"status", Value("captured")}, {"size", Value(std::nan(""))}, {"width", Value(1e300)}},
       captured(std::nullopt, std::nullopt, std::nullopt)},
      {"saved", ValueMap{{"status", Value("saved")}, {"path", Value("/p.png")}, {"displayName", Value("p.png")},
                         {"size", Value(5)}, {"width", Value(4)}, {"height", Value(3)}},
       ScreenshotCaptureResult{S::saved, "/p.png", std::nullopt, std::nullopt, 4, 3, std::nullopt}},
      {"cancelled", ValueMap{{"status", Value("cancelled")}, {"code", Value("x")}}, result(S::cancelled)},
      {"permission denied", ValueMap{{"status", Value("permission_denied")}}, result(S::permissionDenied, "permission_denied")},
      {"busy", ValueMap{{"status", Value("busy")}, {"code", Value("other")}}, result(S::busy, "busy")},
      {"unsupported", ValueMap{{"status", Value("unsupported")}}, result(S::unsupported, "unsupported")},
      {"too large without a code", ValueMap{{"status", Value("too_large")}}, result(S::tooLarge, "too_large")},
      {"too large with its code", ValueMap{{"status", Value("too_large")}, {"code", Value("image_too_large")}},
       result(S::tooLarge, "image_too_large")},
      {"capitals, spaces and a mark", ValueMap{{"status", Value("error")}, {"code", Value("Capture Failed!")}},
       result(S::error, "capture_failed_")},
      {"code 42", ValueMap{{"status", Value("error")}, {"code", Value(42)}}, result(S::error, "failed")},
      {"empty code", ValueMap{{"status", Value("error")}, {"code", Value("")}}, result(S::error, "failed")},
      {"60-character code", ValueMap{{"status", Value("error")}, {"code", Value(sixty)}}, result(S::error, std::string(40, 'c'))},
      {"missing status", ValueMap{{"code", Value("no_display")}}, result(S::error, "no_display")},
      {"status not a text", ValueMap{{"status", Value(true)}}, result(S::error, "failed")},
      {"unknown status", ValueMap{{"status", Value("exploded")}}, result(S::error, "failed")},
      {"null reply", Value(), result(S::error, "invalid_response")},
      {"a list", ValueList{Value("captured")}, result(S::error, "failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced for each case. Referring to c is fine because capture waits for the reply before
    // the loop moves on.
    host.onStartCapture = [&](const Value&, MethodResponder r) { r.success(c.reply); };
    EXPECT_EQ(capture(), c.expected);
  }
}

TEST_F(ScreenshotCapture, SendsItsArgumentsAndAnswersWhenTheHostDoes) {
  MethodResponder held;
  // Keeping the responder without using it leaves the call open, as a capture in progress does.
  host.onStartCapture = [&](const Value&, MethodResponder r) { held = r; };
  std::optional<ScreenshotCaptureResult> r;
  gateway.startCapture(true, true, "/support/outgoing-clipboard", [&](ScreenshotCaptureResult x) { r = x; });
  // The call reaches the host only as the loop runs. Stopping here on failure also keeps calls[0]
  // from reading an empty list.
  ASSERT_TRUE(spinUntil([&] { return !host.calls.empty(); }));
  EXPECT_EQ(host.calls[0].call,
            (MethodCall{"startCapture", ValueMap{{"hideMainWindow", Value(true)}, {"stageForSend", Value(true)},
                                                  {"stagingDir", Value("/support/outgoing-clipboard")}}}));
  // Gives a premature answer time to show up before its absence is checked.
  spinALittle();
  EXPECT_FALSE(r.has_value());  // the user is still in the overlay
  held.success(ValueMap{{"status", Value("cancelled")}});
  ASSERT_TRUE(spinUntil([&] { return r.has_value(); }));
  EXPECT_EQ(r->status, S::cancelled);
}

TEST_F(ScreenshotCapture, ChannelFailuresBecomeResults) {
  // The error code goes through the same clean-up as a code in a reply: 60 capitals, a space and
  // an X become lower case with an underscore, and the cut at 40 leaves only e's.
  host.onStartCapture = [&](const Value&, MethodResponder r) { r.error(std::string(60, 'E') + " X"); };
  EXPECT_EQ(capture(), result(S::error, std::string(40, 'e')));
  host.onStartCapture = [&](const Value&, MethodResponder r) { r.error("Capture Failed"); };
  EXPECT_EQ(capture(), result(S::error, "capture_failed"));
  // With no handler left on the channel the capture ends as unsupported, not as an error.
  host.releaseScreenshot();
  EXPECT_EQ(capture(), result(S::unsupported, "unsupported"));
}

TEST(ScreenshotSelection, OnlyAStagedCaptureWithPathNameAndSizeIsAnItem) {
  EXPECT_EQ(screenshotResultToSelection(captured("/s/a.png", "a.png", 10)),
            (SelectedFileMetadata{"/s/a.png", "a.png", 10, false, false, true, std::nullopt}));
  EXPECT_FALSE(screenshotResultToSelection(captured(std::nullopt, "a.png", 10)));
  EXPECT_FALSE(screenshotResultToSelection(captured("/s/a.png", std::nullopt, 10)));
  EXPECT_FALSE(screenshotResultToSelection(captured("/s/a.png", "a.png", std::nullopt)));
  // Path, name and size are all present here, so it is the status alone that rules this result
  // out.
  EXPECT_FALSE(screenshotResultToSelection(
      ScreenshotCaptureResult{S::saved, "/s/a.png", "a.png", 10, std::nullopt, std::nullopt, std::nullopt}));
}

// The unit of replacement matters because it decides how many underscores a character leaves and
// where the length limit falls.
TEST(ScreenshotCodes, SanitizeCodeLowerCasesAndReplacesPerUtf16Unit) {
  struct Case {
    Value value;
    std::string expected;
  };
  // Letters, digits, dot, hyphen and underscore survive. Lower-casing comes before the check,
  // which is why the Kelvin sign ends up as a plain k. In the 39-letter case the emoji would add
  // two underscores, making 41, and the limit of 40 keeps just one.
  const std::vector<Case> cases = {
      {Value("image_too_large"), "image_too_large"},
      {Value("Dotted.Code-9"), "dotted.code-9"},
      {Value("A B!"), "a_b_"},
      {Value("\xC3\x84rger"), "_rger"},            // Ä lower-cases to ä, outside a-z
      {Value("\xF0\x9F\x98\x80x"), "__x"},         // one emoji is two UTF-16 units
      {Value("K\xE2\x84\xAA"), "kk"},              // the Kelvin sign lower-cases to k
      {Value(std::string(39, 'a') + "\xF0\x9F\x98\x80"), std::string(39, 'a') + "_"},
      {Value(""), "fallback"},
      {Value(42), "fallback"},
      {Value(), "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCode(&c.value, "fallback"), c.expected);
  // A null pointer, as for an absent field, is treated like a value of the wrong type.
  EXPECT_EQ(sanitizeCode(nullptr, "fallback"), "fallback");
}

using ScreenshotHotkey = ScreenshotFixture;

TEST_F(ScreenshotHotkey, AnInvalidBindingIsRefusedWithoutCallingTheHost) {
  // The flags after the key are meta, control, alt and shift. Shift alone is not enough for a
  // letter, and F13 is refused even with control held.
  EXPECT_EQ(registerHotkey(HotkeyBinding{"A", false, false, false, true}), HotkeyRegistrationStatus::invalid);
  EXPECT_EQ(registerHotkey(HotkeyBinding{"F13", false, true, false, false}), HotkeyRegistrationStatus::invalid);
  // The refusal is made on the UI side, so the host must still have seen nothing after the loop
  // has run.
  spinALittle();
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(ScreenshotHotkey, TheHostsWordIsMappedAndItsKeyUpperCased) {
  struct Case {
    std::function<void(MethodResponder)> answer;
    HotkeyRegistrationStatus expected;
  };
  // The words must match exactly: "OK" in capitals fails like an empty or numeric reply. An error
  // whose code is "conflict" is still failed, since only a successful reply's text is read. A
  // method that is not implemented means unsupported.
  const std::vector<Case> cases = {
      {[](MethodResponder r) { r.success(Value("ok")); }, HotkeyRegistrationStatus::registered},
      {[](MethodResponder r) { r.success(Value("conflict")); }, HotkeyRegistrationStatus::conflict},
      {[](MethodResponder r) { r.success(Value("invalid")); }, HotkeyRegistrationStatus::invalid},
      {[](MethodResponder r) { r.success(Value("unsupported")); }, HotkeyRegistrationStatus::unsupported},
      {[](MethodResponder r) { r.success(Value("failed")); }, HotkeyRegistrationStatus::failed},
      {[](MethodResponder r) { r.success(Value("OK")); }, HotkeyRegistrationStatus::failed},
      {[](MethodResponder r) { r.success(); }, HotkeyRegistrationStatus::failed},
      {[](MethodResponder r) { r.success(Value(1)); }, HotkeyRegistrationStatus::failed},
      {[](MethodResponder r) { r.error("conflict"); }, HotkeyRegistrationStatus::failed},
      {[](MethodResponder r) { r.not_implemented(); }, HotkeyRegistrationStatus::unsupported},
  };
  // Takes the calls on this channel in place of the fake host, so that each case can send any
  // reply, including ones the fake would not give.
  MethodChannel hostSide(messenger, Side::host, kScreenshotChannel);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Fresh in every round, so a value here proves that this round's binding reached the host. The
    // handler is set again each time because it refers to this variable.
    std::optional<MethodCall> sent;
    hostSide.set_method_call_handler([&](MethodCall call, MethodResponder r) {
      sent = call;
      cases[i].answer(r);
    });
    EXPECT_EQ(registerHotkey(HotkeyBinding{"a", true, false, true, false}), cases[i].expected);
    ASSERT_TRUE(sent.has_value());
    // The key was given as "a" and travels as "A". All four modifiers are sent, the unset ones as
    // false.
    EXPECT_EQ(*sent, (MethodCall{"registerHotkey", ValueMap{{"key", Value("A")}, {"meta", Value(true)},
                                                            {"control", Value(false)}, {"alt", Value(true)},
                                                            {"shift", Value(false)}}}));
  }
}

TEST_F(ScreenshotHotkey, TheFakeHostRulesAgreeWithTheBindingsOwn) {
  // A function key is accepted without any modifier, unlike a letter.
  EXPECT_EQ(registerHotkey(HotkeyBinding{"F5", false, false, false, false}), HotkeyRegistrationStatus::registered);
  // Makes the host answer a valid binding with this word.
  host.hotkeyAnswer = "conflict";
  EXPECT_EQ(registerHotkey(HotkeyBinding::defaultForCurrentPlatform()), HotkeyRegistrationStatus::conflict);
  host.releaseScreenshot();
  EXPECT_EQ(registerHotkey(HotkeyBinding::defaultForCurrentPlatform()), HotkeyRegistrationStatus::unsupported);
}

TEST_F(ScreenshotHotkey, TheFakeHostParsesRawChordsAsTheProgramDoes) {
  // Sent raw (the gateway itself refuses "F01"): the program accepts F01 as
  // F1 and trims every ASCII blank.
  MethodChannel raw(messenger, Side::ui, kScreenshotChannel);
  // Sends a chord straight to the host, past the gateway's own check. Modifiers left out of the
  // map count as not held. Only a successful text reply sets word; after anything else the wait
  // fails and the empty string matches no expected answer.
  const auto answer = [&](ValueMap arguments) {
    std::optional<std::string> word;
    raw.invoke("registerHotkey", Value(std::move(arguments)), [&](MethodResult r) {
      if (r && std::holds_alternative<ReplySuccess>(*r)) {
        if (const std::string* t = std::get<ReplySuccess>(*r).value.as_text()) word = *t;
      }
    });
    EXPECT_TRUE(spinUntil([&] { return word.has_value(); }));
    return word.value_or("");
  };
  EXPECT_EQ(answer(ValueMap{{"key", Value("F01")}}), "ok");
  // The blanks around the letter are a vertical tab, a space and a form feed. Once they are
  // trimmed, "a" with control is a valid chord.
  EXPECT_EQ(answer(ValueMap{{"key", Value("\v a\f")}, {"control", Value(true)}}), "ok");
  EXPECT_EQ(answer(ValueMap{{"key", Value("F100")}}), "invalid");
  EXPECT_EQ(answer(ValueMap{{"key", Value("F0")}}), "invalid");
  // Control is held, so the refusal is due to the key itself: an accented letter, two bytes in
  // UTF-8.
  EXPECT_EQ(answer(ValueMap{{"key", Value("\xc3\xa9")}, {"control", Value(true)}}), "invalid");
}

// The callbacks carry no outcome, so counting them is the whole check: 2 with the host answering,
// then 4 once its channel has been released.
TEST_F(ScreenshotHotkey, UnregisterAndPermissionSettingsCompleteWhateverTheHostDoes) {
  int done = 0;
  gateway.unregisterHotkey([&] { ++done; });
  gateway.openPermissionSettings([&] { ++done; });
  ASSERT_TRUE(spinUntil([&] { return done == 2; }));
  // Also fixes the order: the host receives the calls as they were made.
  EXPECT_EQ(host.methods(kScreenshotChannel), (std::vector<std::string>{"unregisterHotkey", "openPermissionSettings"}));
  host.releaseScreenshot();
  gateway.unregisterHotkey([&] { ++done; });
  gateway.openPermissionSettings([&] { ++done; });
  ASSERT_TRUE(spinUntil([&] { return done == 4; }));
}

// The first three messages each differ from the real event in one way: another type, a bare text
// instead of a map, and another method name. Only the fourth may reach the listener.
TEST_F(ScreenshotFixture, OnlyAPermissionDeniedEventIsPassedOn) {
  std::vector<ScreenshotEvent> seen;
  auto subscription = gateway.events().listen([&](const ScreenshotEvent& e) { seen.push_back(e); });
  std::vector<MethodResult> replies;
  auto record = [&](MethodResult r) { replies.push_back(r); };
  host.sendScreenshot("event", ValueMap{{"type", Value("somethingElse")}}, record);
  host.sendScreenshot("event", Value("permissionDenied"), record);
  host.sendScreenshot("other", ValueMap{{"type", Value("permissionDenied")}}, record);
  host.sendScreenshot("event", ValueMap{{"type", Value("permissionDenied")}}, record);
  // Replies and events arrive separately, so both counts are awaited. The extra spin afterwards
  // would let a wrongly forwarded second event show itself.
  ASSERT_TRUE(spinUntil([&] { return replies.size() == 4 && seen.size() == 1; }));
  spinALittle();
  EXPECT_EQ(seen.size(), 1u);
  // Ignored messages get the same empty success as the one passed on, even the unknown method.
  for (const auto& r : replies) EXPECT_EQ(*r, MethodReply(ReplySuccess{}));
}

}  // namespace
}  // namespace tarnuvo::ui
