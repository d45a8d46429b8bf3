// The details page's model over the real shell controller and the scripted
// engine with its detail streams: the filter of shown fields and the speed
// samples, the subscription's life, the completion sheet's once-per-run
// rule; and what the cards, the queue, the action bar and the sheet show,
// including bad values from the stream.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <limits>

#include "receive_fixture.hpp"
#include "tarnuvo/l10n/localization_scope.hpp"
#include "tarnuvo/ui/app/formatters.hpp"
#include "tarnuvo/ui/features/receive_cards.hpp"
#include "tarnuvo/ui/features/transfer_details.hpp"
#include "tarnuvo/ui/features/transfer_details_model.hpp"

namespace tarnuvo::ui {
namespace {

using testing::ReceiveWorld;
using Status = TransferTaskStatus;
using Direction = TransferDirection;

const l10n::AppLocalizations& english() {
  static const l10n::AppLocalizations texts = l10n::catalogueFor(l10n::CatalogueLocale::en);
  return texts;
}

class TransferDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::environment().scope.setCatalogue(l10n::catalogueFor(l10n::CatalogueLocale::en)); }
};

TransferTask running(std::string id, std::int64_t rate, std::int64_t done = 100, Status status = Status::transferring) {
  TransferTask made = testing::sendTask(std::move(id), status);
  made.totalBytes = 1000;
  made.transferredBytes = done;
  made.bytesPerSecond = rate;
  return made;
}

DashboardSnapshot with(std::int64_t revision, std::vector<TransferTask> tasks) {
  return testing::snapshot(revision, std::move(tasks));
}

TransferDetailPtr detail(std::int64_t total, std::int64_t completed, std::vector<TransferDetailItem> items = {}) {
  auto made = std::make_shared<TransferDetailSnapshot>();
  made->itemCount = total;
  made->completedItemCount = completed;
  made->items = std::move(items);
  return made;
}

TransferDetailItem item(std::string name, TransferDetailItemStatus status, std::int64_t total = 100,
                        std::int64_t done = 0, std::int64_t rate = 0) {
  TransferDetailItem made;
  made.name = std::move(name);
  made.status = status;
  made.totalBytes = total;
  made.transferredBytes = done;
  made.bytesPerSecond = rate;
  return made;
}

// One model over one world; the world streams snapshots and detail values.
struct Page {
  ReceiveWorld world;
  std::unique_ptr<TransferDetailsModel> model;
  int revision = 10;

  explicit Page(DashboardSnapshot first, std::string platform = "linux") : world(std::move(platform)) {
    EXPECT_TRUE(world.start(std::move(first)));
  }
  void open(const char* id) {
    model = std::make_unique<TransferDetailsModel>();
    model->setCatalogue(testing::environment().scope.current());
    model->setSeams(&world.seams);
    model->setTransferId(QString::fromLatin1(id));
    testing::settle();
  }
  void stream(std::vector<TransferTask> tasks) { world.stream(with(++revision, std::move(tasks))); }
  testing::FakeEngineApi& engine() { return world.shell.engine; }
  void detail(TransferDetailPtr value, std::size_t stream = 0) {
    engine().detailStreams.at(stream).add(std::move(value));
    testing::settle();
  }
  int watches() const {
    return static_cast<int>(std::count_if(world.shell.engine.calls.begin(), world.shell.engine.calls.end(),
                                          [](const std::string& call) { return call.starts_with("watchTransferDetails"); }));
  }
};

