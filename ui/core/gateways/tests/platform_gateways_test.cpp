// Incoming-offer notifications over the desktop channel and the neutral
// gateways of facilities this platform lacks.
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "tarnuvo/ui/gateways/platform_gateways.hpp"

namespace tarnuvo::ui {
namespace {

using testing::FakeHost;
using testing::spinALittle;
using testing::spinUntil;

// Drives the notification gateway over a messenger whose other end is a fake host, then checks the
// gateways that answer without one. show and cancel turn the gateway's callbacks into return
// values by spinning until the reply arrives, so a test reads as a plain sequence. The host
// records calls and shown ids, which lets a test tell what was sent apart from what the caller was
// told. The messenger is declared first because the host and the gateway are built on it, and so
// it is destroyed last.
struct NotificationFixture : ::testing::Test {
  BinaryMessenger messenger;
  FakeHost host{messenger};
  NativeIncomingNotificationGateway gateway{messenger};

  Result<void, ChannelError> show(std::string id, std::string title, std::string body) {
    std::optional<Result<void, ChannelError>> r;
    gateway.showIncoming(std::move(id), std::move(title), std::move(body), [&](auto x) { r = x; });
    // EXPECT does not stop the helper, so the fallback below turns a reply that never came into a
    // failed result instead of reading an empty optional.
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }));
    return r.value_or(fail(ChannelError::plain(ChannelErrorKind::truncated)));
  }
  Result<void, ChannelError> cancel(std::string id) {
    std::optional<Result<void, ChannelError>> r;
    gateway.cancelIncoming(std::move(id), [&](auto x) { r = x; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }));
    return r.value_or(fail(ChannelError::plain(ChannelErrorKind::truncated)));
  }
};

using IncomingNotifications = NotificationFixture;

TEST_F(IncomingNotifications, ShowAndCancelGoOverTheDesktopChannel) {
  EXPECT_TRUE(show("offer-1", "Pixel", "3 files"));
  EXPECT_EQ(host.shownNotifications, std::vector<std::string>{"offer-1"});
  // Read before cancel is sent, while the show call is still the last one recorded.
  EXPECT_EQ(host.calls.back().call,
            (MethodCall{"showIncomingNotification",
                        ValueMap{{"id", Value("offer-1")}, {"title", Value("Pixel")}, {"body", Value("3 files")}}}));
  EXPECT_TRUE(cancel("offer-1"));
  EXPECT_TRUE(host.shownNotifications.empty());
}

TEST_F(IncomingNotifications, AnEmptyIdSendsNothing) {
  EXPECT_TRUE(show("", "Pixel", "3 files"));
  EXPECT_TRUE(cancel(""));
  // Both calls have already reported success, which does not show that nothing was sent. Spinning
  // gives a stray message time to reach the host before its call list is checked.
  spinALittle();
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(IncomingNotifications, RefusalsAndAMissingHandlerCompleteNormally) {
  EXPECT_TRUE(show(std::string(129, 'i'), "Pixel", "3 files"));  // the host refuses
  EXPECT_TRUE(show("offer-2", "", "body"));
  // The calls above reported success, so only this list shows that neither notification was put
  // up.
  EXPECT_TRUE(host.shownNotifications.empty());
  // From here no handler answers the desktop channel, and the caller still sees success.
  host.releaseDesktop();
  EXPECT_TRUE(show("offer-3", "Pixel", "3 files"));
  EXPECT_TRUE(cancel("offer-3"));
}

TEST_F(IncomingNotifications, AnIdTheCodecCannotCarryFailsTowardsTheCaller) {
  // The byte 0xFF never occurs in valid UTF-8, so the message cannot be encoded. Unlike a refusal
  // by the host, this error is handed to the caller.
  auto r = show("\xFF", "Pixel", "3 files");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChannelErrorKind::invalid_utf8);
}

TEST(NeutralGateways, AnswerAtOnceAndDisposeEndsTheirStreams) {
  BinaryMessenger messenger;
  NativeNotificationPermissionGateway permission;
  EXPECT_FALSE(permission.isRequestRequired());
  EXPECT_TRUE(permission.requestPermission());
  openAppPermissionSettings();

  NativeShareDraftGateway share(messenger);
  NativeConnectionLinkGateway link(messenger);
  EXPECT_EQ(share.consumePendingDraft(), std::nullopt);
  EXPECT_EQ(link.consumePendingLink(), std::nullopt);
  int events = 0, ended = 0;
  auto s1 = share.events().listen([&](const Signal&) { ++events; }, [&] { ++ended; });
  auto s2 = link.events().listen([&](const Signal&) { ++events; }, [&] { ++ended; });
  share.dispose();
  link.dispose();
  EXPECT_TRUE(share.events().isClosed());
  // Each stream reports its end once, so two listeners make 2. The end arrives through the loop,
  // hence the wait.
  ASSERT_TRUE(spinUntil([&] { return ended == 2; }));
  // A listener that comes after the end learns of it too.
  auto s3 = share.events().listen([&](const Signal&) { ++events; }, [&] { ++ended; });
  ASSERT_TRUE(spinUntil([&] { return ended == 3; }));
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace tarnuvo::ui
