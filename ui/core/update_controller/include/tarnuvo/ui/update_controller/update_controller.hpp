#pragma once
// Keeps the application up to date: asks the update service for a notice at
// start, every 6 hours after the launch check and when the user asks, decides
// whether the update is optional, required or silenced, has the package
// fetched and staged, and raises one-shot prompts for the shell.
//
// Without a build number from the main program there is no channel: no
// request, no clean-up, no health file, ever.
#include <QLocale>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/update_controller/update_notice.hpp"
#include "tarnuvo/ui/updates/app_version.hpp"
#include "tarnuvo/ui/updates/activity_stores.hpp"
#include "tarnuvo/ui/updates/client_fields.hpp"
#include "tarnuvo/ui/updates/http_client.hpp"
#include "tarnuvo/ui/updates/update_service.hpp"

namespace tarnuvo::ui {

inline constexpr std::int64_t kCheckPeriodMs = 6LL * 3600 * 1000;

// The distribution channel of a build. This build is a self-updating
// website build: `linuxWebsite` whenever the main program reports a build
// number, none otherwise.
enum class UpdateChannel { iosAppStore, macAppStore, androidPlay, windowsWebsite, macWebsite, linuxWebsite, androidWebsite };
bool isStoreChannel(UpdateChannel channel);

// The app's identity in the stores, a build setting; empty on a build that
// is in no store, which then has no store links.
struct StoreIds {
  QString appleAppId;      // digits of the App Store and Mac App Store entry
  QString androidPackage;  // the package name in Google Play
  static const StoreIds& built();
};

// The error codes left for the shell and the settings page.
enum class UpdateErrorCode { failed, waiting, manualInstall };
// "failed", "waiting", "manual_install"
QString updateErrorCodeText(UpdateErrorCode code);

class UpdateController : public QObject {
  Q_OBJECT

 public:
  // What the controller calls outside itself.
  struct Seams {
    // Sends the notice request with the trigger word ("launch", "auto",
    // "manual"); acknowledging what was sent is the sender's part.
    std::function<void(const QString& trigger, FetchDone done)> sendNotice;
    // Fetches, verifies and stages the notice's package, telling the bytes
    // present as they grow; answers the staged build, or none when the
    // download failed.
    std::function<void(const UpdateNotice& notice, std::function<void(std::int64_t)> progress,
                       std::function<void(std::optional<std::int64_t>)> done)>
        download;
    // Writes the hand-off with relaunch; none when written.
    std::function<std::optional<UpdateErrorCode>()> writeRelaunchHandoff;
    // "applyUpdate" on the desktop channel; true on success.
    std::function<void(std::function<void(bool)> done)> applyUpdate;
    // The start-up clean-up; answers a staged newer build.
    std::function<std::optional<std::int64_t>(std::int64_t runningBuild)> startupCleanup;
    // Sends the pending failure details as a failure report; `done` runs
    // when the report is over, answered or not.
    std::function<void(std::function<void()> done)> sendReport;
  };

  // `storeChannel` and `storeIds` stand in for this build's channel and
  // store identity where a test needs a store build; none gives the build's
  // own channel.
  UpdateController(std::filesystem::path support, Seams seams, std::optional<UpdateChannel> storeChannel = {},
                   StoreIds storeIds = StoreIds::built());
  ~UpdateController() override;

  // The process's one controller: the update service, the package download,
  // "applyUpdate" on the desktop channel and the support folder's files.
  static UpdateController& instance();
  // Asks the main program for its version and starts `instance` with it.
  static void startInstance(std::function<void()> done = {});