TEST_F(TransferDetailsTest, OnlyShownFieldsOfThisTaskReachThePageAndSampleTheSpeed) {
  TransferTask other = testing::receiveTask("other", Status::transferring);
  Page page(with(1, {running("t1", 500), other}));
  page.open("t1");
  ASSERT_TRUE(page.model->hasTask());
  EXPECT_EQ(page.model->samples(), std::vector<std::int64_t>{500});  // the opening sample
  QSignalSpy task(page.model.get(), &TransferDetailsModel::taskChanged);
  QSignalSpy samples(page.model.get(), &TransferDetailsModel::samplesChanged);
  QSignalSpy view(page.model.get(), &TransferDetailsModel::viewChanged);

  // Another transfer moves; this task's peer name changes: nothing.
  other.transferredBytes = 77;
  page.stream({running("t1", 500), other});
  TransferTask renamed = running("t1", 500);
  renamed.peerName = "Someone else";
  page.stream({renamed, other});
  EXPECT_EQ(task.count(), 0);
  EXPECT_EQ(samples.count(), 0);
  EXPECT_EQ(view.count(), 0);
  EXPECT_EQ(page.model->samples().size(), 1u);

  // 41 transferring updates leave the last 40; a rate of 0 is a sample.
  for (int i = 1; i <= 41; ++i) page.stream({running("t1", 1000 + i, 100 + i)});
  page.stream({running("t1", 0, 200)});
  ASSERT_EQ(page.model->samples().size(), kSpeedSampleLimit);
  EXPECT_EQ(page.model->samples().front(), 1003);
  EXPECT_EQ(page.model->samples()[38], 1041);
  EXPECT_EQ(page.model->samples().back(), 0);
  EXPECT_EQ(samples.count(), 42);
  EXPECT_EQ(page.model->peakRate(), 1041);

  // Paused keeps them; preparing empties them.
  page.stream({running("t1", 0, 200, Status::paused)});
  EXPECT_EQ(page.model->samples().size(), kSpeedSampleLimit);
  page.stream({running("t1", 0, 0, Status::preparing)});
  EXPECT_TRUE(page.model->samples().empty());
  // A task that leaves the snapshot keeps the page as it was.
  page.stream({other});
  EXPECT_TRUE(page.model->hasTask());
  EXPECT_EQ(page.model->task()->status, Status::preparing);
}

TEST_F(TransferDetailsTest, SubscriptionLivesWithThePageAndRenewsAfterAFailureOrAClosedStream) {
  Page page(with(1, {running("t1", 10)}));
  page.open("t1");
  ASSERT_EQ(page.watches(), 1);

  // Two snapshots, then an error: the second stays.
  page.detail(detail(5, 1));
  page.detail(detail(5, 2));
  page.engine().detailStreams[0].end(EngineCallError::engineText("gone"));
  testing::settle();
  EXPECT_TRUE(page.model->detailClosed());
  ASSERT_NE(page.model->detail(), nullptr);
  EXPECT_EQ(page.model->detail()->completedItemCount, 2);
  // Still transferring with the stream closed: the next accepted change
  // subscribes again.
  page.stream({running("t1", 11, 200)});
  EXPECT_EQ(page.watches(), 2);
  EXPECT_FALSE(page.model->detailClosed());
  EXPECT_EQ(page.model->detail()->completedItemCount, 2);  // kept until a new value

  // Failed, then retrying: a third subscription; the old one is cancelled.
  TransferTask failed = running("t1", 0, 300, Status::failed);
  failed.errorCode = "network.timeout";
  page.stream({failed});
  EXPECT_EQ(page.watches(), 2);
  page.stream({running("t1", 0, 300, Status::retrying)});
  EXPECT_EQ(page.watches(), 3);
  EXPECT_EQ(page.engine().detailCancels, 1);

  // Closing the page cancels the stream.
  page.model.reset();
  testing::settle();
  EXPECT_EQ(page.engine().detailCancels, 2);
}

