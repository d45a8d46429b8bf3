// Finished and failed transfers recorded by the shell controller into the
// real activity stores of a temporary support folder, read back from their
// files, and the failure report that follows a failure entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell_fixture.hpp"
#include "tarnuvo/ui/core/ordered_json.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/updates/activity_stores.hpp"

namespace tarnuvo::ui::testing {
namespace {

namespace fs = std::filesystem;
using Status = TransferTaskStatus;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Today's entry of a store file: {bucket: ...}.
json::Value today(const fs::path& file) {
  auto document = json::parse(readFile(file));
  if (!document || document->type != json::Value::Type::object) return json::Value::makeObject({});
  const json::Value* day = document->find(dayKey(UiClock::current().wallMs()));
  return day ? *day : json::Value::makeObject({});
}

// A support folder with the process's two stores over it, and an update
// controller with a channel whose failure report is counted.
struct Records {
  QTemporaryDir folder;
  fs::path support{folder.path().toStdString()};
  ActionCounter counter{support};
  ActionDetailStore details{support};
  int reportsSent = 0;
  std::vector<bool> failureWrittenAtReport;
  std::unique_ptr<UpdateController> updates;

  Records() {
    UpdateController::Seams seams;
    seams.sendNotice = [](const QString&, FetchDone) {};  // never answered
    seams.sendReport = [this](std::function<void()> done) {
      ++reportsSent;
      failureWrittenAtReport.push_back(readFile(details.filePath()).find("Fail\"") != std::string::npos);
      done();
    };
    updates = std::make_unique<UpdateController>(support / "update-folder", std::move(seams));
    updates->initialize(VersionReply{{"version", "3.1.0"}, {"build", "40"}});
  }
  ActionRecorder recorder() {
    return {&counter, &details, [this] { updates->reportFailures(); }};
  }
};

TEST(ShellRecords, ACompletionIsCountedAndDetailedAfterItsEvents) {
  Records records;
  Shell shell(records.recorder());
  ASSERT_TRUE(shell.start(snapshot(1, {sendTask("t1", Status::transferring)})));

  TransferTask done = sendTask("t1", Status::completed);
  done.skippedCount = 1;
  done.contentKind = 2;
  done.itemCount = 4;
  done.totalBytes = 5000;
  done.elapsedMs = 250;
  TransferTask received = receiveTask("r1", Status::completed);
  // Each transfer is recorded after its own events: t1's completion finds
  // nothing written, r1's finds t1's record.
  std::vector<bool> writtenAtEvent;
  auto probe = shell.controller.completedTransfers().listen(
      [&](const TransferTask&) { writtenAtEvent.push_back(fs::exists(records.counter.filePath())); });
  shell.stream(snapshot(2, {done, received}));
  EXPECT_THAT(shell.log.take(), ::testing::ElementsAre("skipped t1", "completed t1", "completed r1", "autoReceive r1"));
  EXPECT_THAT(writtenAtEvent, ::testing::ElementsAre(false, true));

  const json::Value counts = today(records.counter.filePath());
  ASSERT_NE(counts.find("send"), nullptr);
  EXPECT_EQ(counts.find("send")->integer, 1);
  EXPECT_EQ(counts.find("recv")->integer, 1);
  const json::Value detail = today(records.details.filePath());
  ASSERT_NE(detail.find("send"), nullptr);
  EXPECT_EQ(json::write(*detail.find("send")), "[[2,4,5000,250]]");
  EXPECT_EQ(records.reportsSent, 0);

  // Seen again: not recorded again.
  shell.stream(snapshot(3, {done, received}));
  EXPECT_EQ(today(records.counter.filePath()).find("send")->integer, 1);
}

TEST(ShellRecords, AFailureWritesTheLaunchsLinesThenOneReport) {
  Records records;
  Shell shell(records.recorder());
  ASSERT_TRUE(shell.start(snapshot(1, {receiveTask("r1", Status::transferring)})));

  TransferTask failed = receiveTask("r1", Status::failed);
  failed.errorCode = "file.disk_full";
  failed.failureStage = "write";
  DashboardSnapshot next = snapshot(2, {failed});
  next.diagnostics = {"old run line", "PREVIOUS_RUN end", "dial 192.168.1.7 failed", "disk full"};
  shell.stream(next);
  EXPECT_THAT(shell.log.take(), ::testing::ElementsAre("failed r1"));

  const json::Value detail = today(records.details.filePath());
  ASSERT_NE(detail.find("recvFail"), nullptr);
  const std::string written = json::write(*detail.find("recvFail"));
  EXPECT_NE(written.find("\"code\":\"file.disk_full\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"stage\":\"write\""), std::string::npos) << written;
  EXPECT_NE(written.find("disk full"), std::string::npos) << written;
  EXPECT_EQ(written.find("old run line"), std::string::npos) << written;
  EXPECT_EQ(written.find("192.168.1.7"), std::string::npos) << written;
  EXPECT_EQ(today(records.counter.filePath()).find("recvFail")->integer, 1);
  EXPECT_EQ(records.reportsSent, 1);
  EXPECT_THAT(records.failureWrittenAtReport, ::testing::ElementsAre(true));
}

TEST(ShellRecords, AStoreThatCannotWriteChangesNothingInTheController) {
  Records records;
  // The stores' folder is a file: every write fails.
  std::ofstream(records.support / "updates") << "not a folder";
  Shell shell(records.recorder());
  Shell reference;  // the same snapshots without any recorder
  for (Shell* each : {&shell, &reference}) {
    ASSERT_TRUE(each->start(snapshot(1, {sendTask("s1", Status::transferring)})));
    TransferTask failed = sendTask("s1", Status::failed);
    failed.errorCode = "network.reset";
    each->stream(snapshot(2, {failed, sendTask("s2", Status::completed)}));
  }
  EXPECT_EQ(shell.log.take(), reference.log.take());
  EXPECT_EQ(shell.controller.messageCode(), std::nullopt);
  EXPECT_FALSE(shell.controller.busy());
  EXPECT_EQ(shell.controller.snapshot()->revision, 2);
  EXPECT_EQ(shell.changes, reference.changes);
  EXPECT_FALSE(fs::is_directory(records.support / "updates"));
  // The report still follows the failure entry (kept in memory for it).
  EXPECT_EQ(records.reportsSent, 1);
}

}  // namespace
}  // namespace tarnuvo::ui::testing