  // Starts once from the main program's version reply (none: the call
  // failed). `done` runs after the launch check and what it started.
  void initialize(const std::optional<VersionReply>& reply, std::function<void()> done = {});
  void check(bool launch, bool manual, std::function<void()> done = {});
  void postpone();
  // Fetches and stages the notice's package again (after a failed
  // download); nothing while busy, staged or without a notice.
  void download(std::function<void()> done = {});
  void install(std::function<void()> done = {});
  // Queues a failure report behind the ones before it; `done` runs when
  // this one is over. Nothing is sent without a channel.
  void reportFailures(std::function<void()> done = {});
  // Tries the channel's store links in turn with the browser's launcher;
  // true when one opened. A website channel has none and answers false.
  void openStore(bool writeReview, std::function<void(bool opened)> done);
  static std::vector<QUrl> storeUrisFor(UpdateChannel channel, bool writeReview,
                                        const StoreIds& ids = StoreIds::built());
  bool takeAvailablePrompt();
  bool takeReadyPrompt();

  // The shell's: true while a transfer is being prepared or runs.
  std::function<bool()> isBusy = [] { return false; };

  bool hasChannel() const { return build_ >= 1; }
  std::optional<UpdateChannel> channel() const;
  const QString& version() const { return version_; }
  const QString& osVersion() const { return osVersion_; }
  const QString& model() const { return model_; }
  const QString& arch() const { return arch_; }
  std::int64_t receivedBytes() const { return receivedBytes_; }
  std::int64_t build() const { return build_; }
  const std::optional<UpdateNotice>& notice() const { return notice_; }
  UpdateAction action() const { return action_; }
  bool checking() const { return checking_; }
  bool hasChecked() const { return hasChecked_; }
  bool checkFailed() const { return checkFailed_; }
  bool downloading() const { return downloading_; }
  bool installing() const { return installing_; }
  std::int64_t stagedBuild() const { return stagedBuild_; }
  bool staged() const { return stagedBuild_ > 0 && notice_ && notice_->build() == stagedBuild_; }
  const std::optional<UpdateErrorCode>& error() const { return error_; }
  const std::optional<Dismissal>& dismissal() const { return dismissal_; }

 signals:
  void changed();

 private:
  void armPeriodicCheck();
  void runNextReport();

  std::filesystem::path support_;
  Seams seams_;
  bool initialized_ = false;
  QString version_;
  QString osVersion_;
  QString model_;
  QString arch_;
  std::int64_t receivedBytes_ = 0;
  std::int64_t build_ = 0;
  std::optional<UpdateNotice> notice_;
  UpdateAction action_ = UpdateAction::none;
  bool checking_ = false;
  bool hasChecked_ = false;
  bool checkFailed_ = false;
  bool downloading_ = false;
  bool installing_ = false;
  std::int64_t stagedBuild_ = 0;
  std::optional<UpdateErrorCode> error_;
  std::optional<Dismissal> dismissal_;
  bool availablePromptPending_ = false;
  bool readyPromptPending_ = false;
  std::optional<UpdateChannel> storeChannel_;
  StoreIds storeIds_;
  std::deque<std::function<void()>> reports_;  // waiting behind the running one
  bool reporting_ = false;
  std::unique_ptr<UiTimer> periodic_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The activity stores of this process in the support folder. The notice
// and the failure report send from them and the shell records finished
// transfers into them: one copy in memory, so none of them writes over
// entries another has made.
ActionCounter& processActionCounter();
ActionDetailStore& processActionDetails();

// Posts the notice request (the client fields, "Locale", "TimeZone",
// "AppLocale", "Trigger", then "Acts" and "ActDetails" when there are any)
// and acknowledges the counters and details it carried once the service has
// answered (200 or 404); without an answer they are sent again next time.
// The stores must outlive the request.
void sendUpdateNotice(const UpdateServiceClient& client, ActionCounter& actions, ActionDetailStore& details,
                      const ClientInfo& info, const QString& did, const std::filesystem::path& support,
                      const QString& trigger, FetchDone done);

// Posts the pending failure details (client fields, "Act": "fail", "Items")
// to the report path; only a reply with a body acknowledges them, so after
// a 404, an empty 200 or no answer they go out again with the next report.
// `done` gets whether a request was made and answered with a body. The
// store must outlive the request.
void sendFailureReport(const UpdateServiceClient& client, ActionDetailStore& details, const ClientInfo& info,
                       const QString& did, std::function<void(bool acknowledged)> done);

}  // namespace tarnuvo::ui