TEST_F(TransferDetailsTest, CompletionSheetShowsOncePerRunAndOnlyForWatchedFileTransfers) {
  Page page(with(1, {running("t1", 10)}));
  page.open("t1");
  QSignalSpy sheet(page.model.get(), &TransferDetailsModel::presentCompletionSheet);
  TransferTask done = running("t1", 0, 1000, Status::completed);

  // Completed, but items still open and the stream alive: not yet.
  page.stream({done});
  page.detail(detail(3, 2));
  testing::settle();
  EXPECT_EQ(sheet.count(), 0);
  // All items done: once, after the current event.
  page.detail(detail(3, 3));
  EXPECT_EQ(sheet.count(), 1);
  EXPECT_TRUE(page.model->completionSheetOpen());
  page.model->completionSheetClosed(false);
  // A later snapshot or the end of the stream does not show it again.
  done.elapsedMs = 4000;
  page.stream({done});
  page.engine().detailStreams[0].end();
  testing::settle();
  EXPECT_EQ(sheet.count(), 1);

  // A retried send shows it again (the last detail snapshot, all done,
  // stays until the new stream sends one).
  TransferTask failed = running("t1", 0, 300, Status::failed);
  page.stream({failed});
  page.stream({running("t1", 0, 300, Status::retrying)});
  EXPECT_EQ(sheet.count(), 1);
  page.stream({done});
  EXPECT_EQ(sheet.count(), 2);
  page.model->completionSheetClosed(true);
  page.engine().detailStreams.back().end();
  testing::settle();
  EXPECT_EQ(sheet.count(), 2);
  EXPECT_EQ(page.model->sheet().value("taskId").toString(), QStringLiteral("t1"));

  // A transfer completed before the page opened, a text and a clipboard
  // transfer never show it.
  TransferTask text = running("x", 10);
  text.isText = true;
  TransferTask clip = running("c", 10);
  clip.isClipboard = true;
  Page later(with(1, {done, text, clip}));
  for (const char* id : {"t1", "x", "c"}) {
    later.open(id);
    QSignalSpy none(later.model.get(), &TransferDetailsModel::presentCompletionSheet);
    if (std::string(id) != "t1") {
      TransferTask finished = std::string(id) == "x" ? text : clip;
      finished.status = Status::completed;
      later.stream({done, finished});
    }
    later.engine().detailStreams.back().end();
    testing::settle();
    EXPECT_EQ(none.count(), 0) << id;
  }
}

TEST_F(TransferDetailsTest, ProgressArithmetic) {
  struct Case {
    Status status;
    std::int64_t total, done, rate;
    const char* percent;
    bool indeterminate;
    const char* time;
  };
  const Case cases[] = {
      {Status::transferring, 0, 0, 0, "0%", true, "--"},
      {Status::completed, 0, 0, 0, "100%", false, "< 1s"},
      {Status::transferring, 1000, 375, 125, "38%", false, "~5s"},
      {Status::transferring, 1000, 996, 1, "100%", false, "~4s"},
      {Status::transferring, 1000, 2000, 50, "100%", false, "--"},  // more than the total
      {Status::transferring, 1000, 500, -5, "50%", false, "--"},   // a negative rate
      {Status::paused, 1000, 500, 100, "50%", false, "--"},
  };
  for (const Case& c : cases) {
    TransferTask task = running("t", c.rate, c.done, c.status);
    task.totalBytes = c.total;
    const QVariantMap view = progressView(task, 0, english());
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(view.value("percent").toString(), QString::fromLatin1(c.percent));
    EXPECT_EQ(view.value("indeterminate").toBool(), c.indeterminate);
    EXPECT_EQ(view.value("timeText").toString(), QString::fromUtf8(c.time));
  }
  // Transferred above the total shows the total; no speed below 1.
  TransferTask over = running("t", -5, 5000);
  const QVariantMap view = progressView(over, 0, english());
  EXPECT_EQ(view.value("sizeText").toString(), QStringLiteral("1,000 B / 1,000 B"));
  EXPECT_EQ(view.value("speedNumber").toString(), QStringLiteral("--"));
  EXPECT_EQ(view.value("peak").toString(), QStringLiteral("PEAK: --"));
  // Everything skipped.
  TransferTask skipped = running("t", 0, 1000, Status::completed);
  skipped.skippedCount = 3;
  const QVariantMap all = progressView(skipped, 0, english());
  EXPECT_EQ(all.value("timeText").toString(), QStringLiteral("Skipped duplicate files"));
  EXPECT_EQ(all.value("speedNumber").toString(), QStringLiteral("--"));
  // The time left never overflows.
  EXPECT_EQ(timeLeftMs(std::numeric_limits<std::int64_t>::max(), 0, 1), std::numeric_limits<std::int64_t>::max());
}

TEST_F(TransferDetailsTest, SparklinePoints) {
  EXPECT_TRUE(sparklinePoints({}, 92, 34).empty());
  const auto one = sparklinePoints({700}, 92, 34);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0], QPointF(0, 4));  // the only sample touches the top margin
  EXPECT_EQ(one[1], QPointF(92, 4));
  const auto three = sparklinePoints({0, 50, 100}, 92, 34);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], QPointF(0, 30));
  EXPECT_EQ(three[1], QPointF(46, 17));
  EXPECT_EQ(three[2], QPointF(92, 4));
}

