/*
 * Takes an update from check through download to install, with the actual work done by the
 * functions in seams_. The flags checking_, downloading_ and installing_ keep these steps from
 * overlapping, and a step refused by them still runs its done callback. A check that finds an
 * update leads straight into a download on a website channel, while a store channel only gets a
 * prompt to show. initialize() restores what earlier runs left on disk, makes the first check and
 * then starts the periodic ones. Failure reports run beside this in a queue of their own.
 */
#include "tarnuvo/ui/update_controller/update_controller.hpp"

#include <QRegularExpression>
#include <QUrlQuery>
#include <exception>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/update_controller/web_pages.hpp"

namespace tarnuvo::ui {
namespace fs = std::filesystem;

QString updateErrorCodeText(UpdateErrorCode code) {
  switch (code) {
    case UpdateErrorCode::failed:
      return QStringLiteral("failed");
    case UpdateErrorCode::waiting:
      return QStringLiteral("waiting");
    case UpdateErrorCode::manualInstall:
      return QStringLiteral("manual_install");
  }
  // Reached only by a value outside the enumerators, which the language allows an enum to hold.
  return QStringLiteral("failed");
}

bool isStoreChannel(UpdateChannel channel) {
  return channel == UpdateChannel::iosAppStore || channel == UpdateChannel::macAppStore ||
         channel == UpdateChannel::androidPlay;
}

const StoreIds& StoreIds::built() {
  static const StoreIds ids{QStringLiteral(TARNUVO_APPLE_APP_ID), QStringLiteral(TARNUVO_ANDROID_PACKAGE)};
  return ids;
}

UpdateController::UpdateController(fs::path support, Seams seams, std::optional<UpdateChannel> storeChannel,
                                   StoreIds storeIds)
    : support_(std::move(support)), seams_(std::move(seams)), storeChannel_(storeChannel), storeIds_(std::move(storeIds)) {}

std::optional<UpdateChannel> UpdateController::channel() const {
  if (!hasChannel()) {
    return std::nullopt;
  }
  // With no store channel given at construction, the controller acts as the Linux website build.
  return storeChannel_.value_or(UpdateChannel::linuxWebsite);
}

UpdateController::~UpdateController() { *alive_ = false; }

void UpdateController::initialize(const std::optional<VersionReply>& reply, std::function<void()> done) {
  if (initialized_) {
    return;
  }
  // Set before any work, so a repeated call returns at once and its done is not run.
  initialized_ = true;
  if (reply) {
    version_ = replyEntry(*reply, "version");
    osVersion_ = replyEntry(*reply, "osVersion");
    model_ = replyEntry(*reply, "model");
    arch_ = replyEntry(*reply, "arch");
    bool ok = false;
    const qlonglong build = replyEntry(*reply, "build").toLongLong(&ok);
    // A missing or non-numeric build becomes 0.
    build_ = ok ? build : 0;
  }
  emit changed();
  if (!hasChannel()) {
    if (done) {
      done();
    }
    return;
  }
  std::error_code ignored;
  fs::remove_all(support_ / "updates" / "stable", ignored);
  // Has to come before the first check: a package staged by an earlier run must be known by the
  // time download() tests staged(), or it would be fetched again.
  if (seams_.startupCleanup) {
    if (const auto staged = seams_.startupCleanup(build_)) {
      stagedBuild_ = *staged;
    }
  }
  // Read before the check because evaluate() weighs the notice against it.
  if (auto text = read_small_file(support_ / "updates" / "dismissal", 256)) {
    dismissal_ = parseDismissal(*text);
  }
  // Callbacks may outlive the controller. They hold a weak pointer to alive_ and test it before
  // touching any member; it expires when the controller releases alive_.
  std::weak_ptr<bool> alive = alive_;
  // This callback runs after the check and any download it starts, so the first period is counted
  // from the end of both.
  check(true, false, [this, alive, done = std::move(done)] {
    if (alive.expired()) {
      return;
    }
    armPeriodicCheck();
    if (done) {
      done();
    }
  });
}

void UpdateController::armPeriodicCheck() {
  std::weak_ptr<bool> alive = alive_;
  periodic_ = UiClock::current().singleShot(kCheckPeriodMs, [this, alive] {
    if (alive.expired()) {
      return;
    }
    // Armed again before the check, so the chain goes on even when check() returns early because
    // another step is running.
    armPeriodicCheck();
    check(false, false);
  });
}

void UpdateController::check(bool launch, bool manual, std::function<void()> done) {
  // done runs on refusal as well. initialize() relies on this, as it arms the periodic check from
  // there.
  if (!hasChannel() || checking_ || downloading_ || installing_ || !seams_.sendNotice) {
    if (done) {
      done();
    }
    return;
  }
  checking_ = true;
  error_.reset();
  emit changed();
  const QString trigger = manual   ? QStringLiteral("manual")
                          : launch ? QStringLiteral("launch")
                                   : QStringLiteral("auto");
  std::weak_ptr<bool> alive = alive_;
  seams_.sendNotice(trigger, [this, alive, manual, done = std::move(done)](FetchReply reply) mutable {
    if (alive.expired()) {
      return;
    }
    // "Not found" and an empty body both say there is no notice for this
    // build; any other failure is a failed check.
    const bool noNotice = reply ? reply->isEmpty() : reply.error().kind == CoreErrorKind::not_found;
    // A failed check leaves notice_ and action_ as the last answered check set them, so an update
    // found earlier is still acted on below.
    if (!reply && !noNotice) {
      checkFailed_ = true;
    } else if (noNotice) {
      checkFailed_ = false;
      hasChecked_ = true;
      notice_.reset();
      action_ = UpdateAction::none;
    } else if (auto parsed = UpdateNotice::parse(*reply)) {
      checkFailed_ = false;
      hasChecked_ = true;
      notice_ = std::move(*parsed);
      // The clock gives milliseconds, while dismissals are stored in seconds, hence the division.
      // The manual flag is passed along with the dismissal so that evaluate() can take both into
      // account.
      action_ = notice_->evaluate(build_, dismissal_, manual, UiClock::current().wallMs() / 1000);
    } else {
      checkFailed_ = true;
    }
    // Must be cleared before download() is called below, since download() refuses to start while a
    // check is running.
    checking_ = false;
    emit changed();
    // Failure details go out after every check, answered or not; the check
    // does not wait for them.
    reportFailures();
    // This channel updates itself: the package is fetched without asking,
    // and no update-available prompt is raised. A store build cannot: a
    // check that was not asked for raises the prompt instead.
    if (action_ == UpdateAction::optional || action_ == UpdateAction::required) {
      if (const auto current = channel(); current && isStoreChannel(*current)) {
        if (!manual) {
          availablePromptPending_ = true;
          emit changed();
        }
        if (done) done();
        return;
      }
      // done moves on to the download, so the caller of check() hears back only when the download
      // has ended or been refused.
      download(std::move(done));
      return;
    }
    if (done) {
      done();
    }
  });
}

void UpdateController::download(std::function<void()> done) {
  if (!notice_ || checking_ || downloading_ || installing_ || staged() || !hasChannel() || !seams_.download) {
    if (done) {
      done();
    }
    return;
  }
  downloading_ = true;
  error_.reset();
  stagedBuild_ = 0;
  receivedBytes_ = 0;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  auto progress = [this, alive](std::int64_t bytes) {
    if (alive.expired()) {
      return;
    }
    receivedBytes_ = bytes;
    emit changed();
  };
  // An empty optional means the download failed; otherwise it holds the build number now staged.
  seams_.download(*notice_, progress, [this, alive, done = std::move(done)](std::optional<std::int64_t> staged) {
    if (alive.expired()) {
      return;
    }
    if (staged) {
      stagedBuild_ = *staged;
      readyPromptPending_ = true;
    } else {
      error_ = UpdateErrorCode::failed;
    }
    // Cleared before done runs, so that done can go straight on to install(), which refuses while
    // a download is running.
    downloading_ = false;
    emit changed();
    if (done) {
      done();
    }
  });
}

void UpdateController::postpone() {
  // Only an optional update can be put off; a required one keeps its action.
  if (!notice_ || action_ != UpdateAction::optional) {
    return;
  }
  // Kept in memory first, so later checks in this run see the dismissal even if the file cannot be
  // written. The file holds the build and the time in seconds, separated by a space, and
  // initialize() reads it back.
  dismissal_ = Dismissal{notice_->build(), UiClock::current().wallMs() / 1000};
  action_ = UpdateAction::silenced;
  emit changed();
  std::error_code ec;
  fs::create_directories(support_ / "updates", ec);
  // A failed write only loses the silence for later runs.
  (void)atomic_write_file(support_ / "updates" / "dismissal",
                          std::to_string(dismissal_->build) + " " + std::to_string(dismissal_->seconds), 0644);
}

void UpdateController::install(std::function<void()> done) {
  // Captures done by reference and is meant for the early returns only. Once done has been moved
  // into the applyUpdate callback below, finish must not be called.
  auto finish = [&done] {
    if (done) {
      done();
    }
  };
  if (!staged() || checking_ || downloading_ || installing_) {
    finish();
    return;
  }
  // Nothing staged is touched here, so the install can be asked for again once the work is over.
  if (isBusy && isBusy()) {
    error_ = UpdateErrorCode::waiting;
    emit changed();
    finish();
    return;
  }
  installing_ = true;
  error_.reset();
  emit changed();
  // The result is inverted: a value is the reason for refusal, and an empty optional means the
  // handoff was written. A seam that is not set counts as a failure.
  const auto refused = seams_.writeRelaunchHandoff ? seams_.writeRelaunchHandoff()
                                                   : std::optional(UpdateErrorCode::failed);
  if (refused || !seams_.applyUpdate) {
    // refused is empty when the handoff was written but applyUpdate is not set, which is also
    // reported as failed.
    error_ = refused.value_or(UpdateErrorCode::failed);
    installing_ = false;
    emit changed();
    finish();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  seams_.applyUpdate([this, alive, done = std::move(done)](bool ok) {
    if (alive.expired()) {
      return;
    }
    if (!ok) {
      error_ = UpdateErrorCode::failed;
    }
    installing_ = false;
    emit changed();
    if (done) {
      done();
    }
  });
}

void UpdateController::reportFailures(std::function<void()> done) {
  reports_.push_back(std::move(done));
  // If a report is under way, the queued entry is picked up when that report finishes.
  if (!reporting_) {
    runNextReport();
  }
}

void UpdateController::runNextReport() {
  if (reports_.empty()) {
    reporting_ = false;
    return;
  }
  reporting_ = true;
  // Taken off the queue before sending, because finish may run inside the sendReport call and
  // start the next report from there.
  auto done = std::move(reports_.front());
  reports_.pop_front();
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, done = std::move(done)] {
    if (alive.expired()) {
      return;
    }
    if (done) {
      done();
    }
    runNextReport();
  };
  if (!hasChannel() || !seams_.sendReport) {
    finish();
    return;
  }
  try {
    // Passed as a copy, so finish is still usable in the handler below if the call throws.
    seams_.sendReport(finish);
  } catch (const std::exception&) {
    // A report that fails is swallowed; the details stay for the next one.
    finish();
  }
}

std::vector<QUrl> UpdateController::storeUrisFor(UpdateChannel channel, bool writeReview, const StoreIds& ids) {
  static const QRegularExpression appleId(QStringLiteral("^[0-9]{1,20}$"));
  // At least one dot is required: "a.b" passes, "app" does not.
  static const QRegularExpression package(QStringLiteral("^[A-Za-z][A-Za-z0-9_]*(\\.[A-Za-z][A-Za-z0-9_]*)+$"));
  auto make = [](const QString& scheme, const QString& host, const QString& path, const QUrlQuery& query) {
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host);
    url.setPath(path);
    if (!query.isEmpty()) url.setQuery(query);
    return url;
  };
  QUrlQuery review;
  if (writeReview) review.addQueryItem(QStringLiteral("action"), QStringLiteral("write-review"));
  switch (channel) {
    case UpdateChannel::iosAppStore:
    case UpdateChannel::macAppStore: {
      if (!appleId.match(ids.appleAppId).hasMatch()) return {};
      const QString path = QStringLiteral("/app/id") + ids.appleAppId;
      const bool mac = channel == UpdateChannel::macAppStore;
      return {make(mac ? QStringLiteral("macappstore") : QStringLiteral("itms-apps"),
                   mac ? QStringLiteral("apps.apple.com") : QStringLiteral("itunes.apple.com"), path, review),
              make(QStringLiteral("https"), QStringLiteral("apps.apple.com"), path, review)};
    }
    case UpdateChannel::androidPlay: {
      if (!package.match(ids.androidPackage).hasMatch()) return {};
      QUrlQuery query;
      query.addQueryItem(QStringLiteral("id"), ids.androidPackage);
      return {make(QStringLiteral("market"), QStringLiteral("details"), QString(), query),
              make(QStringLiteral("https"), QStringLiteral("play.google.com"), QStringLiteral("/store/apps/details"),
                   query)};
    }
    case UpdateChannel::windowsWebsite:
    case UpdateChannel::macWebsite:
    case UpdateChannel::linuxWebsite:
    case UpdateChannel::androidWebsite:
      return {};
  }
  return {};
}

void UpdateController::openStore(bool writeReview, std::function<void(bool opened)> done) {
  bool opened = false;
  if (const auto current = channel()) {
    // Stops at the first address that opens; a launcher that throws counts as not opened. With no
    // channel or no addresses, done gets false.
    for (const QUrl& url : storeUrisFor(*current, writeReview, storeIds_)) {
      try {
        opened = urlLauncher()(url);
      } catch (const std::exception&) {
        opened = false;
      }
      if (opened) {
        break;
      }
    }
  }
  if (done) {
    done(opened);
  }
}

bool UpdateController::takeAvailablePrompt() {
  const bool due = availablePromptPending_ && notice_ && action_ != UpdateAction::none;
  // Cleared whether or not the prompt is due, so one request is answered at most once and a stale
  // one does not come up later.
  availablePromptPending_ = false;
  return due;
}

bool UpdateController::takeReadyPrompt() {
  const bool due = readyPromptPending_ && staged();
  readyPromptPending_ = false;
  return due;
}

}  // namespace tarnuvo::ui
