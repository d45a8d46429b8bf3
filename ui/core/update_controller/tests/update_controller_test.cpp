/*
 * Drives the update controller from launch to install with its outside calls replaced by
 * recorders. The rig queues the callbacks of checks, downloads and reports, and a test answers
 * them when it chooses, so the states in between can be looked at. A manual clock moves the timed
 * checks without waiting. start() has to come before a reply can be answered, and a download can
 * be finished only after a reply has offered an update. The store test also swaps the process-wide
 * launcher to see which links are tried.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <stdexcept>

#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {
namespace {
namespace fs = std::filesystem;

// The three numbers are the latest build, the build from which no update is offered, and the build
// below which it is forced. The package keys are left out, since the rig's download ignores the
// notice.
QByteArray noticeFor(std::int64_t latest, std::int64_t offered, std::int64_t forced) {
  return QStringLiteral(R"({"LatestVer":"3.2.0","LatestVerCode":%1,"UpgradeVerCode":%2,"ForceUpgradeCode":%3,"UpgradeSilenceDay":3})")
      .arg(latest)
      .arg(offered)
      .arg(forced)
      .toUtf8();
}

// The three failures are not alike to the controller: a missing answer and an oversized one count
// as a failed check, while not found is a valid answer that clears the notice.
const FetchReply kNoAnswer = fail(CoreError{CoreErrorKind::request_failed, HttpStatus{}});
const FetchReply kNotFound = fail(CoreError{CoreErrorKind::not_found, {}});
const FetchReply kTooLarge = fail(CoreError{CoreErrorKind::too_large, SizeLimit{kReplyBodyLimit}});

// A controller whose outside calls are recorded and answered by the test.
struct Rig {
  QTemporaryDir dir;
  fs::path support = dir.path().toStdString();
  ManualUiClock clock;
  std::vector<QString> triggers;
  // Callbacks wait here in the order of the calls, and answer() takes the oldest. Empty means that
  // no request is open.
  std::vector<FetchDone> pendingReplies;
  std::vector<std::function<void(std::optional<std::int64_t>)>> pendingDownloads;
  std::vector<std::function<void()>> pendingReports;
  int cleanups = 0;
  int handoffs = 0;
  int applies = 0;
  std::optional<UpdateErrorCode> handoffAnswer;
  bool applyAnswer = true;
  std::unique_ptr<UpdateController> controller;

  // The seams capture this, so a rig has to stay where it was built. Without a store channel the
  // controller falls back on what this build itself is.
  explicit Rig(std::optional<UpdateChannel> storeChannel = {}, StoreIds storeIds = StoreIds::built()) {
    UiClock::setCurrent(&clock);
    UpdateController::Seams seams;
    seams.sendNotice = [this](const QString& trigger, FetchDone done) {
      triggers.push_back(trigger);
      pendingReplies.push_back(std::move(done));
    };
    seams.download = [this](const UpdateNotice&, std::function<void(std::int64_t)> progress,
                            std::function<void(std::optional<std::int64_t>)> done) {
      // Reports progress before the download call returns, so receivedBytes() is already 7 while
      // the end is still open.
      progress(7);
      pendingDownloads.push_back(std::move(done));
    };
    seams.writeRelaunchHandoff = [this] {
      ++handoffs;
      return handoffAnswer;
    };
    seams.applyUpdate = [this](std::function<void(bool)> done) {
      ++applies;
      // The answer comes within the call, so when install() returns, the outcome is settled and
      // installing() can be checked straight away.
      done(applyAnswer);
    };
    // Answers that no package is left staged from an earlier run, so each rig starts with nothing
    // to install.
    seams.startupCleanup = [this](std::int64_t) -> std::optional<std::int64_t> {
      ++cleanups;
      return std::nullopt;
    };
    seams.sendReport = [this](std::function<void()> done) { pendingReports.push_back(std::move(done)); };
    controller = std::make_unique<UpdateController>(support, std::move(seams), storeChannel, std::move(storeIds));
  }
  ~Rig() {
    // The controller goes first, while the clock and the queues that it and its seams use still
    // exist.
    controller.reset();
    UiClock::setCurrent(nullptr);
  }

  // The default of 40 is the offered build in most notices here, so such a start is not offered an
  // update by a timed or launch check.
  void start(const char* build = "40") {
    controller->initialize(VersionReply{{"version", "3.1.0"}, {"build", build}});
  }
  void answer(FetchReply reply) {
    // The callback is taken out of the queue before it runs, because it may send another request
    // and so add to the same vector. A reply must be pending, since front() of an empty vector is
    // undefined.
    auto done = std::move(pendingReplies.front());
    pendingReplies.erase(pendingReplies.begin());
    done(std::move(reply));
  }
  void finishDownload(std::optional<std::int64_t> staged) {
    // Taken out before the call for the same reason as in answer(); an empty value stands for a
    // failed download.
    auto done = std::move(pendingDownloads.front());
    pendingDownloads.erase(pendingDownloads.begin());
    done(staged);
  }
};

TEST(UpdateControllerStart, NoBuildNumberMeansNoChannelEver) {
  // Zero, an empty text and a text that is not a number all count as no build number.
  for (const char* build : {"0", "", "x7"}) {
    Rig rig;
    rig.start(build);
    rig.controller->check(false, true);
    // Two full periods pass, so a timer started in spite of the missing channel would show up as a
    // trigger.
    rig.clock.advance(kCheckPeriodMs * 2);
    EXPECT_FALSE(rig.controller->hasChannel()) << build;
    EXPECT_TRUE(rig.triggers.empty()) << build;
    EXPECT_EQ(rig.cleanups, 0) << build;
  }
  Rig failed;
  failed.controller->initialize(std::nullopt);
  EXPECT_TRUE(failed.triggers.empty());
}

TEST(UpdateControllerStart, TimedCheckComesSixHoursAfterTheLaunchCheckEnds) {
  Rig rig;
  // A leftover folder with something in it, so the check below shows that the start removes the
  // whole tree.
  fs::create_directories(rig.support / "updates" / "stable" / "old");
  rig.start();
  EXPECT_FALSE(fs::exists(rig.support / "updates" / "stable"));
  EXPECT_EQ(rig.cleanups, 1);
  ASSERT_EQ(rig.triggers, std::vector<QString>{QStringLiteral("launch")});
  rig.clock.advance(3'600'000);  // the launch check takes an hour
  rig.answer(QByteArray());
  // The period runs from the reply and not from the launch: one millisecond short of it nothing is
  // sent, although an hour more than that has passed since the start.
  rig.clock.advance(kCheckPeriodMs - 1);
  EXPECT_EQ(rig.triggers.size(), 1u);
  rig.clock.advance(1);
  ASSERT_EQ(rig.triggers.size(), 2u);
  EXPECT_EQ(rig.triggers[1], QStringLiteral("auto"));
  rig.answer(QByteArray());
  rig.clock.advance(kCheckPeriodMs);
  // This third check is left unanswered on purpose, so that the manual one below meets a check
  // still running.
  EXPECT_EQ(rig.triggers.size(), 3u);
  rig.controller->check(false, true);  // dropped: the timed check still runs
  EXPECT_EQ(rig.triggers.size(), 3u);
}

TEST(UpdateControllerCheck, RepliesAndTheStateTheyLeave) {
  Rig rig;
  rig.start("35");
  // Running build 35 lies between the forced 30 and the offered 40, which makes the update
  // optional.
  rig.answer(noticeFor(42, 40, 30));
  EXPECT_EQ(rig.controller->action(), UpdateAction::optional);
  ASSERT_EQ(rig.pendingDownloads.size(), 1u);  // fetched without asking
  EXPECT_TRUE(rig.controller->downloading());
  EXPECT_EQ(rig.controller->receivedBytes(), 7);
  // The download began by itself, so there is nothing to ask the user yet; the prompt comes once
  // the package is ready.
  EXPECT_FALSE(rig.controller->takeAvailablePrompt());

  // A check while the download runs is dropped, not queued.
  rig.controller->check(false, true);
  EXPECT_EQ(rig.triggers.size(), 1u);
  rig.finishDownload(42);
  EXPECT_TRUE(rig.controller->staged());
  EXPECT_TRUE(rig.controller->takeReadyPrompt());
  // Taking the prompt uses it up, so the user is not asked twice for one package.
  EXPECT_FALSE(rig.controller->takeReadyPrompt());

  struct Case {
    const char* name;
    FetchReply reply;
    bool failed;
    UpdateAction action;
    bool hasNotice;
  };
  // The cases run in this order on one controller, and each starts from what the last one left.
  // The first two failures keep the optional update from above; once "not found" has cleared it,
  // later failures have no notice to keep.
  const Case cases[] = {
      {"server error keeps the notice", kNoAnswer, true, UpdateAction::optional, true},
      {"build as text keeps the notice",
       QByteArray(R"({"LatestVer":"3","LatestVerCode":"42","UpgradeVerCode":1,"ForceUpgradeCode":1,"UpgradeSilenceDay":1})"),
       true, UpdateAction::optional, true},
      {"not found: no notice for this build", kNotFound, false, UpdateAction::none, false},
      {"a body too large fails the check", kTooLarge, true, UpdateAction::none, false},
      {"up to date", QByteArray(), false, UpdateAction::none, false},
      {"error after up to date", kNoAnswer, true, UpdateAction::none, false},
  };
  for (const Case& c : cases) {
    rig.controller->check(false, true);
    // Exactly one open request shows that the check was sent and that the replies before it were
    // used up.
    ASSERT_EQ(rig.pendingReplies.size(), 1u) << c.name;
    EXPECT_TRUE(rig.controller->checking());
    rig.answer(c.reply);
    EXPECT_FALSE(rig.controller->checking()) << c.name;
    EXPECT_EQ(rig.controller->checkFailed(), c.failed) << c.name;
    EXPECT_EQ(rig.controller->action(), c.action) << c.name;
    EXPECT_EQ(rig.controller->notice().has_value(), c.hasNotice) << c.name;
    EXPECT_TRUE(rig.controller->hasChecked()) << c.name;
    EXPECT_TRUE(rig.pendingDownloads.empty()) << c.name;  // staged build 42 is not fetched again
  }
}

TEST(UpdateControllerPostpone, OnlyAnOptionalUpdateIsSilencedAndRemembered) {
  struct Case {
    const char* name;
    const char* running;
    QByteArray reply;
    UpdateAction before;
    bool silenced;
  };
  // One notice gives all three starting points: 35 is between 30 and 40, 29 is below the forced
  // 30, and 42 is already the latest.
  const Case cases[] = {
      {"optional", "35", noticeFor(42, 40, 30), UpdateAction::optional, true},
      {"required", "29", noticeFor(42, 40, 30), UpdateAction::required, false},
      {"none", "42", noticeFor(42, 40, 30), UpdateAction::none, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.start(c.running);
    rig.answer(c.reply);
    ASSERT_EQ(rig.controller->action(), c.before) << c.name;
    // Called in every state, but only the optional update may leave a file behind.
    rig.controller->postpone();
    const fs::path file = rig.support / "updates" / "dismissal";
    EXPECT_EQ(fs::exists(file), c.silenced) << c.name;
    if (!c.silenced) {
      continue;
    }
    EXPECT_EQ(rig.controller->action(), UpdateAction::silenced);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The build comes first, then the time in seconds, the form that parseDismissal reads.
    EXPECT_EQ(text, "42 " + std::to_string(rig.clock.wallMs() / 1000));
    // Silenced postpones nothing more; a later start reads the silence back.
    rig.controller->postpone();
    Rig later;
    fs::create_directories(later.support / "updates");
    // The file has to be in place before start(). Both clocks stand at their starting time, so no
    // day of the three has passed and the silence holds.
    fs::copy_file(file, later.support / "updates" / "dismissal");
    later.start("35");
    later.answer(c.reply);
    EXPECT_EQ(later.controller->action(), UpdateAction::silenced);
    // A silenced update is not fetched in the background either.
    EXPECT_TRUE(later.pendingDownloads.empty());
  }
}

TEST(UpdateControllerInstall, WaitingManualInstallAndFailure) {
  struct Case {
    const char* name;
    bool busy;
    std::optional<UpdateErrorCode> handoff;
    bool applyOk;
    std::optional<UpdateErrorCode> error;
    int handoffs;
    int applies;
  };
  // Each row stops one step later: busy ends it before the handoff, a failed handoff before the
  // apply, and a refused apply after both. The two counters show where it stopped.
  const Case cases[] = {
      {"busy", true, std::nullopt, true, UpdateErrorCode::waiting, 0, 0},
      {"unwritable folder", false, UpdateErrorCode::manualInstall, true, UpdateErrorCode::manualInstall, 1, 0},
      {"apply refused", false, std::nullopt, false, UpdateErrorCode::failed, 1, 1},
      {"applied", false, std::nullopt, true, std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.start("35");
    rig.controller->install();  // nothing staged: nothing happens
    EXPECT_EQ(rig.handoffs, 0);
    rig.answer(noticeFor(42, 40, 30));
    // From here on a package is staged, so install() has something to work with, unlike the call
    // above.
    rig.finishDownload(42);
    // Set only now, so that busy affects the install alone and not the check or the download
    // before it.
    rig.controller->isBusy = [&] { return c.busy; };
    rig.handoffAnswer = c.handoff;
    rig.applyAnswer = c.applyOk;
    rig.controller->install();
    EXPECT_EQ(rig.controller->error(), c.error) << c.name;
    EXPECT_EQ(rig.handoffs, c.handoffs) << c.name;
    EXPECT_EQ(rig.applies, c.applies) << c.name;
    EXPECT_FALSE(rig.controller->installing()) << c.name;
  }
  // The text form of the code is part of what is checked, so a renamed enumerator must not change
  // it.
  EXPECT_EQ(updateErrorCodeText(UpdateErrorCode::manualInstall), QStringLiteral("manual_install"));
}

TEST(UpdateControllerDownload, AFailedDownloadLeavesFailed) {
  Rig rig;
  // Build 29 is below the forced 30, so this is a required update whose package could not be
  // fetched.
  rig.start("29");
  rig.answer(noticeFor(42, 40, 30));
  rig.finishDownload(std::nullopt);
  EXPECT_EQ(rig.controller->error(), UpdateErrorCode::failed);
  EXPECT_FALSE(rig.controller->staged());
  EXPECT_FALSE(rig.controller->takeReadyPrompt());
}

TEST(UpdateControllerReport, ReportsRunOneAfterAnotherAndFollowEveryCheck) {
  Rig rig;
  rig.start("40");
  // The launch check's reply starts a report, answered or not; the check
  // does not wait for it.
  rig.answer(kNoAnswer);
  EXPECT_FALSE(rig.controller->checking());
  ASSERT_EQ(rig.pendingReports.size(), 1u);

  // Two more wait behind the running one and start in order.
  std::vector<int> finished;
  rig.controller->reportFailures([&] { finished.push_back(1); });
  rig.controller->reportFailures([&] { finished.push_back(2); });
  // Still one: the reports asked for here must not overlap the one started by the launch check.
  EXPECT_EQ(rig.pendingReports.size(), 1u);
  rig.pendingReports[0]();
  ASSERT_EQ(rig.pendingReports.size(), 2u);
  // The report that just ended was the launch check's own, which has no callback here; ending it
  // only lets the next one start.
  EXPECT_TRUE(finished.empty());
  rig.pendingReports[1]();
  EXPECT_EQ(finished, std::vector<int>{1});
  ASSERT_EQ(rig.pendingReports.size(), 3u);
  rig.pendingReports[2]();
  EXPECT_EQ(finished, (std::vector<int>{1, 2}));

  rig.controller->check(false, true);
  rig.answer(QByteArray());
  // The rig keeps finished reports in the list, so its size counts those started so far: three
  // from above and one for this check, although the reply was empty.
  EXPECT_EQ(rig.pendingReports.size(), 4u);

  // Without a channel nothing is sent, and the caller still hears the end.
  Rig off;
  off.start("0");
  bool done = false;
  off.controller->reportFailures([&] { done = true; });
  // True without any report being ended by the test, so the callback ran within the call itself.
  EXPECT_TRUE(done);
  EXPECT_TRUE(off.pendingReports.empty());
}

TEST(UpdateControllerStore, LinksPerChannelAndTheFirstThatOpens) {
  const StoreIds ids{QStringLiteral("1234567"), QStringLiteral("app.tarnuvo.client")};
  // Gives the links as text in the order in which they would be tried: the store's own scheme
  // first, then the web page for when no store app answers.
  auto links = [&](UpdateChannel channel, bool review) {
    QStringList list;
    for (const QUrl& url : UpdateController::storeUrisFor(channel, review, ids)) list << url.toString();
    return list;
  };
  EXPECT_EQ(links(UpdateChannel::iosAppStore, true),
            (QStringList{"itms-apps://itunes.apple.com/app/id1234567?action=write-review",
                         "https://apps.apple.com/app/id1234567?action=write-review"}));
  EXPECT_EQ(links(UpdateChannel::macAppStore, false),
            (QStringList{"macappstore://apps.apple.com/app/id1234567", "https://apps.apple.com/app/id1234567"}));
  EXPECT_EQ(links(UpdateChannel::androidPlay, false),
            (QStringList{"market://details?id=app.tarnuvo.client",
                         "https://play.google.com/store/apps/details?id=app.tarnuvo.client"}));
  // These channels have no store page, so even a request for a review gives an empty list.
  for (UpdateChannel website : {UpdateChannel::windowsWebsite, UpdateChannel::macWebsite, UpdateChannel::linuxWebsite,
                                UpdateChannel::androidWebsite}) {
    EXPECT_TRUE(links(website, true).isEmpty());
    EXPECT_FALSE(isStoreChannel(website));
  }
  // An identity that is not one gives no links rather than a changed address.
  const StoreIds bad{QStringLiteral("12/../x"), QStringLiteral("a b&c=d")};
  EXPECT_TRUE(UpdateController::storeUrisFor(UpdateChannel::iosAppStore, false, bad).empty());
  EXPECT_TRUE(UpdateController::storeUrisFor(UpdateChannel::androidPlay, false, bad).empty());
  // This build is in no store.
  EXPECT_TRUE(UpdateController::storeUrisFor(UpdateChannel::androidPlay, false).empty());

  // The launcher belongs to the whole process, so it is kept here and put back at the end.
  const UrlLauncher saved = urlLauncher();
  std::vector<QUrl> tried;
  struct Case {
    const char* name;
    std::optional<UpdateChannel> store;
    const char* build;
    int refusals;  // launcher answers false this many times, then true
    bool opened;
    std::size_t tries;
  };
  const Case cases[] = {
      {"this build", std::nullopt, "40", 0, false, 0},
      {"no channel", UpdateChannel::androidPlay, "0", 0, false, 0},
      {"first opens", UpdateChannel::androidPlay, "40", 0, true, 1},
      {"second opens", UpdateChannel::androidPlay, "40", 1, true, 2},
      {"none opens", UpdateChannel::androidPlay, "40", 2, false, 2},
  };
  for (const Case& c : cases) {
    Rig rig(c.store, ids);
    rig.start(c.build);
    tried.clear();
    int refusals = c.refusals;
    urlLauncher() = [&](const QUrl& url) {
      // Recorded before the answer is chosen, so a try that throws is counted as well.
      tried.push_back(url);
      // The first refusal is a throw: it counts as not opened.
      if (refusals-- == 2) throw std::runtime_error("no handler");
      // Traced with 2: the first try throws and leaves 1, the second lowers it to 0 and answers
      // false. With 1 the first answers false at 0 and the second true at -1; with 0 the first is
      // already true.
      return refusals < 0;
    };
    // Empty until the callback runs, so a callback that never came differs from one that reported
    // false.
    std::optional<bool> answer;
    rig.controller->openStore(true, [&](bool opened) { answer = opened; });
    EXPECT_EQ(answer, c.opened) << c.name;
    EXPECT_EQ(tried.size(), c.tries) << c.name;
  }
  // The test's launcher refers to local variables of this function, so it must not stay in place
  // after the end.
  urlLauncher() = saved;
}

}  // namespace
}  // namespace tarnuvo::ui