TEST_F(TransferDetailsTest, PeerCardPlatformIconsAndTheVerificationChip) {
  const std::pair<const char*, const char*> icons[] = {
      {"macOS", "laptop"}, {"iPhone", "phone_iphone"}, {"Windows 11", "desktop_windows"},
      {"Linux", "computer"}, {"Android 14", "android"}, {"", "devices"}, {"Plan 9", "devices"}};
  for (const auto& [platform, icon] : icons) EXPECT_EQ(platformIcon(QString::fromLatin1(platform)), QLatin1String(icon)) << platform;

  TransferTask task = running("t", 1);
  task.peerId = "dev-1";
  task.peerName = "Studio";
  DashboardDevice device;
  device.id = "dev-1";
  device.name = "Studio";
  device.identity = "ab12cd34ef";
  device.platform = "Windows 11";
  TransferDetailSnapshot snapshot;
  // No code in the snapshot: the device's short code.
  QVariantMap view = peerView(task, &snapshot, {device}, english(), nullptr);
  EXPECT_EQ(view.value("code").toString(), QStringLiteral("AB12"));
  EXPECT_EQ(view.value("icon").toString(), QStringLiteral("desktop_windows"));
  // An empty code in the snapshot: no chip.
  snapshot.peerCode = "";
  snapshot.peerPlatform = "macOS";
  view = peerView(task, &snapshot, {device}, english(), nullptr);
  EXPECT_EQ(view.value("code").toString(), QString());
  EXPECT_EQ(view.value("icon").toString(), QStringLiteral("laptop"));
  // A name with a bidi override is drawn without it.
  task.peerName = "Eve\u202Egnp.exe";
  view = peerView(task, nullptr, {}, english(), nullptr);
  EXPECT_EQ(view.value("name").toString(), QStringLiteral("Evegnp.exe"));
}

TEST_F(TransferDetailsTest, QueueRowsIconsAndBadValues) {
  const std::pair<const char*, const char*> icons[] = {
      {"report.tar.gz", "folder_zip"}, {"PHOTO.JPG", "photo_camera"}, {"zip", "folder_zip"},
      {"notes", "description"},        {"talk.MP3", "audio_file"},    {"clip.webm", "movie"}};
  for (const auto& [name, icon] : icons) EXPECT_EQ(detailItemIcon(QString::fromLatin1(name), false), QLatin1String(icon)) << name;
  EXPECT_EQ(detailItemIcon(QStringLiteral("photos.jpg"), true), QStringLiteral("folder"));

  Page page(with(1, {running("t1", 10)}));
  page.open("t1");
  // Three listed and seven omitted: four rows, the last the note.
  page.detail(detail(10, 0,
                     {item("a.txt", TransferDetailItemStatus::waiting), item("b.txt", TransferDetailItemStatus::completed),
                      item("c.txt", TransferDetailItemStatus::transferring)}));
  auto* queue = qobject_cast<DetailQueueModel*>(page.model->queue());
  ASSERT_EQ(queue->count(), 3);  // none omitted: no note
  auto next = std::make_shared<TransferDetailSnapshot>(*page.model->detail());
  next->omittedItemCount = 7;
  page.detail(next);
  ASSERT_EQ(queue->count(), 4);
  EXPECT_EQ(queue->data(queue->index(3), Qt::UserRole + 1).toString(), QStringLiteral("7 more items queued or processed"));
  EXPECT_EQ(page.model->view().value("queueMode").toString(), QStringLiteral("list"));

  // Bad values: more than the total, a negative rate, an enormous omitted
  // count and a bidi override in a name.
  auto bad = std::make_shared<TransferDetailSnapshot>();
  bad->itemCount = 1;
  bad->items = {item("evil\u202Etxt.exe", TransferDetailItemStatus::transferring, 100, 500, -9)};
  bad->omittedItemCount = std::numeric_limits<std::int64_t>::max();
  page.detail(bad);
  ASSERT_EQ(queue->count(), 2);
  const QVariantMap row = queue->data(queue->index(0), Qt::UserRole).toMap();
  EXPECT_EQ(row.value("progress").toDouble(), 1.0);
  EXPECT_EQ(row.value("percent").toString(), QStringLiteral("100%"));
  EXPECT_EQ(row.value("speed").toString(), QString());
  EXPECT_EQ(row.value("name").toString(), QStringLiteral("eviltxt.exe"));
  EXPECT_EQ(row.value("line").toString(), QStringLiteral("100 B / 100 B"));
  EXPECT_EQ(queue->data(queue->index(1), Qt::UserRole + 1).toString(),
            QStringLiteral("9223372036854775807 more items queued or processed"));

  // A paused active item: warning colour, no speed.
  TransferTask paused = running("t1", 0, 100, Status::paused);
  const QVariantMap still = queueItemView(paused, item("d.bin", TransferDetailItemStatus::transferring, 100, 40, 30), english());
  EXPECT_EQ(still.value("role").toString(), QStringLiteral("warning"));
  EXPECT_EQ(still.value("speed").toString(), QString());
  EXPECT_EQ(still.value("percent").toString(), QStringLiteral("40%"));
  // A live one: rate and time left.
  const QVariantMap live =
      queueItemView(running("t1", 5), item("d.bin", TransferDetailItemStatus::transferring, 100, 40, 30), english());
  EXPECT_EQ(live.value("speed").toString(), QStringLiteral("30 B/s \u00B7 2s"));
}

