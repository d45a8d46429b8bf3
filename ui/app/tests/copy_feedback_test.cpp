// The copy control's state on the clock seam: the copied state lasts
// 1500 ms after the last copy, and goes with the control.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <memory>

#include "tarnuvo/ui/app/copy_feedback.hpp"

namespace tarnuvo::ui {
namespace {

class CopyFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override { UiClock::setCurrent(&clock); }
  void TearDown() override { UiClock::setCurrent(nullptr); }
  ManualUiClock clock;
};

TEST_F(CopyFeedbackTest, ASecondCopyOneSecondLaterRestartsTheCopiedState) {
  CopyFeedbackState state;
  state.setText(QStringLiteral("0f3e 9a12"));
  int changes = 0;
  QObject::connect(&state, &CopyFeedbackState::copiedChanged, [&] { ++changes; });

  ASSERT_TRUE(state.copy());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("0f3e 9a12"));
  EXPECT_TRUE(state.copied());
  clock.advance(1000);
  ASSERT_TRUE(state.copy());
  clock.advance(1000);
  EXPECT_TRUE(state.copied());  // 2000 ms after the first copy, 1000 after the second
  clock.advance(499);
  EXPECT_TRUE(state.copied());
  clock.advance(1);
  EXPECT_FALSE(state.copied());
  EXPECT_EQ(changes, 2);  // on once, off once
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(CopyFeedbackTest, NothingToCopyAndRemovalCancelTheReset) {
  auto state = std::make_unique<CopyFeedbackState>();
  EXPECT_FALSE(state->canCopy());
  auto refused = state->copy();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "app.clipboard_write_failed");
  EXPECT_FALSE(state->copied());

  state->setText(QStringLiteral("x"));
  ASSERT_TRUE(state->copy());
  EXPECT_EQ(clock.pendingTimers(), 1u);
  state.reset();  // the control goes away with its reset pending
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(5000);
}

}  // namespace
}  // namespace tarnuvo::ui
