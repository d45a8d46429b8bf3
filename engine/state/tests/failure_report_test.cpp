/*
 * Tests how a failed transfer is turned into a report that keeps file paths and raw call stacks
 * out. The cause and the stack are cleaned by their own functions first, then joined with the
 * code, stage and build words into one text of limited length. Recording a failure runs this whole
 * path, freezes the task's figures and writes one log line. Tasks live in the state shared by the
 * process, so each test uses an id of its own.
 */
#include "tarnuvo/state/failure_report.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::state {
namespace {

using testing::insert_task;
using testing::last_line;
using testing::revision;
using testing::task_copy;
using testing::unique_id;

TEST(FailureReport, MatchesTheGoldenText) {
  // The cause mixes a plain path, a quoted path with spaces, a line break and a tab. The stack
  // below mixes numbered frames with source positions, library paths and blank lines, so the
  // stored text covers both cleaning steps.
  const std::string cause =
      "Could not open C:\\Users\\anna\\secret.txt: access denied (errno=13)\n\tfor "
      "\"/home/anna/My Documents/report 2024.pdf\" after 2 tries";
  const std::string stack =
      "0: tarnuvo::state::send_transfer_task(std::string const&)\n"
      "      at /build/engine/ffi/src/send.cpp:120\n"
      "   /usr/lib/x86_64-linux-gnu/libc.so.6\r\n"
      "\n"
      "1: <unknown>\n"
      "\\\\?\\C:\\build\\engine.dll\n"
      "2: main\n";
  // The build words are fixed, otherwise the stored text would match on one kind of machine and
  // build only.
  const std::string report = build_failure_report("file.source_permission", "source_claim",
                                                  redact_failure_cause(cause), sanitize_call_stack(stack),
                                                  BuildWords{"release", "linux", "x86_64"});
  EXPECT_EQ(report, tarnuvo::testing::read_file(std::string(TARNUVO_TEST_DATA_DIR) + "/failure_report.golden"));
}

TEST(FailureReport, BuildWordsNameThisPlatform) {
  const BuildWords words = build_words();
  EXPECT_EQ(words.target, "linux");
  EXPECT_FALSE(words.arch.empty());
  EXPECT_TRUE(words.profile == "release" || words.profile == "debug");
}

TEST(FailureReport, PathRedaction) {
  // A path is replaced together with what is attached to it, such as a key in front, quotes,
  // brackets or a closing colon. Relative paths, a drive letter without a slash and web addresses
  // stay. Runs of white space shrink to one space, including the no-break and em spaces.
  struct Case {
    std::string cause, redacted;
  } cases[] = {
      {"open C:\\data\\file.txt failed", "open <path-redacted> failed"},
      {"open C:\\data\\file.txt: failed", "open <path-redacted> failed"},
      {"read /etc/passwd now", "read <path-redacted> now"},
      {"at file:///tmp/x.txt", "at <path-redacted>"},
      {"source path=/srv/data/x", "source <path-redacted>"},
      {"cache~/home/anna/x gone", "<path-redacted> gone"},
      {"relative tmp/x stays", "relative tmp/x stays"},
      {"drive C:name stays", "drive C:name stays"},
      {"https://example.org/a stays", "https://example.org/a stays"},
      // Beyond the basic markers: UNC, backslash-rooted, drive with slash,
      // key=backslash, quoted and unquoted paths with spaces.
      {"share \\\\server\\share\\f.txt lost", "share <path-redacted> lost"},
      {"root \\Windows\\System32 missing", "root <path-redacted> missing"},
      {"dir D:/Data/x here", "dir <path-redacted> here"},
      {"dest=\\\\nas\\inbox set", "<path-redacted> set"},
      {"copy C:\\Program Files\\Tarnuvo\\x.exe failed", "copy <path-redacted> failed"},
      {"open '/home/anna/My Documents/a b.txt': denied", "open <path-redacted> denied"},
      {"open (\"/tmp/x y z\") denied", "open <path-redacted> denied"},
      {"a\tb\nc  \u00a0 d\u2003e", "a b c d e"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_failure_cause(c.cause), c.redacted) << c.cause;

  const std::string long_cause(2000, 'w');
  const std::string cut = redact_failure_cause(long_cause);
  // Here the mark counts towards the limit: 1023 characters and the mark make 1024.
  EXPECT_EQ(cut, std::string(1023, 'w') + "\u2026");
}

TEST(FailureReport, CallStackFilterAndLimits) {
  EXPECT_EQ(sanitize_call_stack(""), "<unavailable>");
  // None of these lines is a numbered frame, so nothing is left and the placeholder stands in, as
  // it does for an empty stack.
  EXPECT_EQ(sanitize_call_stack("  at x\n/abs/path\n\\\\unc\n\n"), "<unavailable>");
  std::string many;
  for (int i = 0; i < 100; ++i) many += std::to_string(i) + ": frame_" + std::to_string(i) + "\n";
  const std::string kept = sanitize_call_stack(many);
  // Lines are joined without a closing line feed, so 48 lines hold 47 of them.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 47);  // 48 lines
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += std::to_string(i) + ": " + std::string(500, 'f') + "\n";
  // The 20 frames come to about 10000 bytes, so the byte limit is tested apart from the line
  // limit. The added one leaves room for a line feed after the last frame.
  EXPECT_LE(sanitize_call_stack(wide).size() + 1, kMaxStackBytes);
  EXPECT_EQ(sanitize_call_stack("0: a\x01" "b"), "0: a b");

  // A real capture names functions and carries no addresses.
  const std::string captured = sanitize_call_stack(capture_call_stack());
  EXPECT_NE(captured, "<unavailable>");
  EXPECT_EQ(captured.find("0x"), std::string::npos) << captured;
  // The capturing function is part of its own stack, so its name shows that symbols were resolved.
  EXPECT_NE(captured.find("capture_call_stack"), std::string::npos) << captured;
}

TEST(FailureReport, LongReportIsCut) {
  const std::string stage(9000, 's');
  const std::string report = build_failure_report("c.d", stage, "", "<unavailable>", build_words());
  EXPECT_TRUE(report.ends_with("\u2026"));
  // The report keeps 8191 characters and the mark, 8192 in all; the mark takes three bytes in
  // UTF-8.
  EXPECT_EQ(report.size(), 8191u + 3u);
}

class RecordFailure : public testing::ManualClockTest {};

TEST_F(RecordFailure, MarksTheTaskFailedWithFrozenFigures) {
  const std::string id = unique_id("failing");
  TransferTask task;
  task.transfer_id = id;
  task.status = TransferTaskStatus::transferring;
  task.total_bytes = 20971520;
  task.verified_bytes = 10485760;
  task.transferred_bytes = 12000000;
  task.current_rate = 999;
  insert_task(task);
  {
    auto state = lock_engine_state();
    TransferRateTracker tracker;
    // The elapsed time is counted from this moment, so the figures below depend on the manual
    // clock alone.
    tracker.started_at = clock_->steady_now();
    state->transfer_rates[id] = tracker;
  }
  advance_ms(2500);
  const std::string stage(200, 'g');
  SymlinkSummary links{{"pkg.app"}, {"loose"}, 2};
  const std::uint64_t before = revision();
  record_transfer_failure(id, "file.source_permission", stage, "denied /home/anna/x", links);
  // The task change and its log line are published as one step, so a watcher does not see one
  // without the other.
  EXPECT_EQ(revision(), before + 1);
  const TransferTask failed = task_copy(id);
  EXPECT_EQ(failed.status, TransferTaskStatus::failed);
  // The figure falls back from 12000000 to the verified bytes, as only those count once the
  // transfer has failed.
  EXPECT_EQ(failed.transferred_bytes, 10485760u);
  EXPECT_EQ(failed.current_rate, 0u);
  EXPECT_EQ(failed.elapsed_millis, 2500u);
  // 10485760 bytes in 2.5 seconds give 4194304 bytes per second.
  EXPECT_EQ(failed.average_rate, 4194304u);
  EXPECT_EQ(failed.error_code, "file.source_permission");
  // The message shown with the task is cut to 128 characters, while the report and the log line
  // keep all 200 of the stage.
  EXPECT_EQ(failed.error_message, std::string(128, 'g'));
  EXPECT_EQ(failed.symlink_summary, links);
  ASSERT_TRUE(failed.failure_report.has_value());
  EXPECT_TRUE(failed.failure_report->starts_with("Failure report: transfer_failure.v1\nStable code: file.source_permission\n"
                                                 "Failure stage: " + stage + "\nBuild: profile="));
  EXPECT_NE(failed.failure_report->find("Cause: denied <path-redacted>\nCall stack (sanitized):\n"), std::string::npos);
  // The line number and time in front vary, so the comparison starts at the event's name.
  EXPECT_EQ(last_line().substr(last_line().find(" FAILURE")),
            " FAILURE transfer_id=" + id + " stage=" + stage + " code=file.source_permission");

  // Words from a peer cannot add lines to the log or the report.
  record_transfer_failure(id, "peer.code\nFAILURE forged", "runtime", "cause");
  // The log escapes the line feed and the spaces, so the code stays one field. The report replaces
  // the line feed with a space, which keeps the code on its own line.
  EXPECT_TRUE(last_line().ends_with(" code=peer.code\\x0aFAILURE\\x20forged")) << last_line();
  EXPECT_NE(task_copy(id).failure_report->find("Stable code: peer.code FAILURE forged\nFailure stage: runtime\n"),
            std::string::npos);

  // A later failure replaces the earlier one.
  record_transfer_failure(id, "transfer.other", "runtime", "again", std::nullopt);
  // The whole record is replaced: with no links given, those of the first failure must not remain.
  EXPECT_FALSE(task_copy(id).symlink_summary.has_value());
  EXPECT_EQ(task_copy(id).error_code, "transfer.other");
}

TEST_F(RecordFailure, TaskThatNeverEnteredPreparingAndUnknownIds) {
  const std::string id = unique_id("never-prepared");
  TransferTask task;
  task.transfer_id = id;
  // Without an entry in transfer_rates there is no start time. Elapsed time stays 0 although a
  // second passes, and the average is then 0 as well in spite of the verified bytes.
  task.verified_bytes = 5;
  insert_task(task);
  advance_ms(1000);
  record_transfer_failure(id, "transfer.offer_rejected", "offer_send", "");
  EXPECT_EQ(task_copy(id).elapsed_millis, 0u);
  EXPECT_EQ(task_copy(id).average_rate, 0u);
  // An empty cause keeps its heading, so the report has the same lines in every case.
  EXPECT_NE(task_copy(id).failure_report->find("\nCause: \n"), std::string::npos);

  const std::uint64_t before = revision();
  const std::string line = last_line();
  record_transfer_failure("no-such-transfer", "x.y", "stage", "cause");
  // An unknown id changes nothing and logs nothing, so a failure reported after its task is gone
  // leaves no trace.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(last_line(), line);
}

}  // namespace
}  // namespace tarnuvo::state