TEST_F(TransferDetailsTest, QueueHeaderAndPlaceholders) {
  TransferTask task = running("t", 1);
  EXPECT_EQ(queueMode(task, nullptr), QStringLiteral("none"));
  const auto empty = detail(4, 1);
  EXPECT_EQ(queueMode(task, empty.get()), QStringLiteral("none"));  // counts only
  QVariantMap header = queueHeaderView(task, empty.get(), english());
  EXPECT_TRUE(header.value("counts").toBool());
  EXPECT_EQ(header.value("pill").toString(), QStringLiteral("4 items"));
  task.status = Status::preparing;
  EXPECT_EQ(queueMode(task, empty.get()), QStringLiteral("preparing"));
  task.status = Status::paused;
  EXPECT_EQ(queueMode(task, empty.get()), QStringLiteral("resume"));
  task.status = Status::failed;
  const auto over = detail(3, 5);
  header = queueHeaderView(task, over.get(), english());
  EXPECT_EQ(header.value("summary").toString(), QStringLiteral("5 done \u00B7 0 incomplete"));
  EXPECT_FALSE(queueHeaderView(task, nullptr, english()).value("counts").toBool());

  // The header by status over one snapshot with 1 done, 1 active and 1
  // waiting: a transfer that stopped for good, failed or cancelled, counts
  // what is left as incomplete, never as active.
  auto counted = std::make_shared<TransferDetailSnapshot>(*detail(3, 1));
  counted->transferringItemCount = 1;
  counted->waitingItemCount = 1;
  const std::pair<Status, const char*> summaries[] = {
      {Status::transferring, "1 done \u00B7 1 active \u00B7 1 waiting"},
      {Status::paused, "1 done \u00B7 1 active \u00B7 1 waiting"},
      {Status::failed, "1 done \u00B7 2 incomplete"},
      {Status::cancelled, "1 done \u00B7 2 incomplete"}};
  for (const auto& [status, summary] : summaries) {
    task.status = status;
    EXPECT_EQ(queueHeaderView(task, counted.get(), english()).value("summary").toString(), QString::fromUtf8(summary))
        << static_cast<int>(status);
  }
}

// The colour of an item the last snapshot shows moving, by the transfer's
// status: a stopped or held transfer's item never keeps the running brand
// colour, and only a running transfer's item shows a rate.
TEST_F(TransferDetailsTest, ActiveItemColourFollowsTheTransfer) {
  const std::tuple<Status, const char*, const char*> rows[] = {
      {Status::transferring, "brand", "30 B/s \u00B7 < 1s"}, {Status::preparing, "brand", ""},
      {Status::paused, "warning", ""},                     {Status::retrying, "warning", ""},
      {Status::failed, "error", ""},                       {Status::cancelled, "secondary", ""}};
  for (const auto& [status, role, speed] : rows) {
    const QVariantMap row = queueItemView(running("t", 5, 100, status),
                                          item("d.bin", TransferDetailItemStatus::transferring, 100, 89, 30), english());
    EXPECT_EQ(row.value("role").toString(), QLatin1String(role)) << static_cast<int>(status);
    EXPECT_EQ(row.value("speed").toString(), QString::fromUtf8(speed)) << static_cast<int>(status);
    EXPECT_EQ(row.value("percent").toString(), QStringLiteral("89%")) << static_cast<int>(status);
  }
}

