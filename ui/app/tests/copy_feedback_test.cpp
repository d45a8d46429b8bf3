// The copy control's state on the clock seam: each copy is a write over
// the clipboard channel, the copied state lasts 1500 ms after the last copy
// that the write confirmed, and goes with the control.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <memory>

#include "tarnuvo/ui/app/copy_feedback.hpp"
#include "tarnuvo/ui/testing/clipboard_host.hpp"

namespace tarnuvo::ui {
namespace {

class CopyFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override { UiClock::setCurrent(&clock); }
  void TearDown() override { UiClock::setCurrent(nullptr); }
  // Copies and waits for the write's answer.
  Result<void, AppError> copy(CopyFeedbackState& state) {
    std::optional<Result<void, AppError>> got;
    state.copy([&](Result<void, AppError> r) { got = r; });
    QDeadlineTimer deadline(10000);
    while (!got && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(got.has_value());
    return got.value_or(fail(AppError{}));
  }
  ManualUiClock clock;
  testing::ClipboardHostStandIn host;
};

TEST_F(CopyFeedbackTest, ASecondCopyOneSecondLaterRestartsTheCopiedState) {
  CopyFeedbackState state;
  state.setText(QStringLiteral("0f3e 9a12"));
  int changes = 0;
  QObject::connect(&state, &CopyFeedbackState::copiedChanged, [&] { ++changes; });

  ASSERT_TRUE(copy(state));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("0f3e 9a12"));
  EXPECT_TRUE(state.copied());
  clock.advance(1000);
  ASSERT_TRUE(copy(state));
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
  auto refused = copy(*state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "app.clipboard_write_failed");
  EXPECT_FALSE(state->copied());
  EXPECT_TRUE(host.texts.empty());  // nothing to copy: no write at all

  state->setText(QStringLiteral("x"));
  ASSERT_TRUE(copy(*state));
  EXPECT_EQ(clock.pendingTimers(), 1u);
  state.reset();  // the control goes away with its reset pending
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(5000);
}

TEST_F(CopyFeedbackTest, AWriteTheHostRefusesIsAFailedCopyAndAnAnswerAfterTheControlWentIsDropped) {
  QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
  auto state = std::make_unique<CopyFeedbackState>();
  state->setText(QStringLiteral("0f3e 9a12"));
  QSignalSpy failed(state.get(), &CopyFeedbackState::copyFailed);
  for (const char* word : {"error:failed", "error:busy", "error:too_large"}) {
    host.refusal = word;
    auto refused = copy(*state);
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().code(), "app.clipboard_write_failed");
    EXPECT_FALSE(state->copied()) << word;
  }
  EXPECT_EQ(failed.count(), 3);
  EXPECT_EQ(failed.front().front().toString(), QStringLiteral("app.clipboard_write_failed"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // The control goes while its write is on the way: the answer finds nothing.
  host.refusal.reset();
  bool answered = false;
  state->copy([&](Result<void, AppError>) { answered = true; });
  state.reset();
  QDeadlineTimer deadline(10000);
  while (host.texts.size() < 4 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(host.texts.size(), 4u);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();  // the answer's turn
  EXPECT_FALSE(answered);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("0f3e 9a12"));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tarnuvo::ui
