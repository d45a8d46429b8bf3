// The outcome record's constructors and the scripted group the bridge's
// tests use: one outcome at most, none after close, a failed open still
// returns a group.
#include <gtest/gtest.h>

#include "scripted_overlay.hpp"

namespace tarnuvo::screenshot {
namespace {

TEST(OverlayOutcome, ConstructorsFillTheRecordAsTheBridgeReadsIt) {
  const auto image = OverlayOutcome::Image(OverlayOutcomeKind::save_as, 3, 2, std::vector<std::uint8_t>(24, 255));
  EXPECT_EQ(image.kind, OverlayOutcomeKind::save_as);
  EXPECT_EQ(image.stride, 12);
  EXPECT_EQ(image.pixels.size(), 24u);
  EXPECT_TRUE(image.error.empty());

  const auto failed = OverlayOutcome::Failed(kOverlayWindowFailed);
  EXPECT_EQ(failed.kind, OverlayOutcomeKind::failed);
  EXPECT_EQ(failed.error, "overlay_window_failed");
  EXPECT_TRUE(failed.pixels.empty());
  EXPECT_EQ(failed.width, 0u);

  EXPECT_EQ(OverlayOutcome::Cancelled().kind, OverlayOutcomeKind::cancelled);
  EXPECT_EQ(static_cast<std::uint32_t>(OverlayOutcomeKind::failed), 3u);
}

TEST(ScriptedOverlay, KeepsTheGroupContract) {
  testing::ScriptedOverlayOpener opener;
  int calls = 0;
  auto held = std::make_shared<int>(7);
  std::vector<MonitorCapture> captures(2);
  auto group = opener.open(std::move(captures), [&calls, held](OverlayOutcome) { ++calls; });
  ASSERT_TRUE(group);
  EXPECT_EQ(opener.last().captures.size(), 2u);
  EXPECT_TRUE(opener.deliver(OverlayOutcome::Cancelled()));
  EXPECT_FALSE(opener.deliver(OverlayOutcome::Cancelled()));
  EXPECT_EQ(calls, 1);

  // Closed before delivering: the callback is released, never called.
  auto second = opener.open({}, [&calls, held](OverlayOutcome) { ++calls; });
  EXPECT_EQ(held.use_count(), 2);
  second->close();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(opener.deliver(OverlayOutcome::Cancelled()));
  EXPECT_EQ(calls, 1);

  // A failed open delivers from inside open() and still returns a group.
  opener.failOnOpen = OverlayOutcome::Failed(kOverlayInitFailed);
  std::string error;
  auto third = opener.open({}, [&error](OverlayOutcome outcome) { error = outcome.error; });
  ASSERT_TRUE(third);
  EXPECT_EQ(error, "overlay_init_failed");
  third.reset();
  EXPECT_EQ(opener.last().closes, 1);
}

}  // namespace
}  // namespace tarnuvo::screenshot