// The action bar's rows as "prefix/look" words, row by row.
std::vector<std::vector<std::string>> bar(const TransferTask& task, bool desktop = true) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : actionRows(task, desktop, english())) {
    std::vector<std::string> words;
    for (const DetailAction& action : row) words.push_back((action.prefix + QChar('/') + action.look).toStdString());
    out.push_back(words);
  }
  return out;
}

TEST_F(TransferDetailsTest, ActionMatrix) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(bar(running("t", 1)), (Rows{{"details-pause-/outlined", "details-minimize-/filled"}, {"details-cancel-/text"}}));
  EXPECT_EQ(bar(running("t", 1, 1, Status::paused)),
            (Rows{{"details-resume-/filled", "details-minimize-/filled"}, {"details-cancel-/text"}}));
  TransferTask received = testing::receiveTask("r", Status::completed);
  EXPECT_EQ(bar(received), (Rows{{"details-reveal-/filled", "details-done-/outlined"}}));
  EXPECT_EQ(bar(received, false), (Rows{{"details-done-/filled"}}));
  received.isText = true;
  EXPECT_EQ(bar(received), (Rows{{"details-done-/filled"}}));
  EXPECT_EQ(bar(testing::sendTask("s", Status::completed)), (Rows{{"details-done-/filled"}}));
  EXPECT_EQ(bar(testing::sendTask("s", Status::cancelled)), (Rows{{"details-home-/filled"}}));

  TransferTask links = testing::sendTask("s", Status::failed);
  links.errorCode = "manifest.symlink_source";
  links.symlinkSummary = SymlinkSummary{{"photos"}, {"a-link"}, 0};
  EXPECT_EQ(bar(links), (Rows{{"details-compress-send-/filled"}, {"details-skip-send-/outlined"}, {"details-cancel-/text"}}));
  links.errorCode = "manifest.nothing_to_send";
  EXPECT_EQ(bar(links), (Rows{{"details-compress-send-/filled"}, {"details-cancel-/text"}}));
  links.errorCode = "manifest.symlink_source";
  links.symlinkSummary->packages.clear();
  EXPECT_EQ(bar(links), (Rows{{"details-skip-send-/outlined"}, {"details-cancel-/text"}}));

  TransferTask refused = testing::sendTask("s", Status::failed);
  for (const char* code : {"transfer.offer_rejected", "clipboard.peer_unsupported"}) {
    refused.errorCode = code;
    EXPECT_EQ(bar(refused), (Rows{{"details-home-/filled"}})) << code;
  }
  refused.errorCode = "file.source_changed";
  EXPECT_EQ(bar(refused), (Rows{{"details-home-/filled"}, {"details-cancel-/text"}}));
  EXPECT_EQ(failureView(refused, nullptr, english()).value("hint").toString(), QString());
  refused.errorCode = "network.timeout";
  EXPECT_EQ(bar(refused), (Rows{{"details-retry-/filled"}, {"details-home-/outlined"}, {"details-cancel-/text"}}));
  EXPECT_FALSE(failureView(refused, nullptr, english()).value("hint").toString().isEmpty());

  TransferTask lost = testing::receiveTask("r", Status::failed);
  lost.errorCode = "something.unheard_of";
  EXPECT_EQ(bar(lost), (Rows{{"details-home-/filled"}, {"details-receive-diagnostics-/outlined"}}));
  const QVariantMap card = failureView(lost, nullptr, english());
  EXPECT_EQ(card.value("hint").toString(), QString::fromUtf8(english().transferDetailsReceiveFailedHint()));
  EXPECT_FALSE(card.value("diagnostics").toBool());

  // The sender's cancel is its decision: no advice to free space.
  lost.errorCode = "transfer.peer_cancelled";
  EXPECT_EQ(failureView(lost, nullptr, english()).value("hint").toString(), QString());
}

