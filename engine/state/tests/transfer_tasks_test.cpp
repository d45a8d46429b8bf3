/*
 * Drives transfer tasks through status changes, progress reports and completion, and checks the
 * counters, rates, error fields and published revision that result. Tasks live in the process-wide
 * engine state, so each test makes its own ids and compares revisions as differences. Time moves
 * only through the fixture's manual clock, which makes rates and averages exact arithmetic. Tests
 * that measure speed start a task in awaiting_acceptance and move it to preparing, because
 * entering preparing starts the clock that elapsed time is counted from.
 */
#include "tarnuvo/state/transfer_tasks.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace tarnuvo::state {
namespace {

using S = TransferTaskStatus;
using testing::insert_task;
using testing::revision;
using testing::task_copy;
using testing::unique_id;

class TransferTasks : public testing::ManualClockTest {
 protected:
  // Puts the task straight into the engine state with the given status, so no transition runs and
  // no timing starts. A test that needs elapsed time must enter preparing through
  // set_transfer_status afterwards.
  std::string make_task(S status, std::uint64_t total = 1000) {
    std::string id = unique_id("task");
    TransferTask task;
    task.transfer_id = id;
    task.status = status;
    task.total_bytes = total;
    insert_task(std::move(task));
    return id;
  }
};

// The status table uses all five operations; the rate tables further down act on progress and
// complete only.
enum class Op { set_transferring, set_preparing, set_retrying, progress, complete };

// Paused and cancelled hold against progress, transferring and completion as far as the rows try
// them, whereas failed and completed can be left again for a new attempt.
TEST_F(TransferTasks, StatusRule) {
  struct Case {
    S initial;
    Op op;
    S expected;
  } cases[] = {
      {S::preparing, Op::progress, S::transferring},
      {S::awaiting_acceptance, Op::set_preparing, S::preparing},
      {S::paused, Op::progress, S::paused},
      {S::paused, Op::set_transferring, S::paused},
      {S::cancelled, Op::set_transferring, S::cancelled},
      {S::cancelled, Op::complete, S::cancelled},
      {S::paused, Op::complete, S::paused},
      {S::failed, Op::set_preparing, S::preparing},
      {S::completed, Op::set_retrying, S::retrying},
      {S::transferring, Op::complete, S::completed},
      {S::failed, Op::progress, S::transferring},
  };
  for (const Case& c : cases) {
    const std::string id = make_task(c.initial);
    switch (c.op) {
      case Op::set_transferring: set_transfer_status(id, S::transferring); break;
      case Op::set_preparing: set_transfer_status(id, S::preparing); break;
      case Op::set_retrying: set_transfer_status(id, S::retrying); break;
      case Op::progress: update_transfer_progress(id, 10, 20); break;
      case Op::complete: mark_transfer_task_completed(id, 10); break;
    }
    EXPECT_EQ(task_copy(id).status, c.expected)
        << transfer_status_name(c.initial) << " op " << static_cast<int>(c.op);
  }
}

TEST_F(TransferTasks, ProgressCounters) {
  // Verified is capped at the total, then transferred is kept between verified and the total. For
  // total 100, a report of 150 and 200 gives 100 and 100; a total of 0 forces both to 0.
  struct Case {
    std::uint64_t total, verified, transferred, want_verified, want_transferred;
  } cases[] = {
      {100, 20, 60, 20, 60},
      {100, 50, 30, 50, 50},   // transferred below verified shows verified
      {100, 150, 200, 100, 100},
      {0, 10, 20, 0, 0},
  };
  for (const Case& c : cases) {
    const std::string id = make_task(S::transferring, c.total);
    update_transfer_progress(id, 90, 95);  // an earlier, higher value is not kept
    update_transfer_progress(id, c.verified, c.transferred);
    const TransferTask task = task_copy(id);
    EXPECT_EQ(task.verified_bytes, c.want_verified) << c.total << "/" << c.verified << "/" << c.transferred;
    EXPECT_EQ(task.transferred_bytes, c.want_transferred) << c.total << "/" << c.verified << "/" << c.transferred;
  }
}

TEST_F(TransferTasks, StatusWithByteCount) {
  const std::string id = make_task(S::transferring, 1000);
  update_transfer_progress(id, 100, 600);
  // The byte count replaces verified (100 becomes 200), while transferred keeps the larger of 600
  // and 200.
  set_transfer_status(id, S::transferring, 200);  // unchanged status: the larger figure stays
  EXPECT_EQ(task_copy(id).verified_bytes, 200u);
  EXPECT_EQ(task_copy(id).transferred_bytes, 600u);
  set_transfer_status(id, S::retrying, 300);  // changed status: progress falls back to verified
  EXPECT_EQ(task_copy(id).verified_bytes, 300u);
  EXPECT_EQ(task_copy(id).transferred_bytes, 300u);
  // The count is capped at the task's total, so 5000 is stored as 1000.
  set_transfer_status(id, S::retrying, 5000);
  EXPECT_EQ(task_copy(id).verified_bytes, 1000u);
}

TEST_F(TransferTasks, ErrorFieldsAndTheWaitingCode) {
  // The waiting code survives a move to preparing or retrying when no new code is given, and its
  // message and report survive with it. Another code is cleared by the same move. Passing a code
  // replaces the old one and leaves message and report in place.
  struct Case {
    std::string current_code;
    S requested;
    std::optional<std::string> given;
    std::optional<std::string> want_code;
    bool message_kept;
  } cases[] = {
      {"transfer.waiting_for_receiver", S::preparing, std::nullopt, "transfer.waiting_for_receiver", true},
      {"transfer.waiting_for_receiver", S::retrying, std::nullopt, "transfer.waiting_for_receiver", true},
      {"transfer.waiting_for_receiver", S::transferring, std::nullopt, std::nullopt, false},
      {"connection.refused", S::preparing, std::nullopt, std::nullopt, false},
      {"connection.refused", S::retrying, "connection.timeout", "connection.timeout", true},
  };
  for (const Case& c : cases) {
    const std::string id = make_task(S::awaiting_acceptance);
    {
      // The block ends the lock's scope before the status call and before task_copy, which locks
      // the state again.
      auto state = lock_engine_state();
      TransferTask* task = state->find_task(id);
      task->error_code = c.current_code;
      task->error_message = "stage";
      task->failure_report = "report";
    }
    set_transfer_status(id, c.requested, std::nullopt, c.given);
    const TransferTask task = task_copy(id);
    EXPECT_EQ(task.error_code, c.want_code) << c.current_code;
    EXPECT_EQ(task.error_message.has_value(), c.message_kept) << c.current_code;
    EXPECT_EQ(task.failure_report.has_value(), c.message_kept) << c.current_code;
  }
  // Progress clears all three.
  const std::string id = make_task(S::transferring);
  // The status is unchanged here, so this call serves only to store a code for the progress report
  // to clear.
  set_transfer_status(id, S::transferring, std::nullopt, "transfer.waiting_for_receiver");
  update_transfer_progress(id, 1, 1);
  EXPECT_FALSE(task_copy(id).error_code.has_value());
}

// The smoothed rate on a manual clock: each row advances the clock, then
// applies one operation, then checks the task's figures.
TEST_F(TransferTasks, SmoothedRateTracker) {
  // Rates are weighted exponentially over time; the expected figures match a time constant of 3 s.
  // In the third row 2000 bytes in 2 s is 1000 a second, and the earlier 2000 still has a weight
  // of about 0.23, giving 1230. The average is plain bytes over elapsed time, 5000 / 4 s = 1250.
  // Completion zeroes the live rate but keeps the peak.
  const std::string id = make_task(S::awaiting_acceptance, 6000);
  set_transfer_status(id, S::preparing);
  struct Row {
    int advance_ms;
    Op op;
    std::uint64_t bytes;
    S status;
    std::uint64_t current_rate, elapsed_millis, average_rate, peak_rate;
  } rows[] = {
      // The first transferring sample sets the baseline only.
      {1000, Op::progress, 1000, S::transferring, 0, 1000, 1000, 0},
      {1000, Op::progress, 3000, S::transferring, 2000, 2000, 1500, 2000},
      {2000, Op::progress, 5000, S::transferring, 1230, 4000, 1250, 2000},
      {1000, Op::complete, 6000, S::completed, 0, 5000, 1200, 2000},
  };
  for (const Row& row : rows) {
    advance_ms(row.advance_ms);
    if (row.op == Op::progress) update_transfer_progress(id, row.bytes, row.bytes);
    if (row.op == Op::complete) mark_transfer_task_completed(id, row.bytes);
    const TransferTask task = task_copy(id);
    EXPECT_EQ(task.status, row.status) << row.bytes;
    EXPECT_EQ(task.current_rate, row.current_rate) << row.bytes;
    EXPECT_EQ(task.elapsed_millis, row.elapsed_millis) << row.bytes;
    EXPECT_EQ(task.average_rate, row.average_rate) << row.bytes;
    EXPECT_EQ(peak_transfer_rate(id), row.peak_rate) << row.bytes;
  }
}

TEST_F(TransferTasks, PeakBelowAverageTakesTheAverageOnCompletion) {
  // A resumed transfer: most bytes arrive before the first sample.
  const std::string id = make_task(S::awaiting_acceptance, 5100);
  set_transfer_status(id, S::preparing);
  advance_ms(1000);
  // This first sample is the baseline, so its 5000 bytes count towards the average but not towards
  // the smoothed rate.
  update_transfer_progress(id, 5000, 5000);
  advance_ms(1000);
  std::optional<std::pair<S, std::uint64_t>> seen;
  mark_transfer_task_completed(id, 5100, [&](S status, std::uint64_t peak) { seen = {status, peak}; });
  // Stops the test if the callback did not run, since the next lines read through the optional.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, S::completed);
  EXPECT_EQ(seen->second, 2550u);  // average 5100 / 2 s, above the smoothed 100
  EXPECT_EQ(task_copy(id).current_rate, 0u);
}

// After a stall the kernel hands over the bytes it held in one read: right
// after the baseline that read is the whole weighted rate. It shows live,
// but only samples spanning a second set the peak; a transfer done sooner
// has its average as its peak.
TEST_F(TransferTasks, AHeldReadRightAfterTheBaselineIsNoPeak) {
  struct Row {
    int advance_ms;
    Op op;
    std::uint64_t bytes;
    double current_rate, peak_rate;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  // In the first case the samples span exactly one second after the baseline at the fourth row (20
  // + 480 + 500 ms), and the peak is set there for the first time. In the second they span 200 ms,
  // so the peak is the average: 1,000,000 bytes over the 700 ms since preparing, or 1,428,571.
  const Case cases[] = {
      {"samples past a second",
       {{500, Op::progress, 0, 0, 0},
        {20, Op::progress, 262'144, 13'107'200, 0},
        {480, Op::progress, 1'000'000, 1'963'924, 0},
        {500, Op::progress, 2'000'000, 1'983'462, 1'983'462},
        {500, Op::complete, 3'000'000, 0, 1'989'914}}},
      {"done within a second",
       {{500, Op::progress, 0, 0, 0},
        {20, Op::progress, 262'144, 13'107'200, 0},
        {180, Op::complete, 1'000'000, 0, 1'428'571}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = make_task(S::awaiting_acceptance, c.rows.back().bytes);
    set_transfer_status(id, S::preparing);
    for (const Row& row : c.rows) {
      advance_ms(row.advance_ms);
      if (row.op == Op::progress) update_transfer_progress(id, row.bytes, row.bytes);
      if (row.op == Op::complete) mark_transfer_task_completed(id, row.bytes);
      // The tolerance is a thousandth of the expected rate plus 1, which absorbs rounding and
      // still leaves a usable bound when the expected rate is 0.
      EXPECT_NEAR(static_cast<double>(task_copy(id).current_rate), row.current_rate, row.current_rate / 1000 + 1)
          << row.bytes;
      EXPECT_NEAR(static_cast<double>(peak_transfer_rate(id)), row.peak_rate, row.peak_rate / 1000 + 1)
          << row.bytes;
    }
  }
}

// Bytes found in place (present files, kept ranges) are progress but never
// speed: neither the live rate, nor the average, nor the peak counts them,
// whether they are marked before the first sample or after it.
TEST_F(TransferTasks, BytesFoundPresentAreProgressButNotSpeed) {
  struct Case {
    const char* name;
    bool baseline_first;  // a transferring sample before the present bytes are marked
  };
  for (const Case& c : {Case{"marked after the first sample", true}, Case{"marked before it", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = make_task(S::awaiting_acceptance, 1'000'000'000);
    set_transfer_status(id, S::preparing);
    advance_ms(1000);
    // Entering transferring takes the baseline sample while verified is still 0; without it the
    // progress report below becomes the baseline.
    if (c.baseline_first) set_transfer_status(id, S::transferring);
    mark_transfer_bytes_present(id, 900'000'000);
    advance_ms(1);
    // Had the present bytes counted as speed, 900,000,000 of them within 1 ms would show as an
    // enormous rate here.
    update_transfer_progress(id, 900'000'000, 900'000'000);
    EXPECT_EQ(task_copy(id).current_rate, 0u);
    EXPECT_EQ(peak_transfer_rate(id), 0u);
    advance_ms(1000);
    update_transfer_progress(id, 900'002'000, 900'002'000);
    // With the early baseline, the empty 1 ms sample pulls the weighted rate slightly under 2000,
    // hence the margin of 5.
    EXPECT_NEAR(static_cast<double>(task_copy(id).current_rate), 2000.0, 5.0);
    // Brings the time since preparing to exactly 3 s: 1000 + 1 + 1000 + 999 ms.
    advance_ms(999);
    std::uint64_t peak = 0;
    mark_transfer_task_completed(id, 900'004'000, [&](S, std::uint64_t p) { peak = p; });
    const TransferTask task = task_copy(id);
    EXPECT_EQ(task.verified_bytes, 900'004'000u);
    EXPECT_EQ(task.average_rate, 1333u);  // 4000 wire bytes over 3 s
    EXPECT_GE(peak, 1990u);
    EXPECT_LT(peak, 2100u);  // the last sample: 2000 bytes in 0.999 s
    EXPECT_EQ(transfer_task_counters(id)->average_rate, 1333u);
  }
  // An unknown id must simply be accepted; returning normally is the whole check.
  mark_transfer_bytes_present("no-such-task", 5);
}

// A peer that pauses says nothing: after the stall bound without new bytes
// the live rate reads 0 (status and peak stay); the first bytes after the
// gap are measured over the whole gap.
TEST_F(TransferTasks, AStalledTransferLosesItsLiveRateAfterTheBound) {
  const std::string id = make_task(S::awaiting_acceptance, 100'000);
  set_transfer_status(id, S::preparing);
  advance_ms(1000);
  update_transfer_progress(id, 1000, 1000);
  advance_ms(1000);
  update_transfer_progress(id, 3000, 3000);
  ASSERT_EQ(task_copy(id).current_rate, 2000u);
  const std::uint64_t before = revision();
  struct Step {
    int advance_ms;
    bool lapses;
    std::uint64_t rate;
  };
  const auto bound_ms = static_cast<int>(std::chrono::milliseconds(kTransferStallBound).count());
  // The rate lapses when the gap reaches the bound exactly, not 1 ms earlier. The third step
  // returns false because the rate is already 0, so a caller polling this sees true once per
  // stall.
  for (const Step& step : {Step{bound_ms - 1, false, 2000}, Step{1, true, 0}, Step{1000, false, 0}}) {
    advance_ms(step.advance_ms);
    EXPECT_EQ(lapse_stalled_transfer_rate(id), step.lapses) << step.advance_ms;
    EXPECT_EQ(task_copy(id).current_rate, step.rate) << step.advance_ms;
  }
  // Only the step that lapsed published a new revision; the two that changed nothing did not.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(task_copy(id).status, S::transferring);
  EXPECT_EQ(peak_transfer_rate(id), 2000u);
  // 7 s after the last sample, 7000 bytes more: 1000 bytes a second.
  update_transfer_progress(id, 10'000, 10'000);
  // Exactly 1000 shows that the weighting starts afresh after a lapse. If the old 2000 still had
  // its decayed weight, the result would be about 1030.
  EXPECT_EQ(task_copy(id).current_rate, 1000u);

  // Only a transferring task with a live rate lapses.
  const std::string paused = make_task(S::paused);
  advance_ms(bound_ms);
  EXPECT_FALSE(lapse_stalled_transfer_rate(paused));
  EXPECT_FALSE(lapse_stalled_transfer_rate("no-such-task"));
}

TEST_F(TransferTasks, PausedTaskKeepsItsRateWhileCountersMove) {
  const std::string id = make_task(S::awaiting_acceptance, 10000);
  set_transfer_status(id, S::preparing);
  advance_ms(1000);
  update_transfer_progress(id, 1000, 1000);
  advance_ms(1000);
  update_transfer_progress(id, 3000, 3000);
  {
    // Writes the status field directly, so the rate is left exactly as the last sample set it and
    // the following report is tested against that value.
    auto state = lock_engine_state();
    state->find_task(id)->status = S::paused;
  }
  advance_ms(1000);
  update_transfer_progress(id, 4000, 4000);
  const TransferTask task = task_copy(id);
  EXPECT_EQ(task.status, S::paused);
  EXPECT_EQ(task.verified_bytes, 4000u);
  EXPECT_EQ(task.current_rate, 2000u);
}

TEST_F(TransferTasks, EnteringPreparingAgainRestartsTheClock) {
  const std::string id = make_task(S::awaiting_acceptance, 1000);
  set_transfer_status(id, S::preparing);
  advance_ms(3000);
  update_transfer_progress(id, 10, 10);
  set_transfer_status(id, S::failed);
  advance_ms(5000);
  set_transfer_status(id, S::preparing);
  // Read before the clock moves again, so it is the very instant at which preparing was entered
  // the second time.
  const auto restarted = clock_->steady_now();
  advance_ms(1000);
  update_transfer_progress(id, 20, 20);
  // Counted from the second entry: 1000 ms, not the 9000 ms since the first one.
  EXPECT_EQ(task_copy(id).elapsed_millis, 1000u);
  EXPECT_EQ(preparing_since(id), restarted);
  ASSERT_TRUE(transfer_task_counters(id).has_value());
  EXPECT_EQ(transfer_task_counters(id)->verified_bytes, 20u);
  EXPECT_EQ(transfer_task_counters(id)->elapsed_millis, 1000u);
  EXPECT_FALSE(transfer_task_counters("no-such-task").has_value());
  EXPECT_FALSE(preparing_since("no-such-task").has_value());
}

TEST_F(TransferTasks, CancelledTaskStaysCancelledAndPassesNoDetail) {
  const std::string id = make_task(S::cancelled);
  std::optional<S> seen;
  mark_transfer_task_completed(id, 10, [&](S status, std::uint64_t) { seen = status; });
  // The callback still runs for a cancelled task and receives the status that was kept, so a
  // caller must look at the status before treating the call as a completion.
  EXPECT_EQ(seen, S::cancelled);
  EXPECT_TRUE(transfer_is_finished(id));
}

TEST_F(TransferTasks, UnknownIdChangesNothing) {
  const std::uint64_t before = revision();
  set_transfer_status("no-such-task", S::preparing);
  update_transfer_progress("no-such-task", 1, 1);
  set_transfer_task_total("no-such-task", 5);
  bool called = false;
  mark_transfer_task_completed("no-such-task", 1, [&](S, std::uint64_t) { called = true; });
  EXPECT_EQ(revision(), before);
  // Unlike a cancelled task, an unknown one never reaches the callback.
  EXPECT_FALSE(called);
  EXPECT_EQ(peak_transfer_rate("no-such-task"), 0u);
}

TEST_F(TransferTasks, FieldSetters) {
  const std::string id = make_task(S::transferring, 1000);
  update_transfer_progress(id, 800, 900);
  // Lowering the total pulls both counters down to it, 800 and 900 becoming 500.
  set_transfer_task_total(id, 500);
  EXPECT_EQ(task_copy(id).verified_bytes, 500u);
  EXPECT_EQ(task_copy(id).transferred_bytes, 500u);
  // Verified now equals the total, yet the status stays: reaching the total through this setter
  // does not complete a task.
  EXPECT_EQ(task_copy(id).status, S::transferring);

  struct PathCase {
    std::string path;
    bool accepted;
  } paths[] = {
      {std::string(10240, 'p'), true},
      {std::string(10241, 'p'), false},
      {"", false},
      {std::string("a\0b", 3), false},
      {"/home/user/Downloads/x", true},
  };
  for (const PathCase& c : paths) {
    // Resets the path so that a refused value is seen to leave "before" in place. The revision is
    // read after this call, which publishes a change itself.
    set_transfer_task_path(id, "before");
    const std::uint64_t before = revision();
    set_transfer_task_path(id, c.path);
    EXPECT_EQ(task_copy(id).local_path == c.path, c.accepted) << c.path.size();
    EXPECT_EQ(revision() != before, c.accepted) << c.path.size();
  }

  std::uint64_t before = revision();
  set_transfer_skipped_files(id, 3);
  set_transfer_skipped_files(id, 3);  // publishes even when unchanged
  EXPECT_EQ(revision(), before + 2);
  EXPECT_EQ(task_copy(id).skipped_file_count, 3u);

  Bytes32 device{};
  device[0] = 0xAB;
  before = revision();
  set_transfer_peer_device_id(id, device);
  // Storing the same device id again publishes nothing, in contrast to the skipped-file count
  // above.
  set_transfer_peer_device_id(id, device);
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(task_copy(id).peer_device_id, "ab" + std::string(62, '0'));
}

TEST_F(TransferTasks, TextPreviewOnlyForTextTasksAndOwnSummaries) {
  const std::string text_id = make_task(S::preparing);
  {
    auto state = lock_engine_state();
    state->find_task(text_id)->is_text = true;
  }
  const std::string file_id = make_task(S::preparing);
  set_transfer_text_preview(text_id, "hello there");
  set_transfer_text_preview(file_id, "hello");
  const std::uint64_t before = revision();
  // Each of these is refused rather than tidied up or cut: a line feed, a double space, too much
  // text, and no text at all. The earlier preview stays and no revision is published.
  for (const char* not_own : {"hello\nworld", "two  spaces", "a text that is longer than twenty", ""}) {
    set_transfer_text_preview(text_id, not_own);
  }
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(task_copy(text_id).text_preview, "hello there");
  EXPECT_FALSE(task_copy(file_id).text_preview.has_value());
}

TEST_F(TransferTasks, TaskFromOfferGoesInFrontAndWinsOverAnOlderOne) {
  IncomingOffer offer{.offer_id = unique_id("offer"), .peer_name = "Peer", .peer_device_id = std::string(64, 'c'),
                      .file_count = 2, .primary_file_name = "a.txt", .total_size = 77, .is_text = false,
                      .is_clipboard = false, .send_type = 1, .text_preview = std::nullopt};
  publish_task_from_offer(offer, DashboardConflictPolicy::rename);
  // Publishing the same offer again adds a second task with the same id instead of replacing the
  // first, so the state now holds two.
  publish_task_from_offer(offer, DashboardConflictPolicy::skip);
  {
    auto state = lock_engine_state();
    ASSERT_EQ(state->transfer_tasks[0].transfer_id, offer.offer_id);
    EXPECT_EQ(state->transfer_tasks[0].conflict_policy, DashboardConflictPolicy::skip);
    EXPECT_EQ(state->transfer_tasks[0].direction, TransferDirection::receive);
    EXPECT_EQ(state->transfer_tasks[0].status, S::preparing);
    EXPECT_EQ(state->transfer_tasks[0].total_bytes, 77u);
  }
  update_transfer_progress(offer.offer_id, 7, 7);
  // Taken only after the progress call has returned. Index 0 is the newer task and index 1 the
  // older one with the same id; lookups stop at the front one, so the older stays at 0 bytes.
  auto state = lock_engine_state();
  EXPECT_EQ(state->transfer_tasks[0].verified_bytes, 7u);
  EXPECT_EQ(state->transfer_tasks[1].verified_bytes, 0u);
}

// Needs no clock or engine state, hence no fixture. The names are capitalised words without
// underscores, so they cannot be derived by printing the enumerator.
TEST(TransferStatusNames, MatchTheDiagnosticsWords) {
  EXPECT_EQ(transfer_status_name(S::awaiting_acceptance), "AwaitingAcceptance");
  EXPECT_EQ(transfer_status_name(S::cancelled), "Cancelled");
  EXPECT_EQ(transfer_status_name(S::retrying), "Retrying");
}

}  // namespace
}  // namespace tarnuvo::state