// A send this device could not read its sources for names the sources; the
// same code from another stage (the peer's folder) keeps its own text.
TEST_F(TransferDetailsTest, UnreadableSourcesReadAsSourcesNoLongerAccessible) {
  const auto title = [](Direction direction, const char* stage) {
    TransferTask task = direction == Direction::send ? testing::sendTask("s", Status::failed)
                                                     : testing::receiveTask("r", Status::failed);
    task.errorCode = "file.permission_denied";
    task.failureStage = stage;
    return failureView(task, nullptr, english()).value("title").toString();
  };
  const QString sources = QString::fromUtf8(english().taskFailureSourceUnavailable());
  const QString folder = QString::fromUtf8(english().taskFailurePermission());
  EXPECT_EQ(title(Direction::send, "source_validation"), sources);
  EXPECT_EQ(title(Direction::send, "payload_send"), folder);
  EXPECT_EQ(title(Direction::receive, "source_validation"), folder);
}

// The failure text and the hint as the side that failed reads them, on the
// details page's card and on the record card alike: a sender refused while
// it read its own sources is told of its sources, not of a folder, and is
// not advised to retry what would be refused again; the other side's cancel
// is its decision, with no advice about space.
TEST_F(TransferDetailsTest, FailureTextsAsTheSideThatFailedReadsThem) {
  struct Case {
    TransferDirection direction;
    const char* code;
    const char* stage;
    std::string_view title;
    std::string_view hint;  // empty: none
  };
  const auto& en = english();
  const Case cases[] = {
      {TransferDirection::send, "file.permission_denied", "source_validation", en.taskFailureSourceUnavailable(), {}},
      {TransferDirection::send, "file.permission_denied", "payload_send", en.taskFailurePermission(),
       en.transferDetailsRetryHint()},
      {TransferDirection::receive, "file.permission_denied", "payload_receive", en.taskFailurePermission(),
       en.transferDetailsReceiveFailedHint()},
      {TransferDirection::send, "file.source_permission", "source_validation", en.taskFailureSourceUnavailable(), {}},
      {TransferDirection::receive, "transfer.peer_cancelled", "payload_receive", en.taskFailurePeerCancelled(), {}},
      {TransferDirection::receive, "file.disk_full", "payload_receive", en.taskFailureDiskFull(),
       en.transferDetailsReceiveFailedHint()},
      {TransferDirection::send, "transfer.peer_cancelled", "payload_send", en.taskFailurePeerCancelled(), {}},
  };
  for (const Case& c : cases) {
    TransferTask task = testing::task("t", c.direction, Status::failed);
    task.errorCode = c.code;
    task.failureStage = c.stage;
    const QVariantMap card = failureView(task, nullptr, english());
    const QString title = QString::fromUtf8(c.title.data(), static_cast<qsizetype>(c.title.size()));
    EXPECT_EQ(card.value("title").toString(), title) << c.code;
    EXPECT_EQ(card.value("hint").toString(), QString::fromUtf8(c.hint.data(), static_cast<qsizetype>(c.hint.size())))
        << c.code;
    EXPECT_EQ(transferCardView(task, english(), nullptr, false).failure, title) << c.code;
  }
}

// Failures no retry can mend: a folder too wide to list, a special file in
// the selection, a source the sender may not read. Neither the record card
// nor the details page offers Retry or advises it. The unreadable source
// offers its failure's detail, which names the entry from the selected
// item's name on (the engine writes it); the same code elsewhere may come
// right and keeps Retry.
TEST_F(TransferDetailsTest, NoRetryWhereTheSelectionWouldBeRefusedAgain) {
  struct Case {
    const char* code;
    const char* stage;
    bool retry;
    bool details;
  };
  const Case cases[] = {
      {"manifest.directory_too_wide", "source_validation", false, true},
      {"manifest.special_source", "source_validation", false, true},
      {"file.permission_denied", "source_validation", false, true},
      {"file.source_permission", "source_validation", false, false},
      {"file.permission_denied", "payload_send", true, false},
      {"transport.closed", "payload_send", true, true},
  };
  const QString retryHint = QString::fromUtf8(english().transferDetailsRetryHint());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " at " + c.stage);
    TransferTask task = testing::sendTask("s", Status::failed);
    task.errorCode = c.code;
    task.failureStage = c.stage;
    QStringList card;
    for (const RecordAction& action : transferCardView(task, english(), nullptr, false).failureActions) {
      card << action.command;
    }
    EXPECT_EQ(card.contains(QStringLiteral("retry")), c.retry) << card.join(QChar(' ')).toStdString();
    EXPECT_EQ(card.contains(QStringLiteral("details")), c.details) << card.join(QChar(' ')).toStdString();
    bool barRetry = false;
    for (const auto& row : bar(task)) {
      for (const auto& word : row) barRetry = barRetry || word.starts_with("details-retry-");
    }
    EXPECT_EQ(barRetry, c.retry);
    const QVariantMap failure = failureView(task, nullptr, english());
    EXPECT_EQ(failure.value("hint").toString() == retryHint, c.retry);
    EXPECT_EQ(failure.value("diagnostics").toBool(), c.details);
  }
}

TEST_F(TransferDetailsTest, CompletionSheetCounts) {
  TransferTask task = testing::sendTask("s", Status::completed);
  task.itemCount = 1;
  task.totalBytes = 2048;
  auto sheet = [&](const TransferDetailSnapshot* detail) {
    return completionSheetView(task, detail, 0, true, english(), nullptr);
  };
  EXPECT_EQ(sheet(nullptr).value("items").toString(), QStringLiteral("1 file"));
  TransferDetailSnapshot folder;
  folder.itemCount = 1;
  folder.fileCount = 24;
  folder.items = {item("photos", TransferDetailItemStatus::completed)};
  folder.items[0].isDirectory = true;
  EXPECT_EQ(sheet(&folder).value("items").toString(), QStringLiteral("1 item (24 files)"));
  // The received folder's record counts the same files as its sheet, not
  // the folders among them.
  TransferTask folderTask = testing::receiveTask("r", Status::completed);
  folderTask.itemCount = 24;
  EXPECT_EQ(transferCardView(folderTask, english(), nullptr, false).title, QStringLiteral("24 files"));
  EXPECT_EQ(completionSheetView(folderTask, &folder, 0, true, english(), nullptr).value("items").toString(),
            QStringLiteral("1 item (24 files)"));
  TransferDetailSnapshot three;
  three.itemCount = 3;
  three.fileCount = 3;
  for (const char* name : {"a", "b", "c"}) three.items.push_back(item(name, TransferDetailItemStatus::completed));
  EXPECT_EQ(sheet(&three).value("items").toString(), QStringLiteral("3 files"));
  EXPECT_EQ(sheet(&three).value("viewAll").toString(), QString());
  TransferDetailSnapshot five = three;
  five.itemCount = 5;
  five.fileCount = 5;
  for (const char* name : {"d", "e"}) five.items.push_back(item(name, TransferDetailItemStatus::completed));
  EXPECT_EQ(sheet(&five).value("preview").toList().size(), 3);
  EXPECT_EQ(sheet(&five).value("viewAll").toString(), QStringLiteral("View all 5 items"));

  task.elapsedMs = 999;
  EXPECT_EQ(sheet(nullptr).value("time").toString(), QStringLiteral("< 1s"));
  task.elapsedMs = 1000;
  EXPECT_EQ(sheet(nullptr).value("time").toString(), friendlyDuration(english(), 1000));
  task.averageBytesPerSecond = 1024;
  EXPECT_EQ(completionSheetView(task, nullptr, 4096, true, english(), nullptr).value("rateLine").toString(),
            QStringLiteral("Avg 1.0 KB/s (Peak 4.0 KB/s)"));
  task.averageBytesPerSecond = 0;
  task.skippedCount = 2;
  EXPECT_EQ(sheet(nullptr).value("time").toString(), QStringLiteral("Skipped duplicate files"));
  EXPECT_EQ(sheet(nullptr).value("rateLine").toString(), QString());
  // The reveal: only a received file transfer in the dialog form.
  EXPECT_FALSE(sheet(nullptr).value("reveal").toBool());
  TransferTask received = testing::receiveTask("r", Status::completed);
  EXPECT_TRUE(completionSheetView(received, nullptr, 0, true, english(), nullptr).value("reveal").toBool());
  EXPECT_FALSE(completionSheetView(received, nullptr, 0, false, english(), nullptr).value("reveal").toBool());
  // The peer's name stands apart from the words around it.
  const QVariantMap subtitle = completionSheetView(received, nullptr, 0, true, english(), nullptr);
  EXPECT_EQ(subtitle.value("subtitleBefore").toString(), QStringLiteral("Safely received 2 items from "));
  EXPECT_EQ(subtitle.value("subtitlePeer").toString(), QStringLiteral("Peer of r"));
}

}  // namespace
}  // namespace tarnuvo::ui
