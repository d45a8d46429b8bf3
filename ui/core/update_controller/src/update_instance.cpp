// The controller of this process and the seams that connect it to the update
// service, the network, the main program and the support folder.
#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <unistd.h>

#include "tarnuvo/ui/core/app_locale.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/update_controller/package_download.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/update_controller/update_files.hpp"
#include "tarnuvo/ui/updates/activity_stores.hpp"
#include "tarnuvo/ui/updates/client_fields.hpp"
#include "tarnuvo/ui/updates/install_id.hpp"
#include "tarnuvo/ui/updates/update_service.hpp"

namespace tarnuvo::ui {
namespace fs = std::filesystem;
namespace {

// The process id is the one the updater is told to wait for, and the executable's folder is where
// writeHandoff() looks for the updater.
HandoffInput handoffInput(const fs::path& support, std::int64_t stagedBuild, bool relaunch) {
  return {support, QCoreApplication::applicationFilePath().toStdString(), static_cast<std::int64_t>(::getpid()),
          stagedBuild, relaunch};
}

// The service client and the activity stores of the process: the notice
// and the failure report share them, so what one acknowledges the other
// does not send again.
struct ProcessService {
  explicit ProcessService(const fs::path& support) : actions(support), details(support) {}
  UpdateServiceClient client;
  ActionCounter actions;
  ActionDetailStore details;
};

ProcessService& processService(const fs::path& support) {
  // Never deleted, because replies still under way hold references to these stores. Only the first
  // call's folder counts; later calls get the same object whatever they pass.
  static auto* service = new ProcessService(support);
  return *service;
}

ClientInfo clientInfo(const UpdateServiceClient& client) {
  // Read at the time of sending, because the version fields are empty until initialize() has
  // filled them in.
  const UpdateController& controller = UpdateController::instance();
  return {client.config().channelCode, controller.version(), controller.build(),
          controller.osVersion(), controller.model(), controller.arch()};
}

void sendNotice(const fs::path& support, const QString& trigger, FetchDone done) {
  ProcessService& service = processService(support);
  sendUpdateNotice(service.client, service.actions, service.details, clientInfo(service.client),
                   InstallId::instance().ensure(), support, trigger, std::move(done));
}

UpdateController::Seams processSeams(const fs::path& support) {
  UpdateController::Seams seams;
  // The seams hold their own copy of the path, as they live on in the controller. They reach the
  // controller through instance() only when called; doing so while the seams are being built would
  // re-enter the initialization of its static.
  seams.sendNotice = [support](const QString& trigger, FetchDone done) {
    sendNotice(support, trigger, std::move(done));
  };
  seams.download = [support](const UpdateNotice& notice, std::function<void(std::int64_t)> progress,
                             std::function<void(std::optional<std::int64_t>)> done) {
    downloadPackage(notice, support, DownloadLimits{},
                    {std::move(progress), [support, done = std::move(done)](std::optional<std::int64_t> staged) {
                       // A handoff without relaunch is written as soon as the package is staged.
                       // If the user then chooses to install, writeRelaunchHandoff replaces it
                       // with one that starts the program again.
                       if (staged) {
                         // An unwritable application folder shows at install time.
                         (void)writeHandoff(handoffInput(support, *staged, false));
                       }
                       done(staged);
                     }});
  };
  // Turns the two ways of not getting a handoff into the error codes install() shows; an empty
  // result lets the install go on.
  seams.writeRelaunchHandoff = [support]() -> std::optional<UpdateErrorCode> {
    const auto written = writeHandoff(handoffInput(support, UpdateController::instance().stagedBuild(), true));
    if (!written) return UpdateErrorCode::failed;
    if (*written == HandoffOutcome::manualInstall) return UpdateErrorCode::manualInstall;
    return std::nullopt;
  };
  seams.applyUpdate = [](std::function<void(bool)> done) {
    NativeDesktopIntegration::instance().channel().invoke(
        "applyUpdate", Value(), [done = std::move(done)](MethodResult result) {
          // Only a success reply counts. A failed call or any other kind of reply reaches
          // install() as false.
          done(result && std::holds_alternative<ReplySuccess>(*result));
        });
  };
  seams.sendReport = [support](std::function<void()> done) {
    ProcessService& service = processService(support);
    // Whether the report was acknowledged is dropped here, since the controller's queue only needs
    // to know that it has ended.
    sendFailureReport(service.client, service.details, clientInfo(service.client), InstallId::instance().ensure(),
                      [done = std::move(done)](bool) { done(); });
  };
  seams.startupCleanup = [support](std::int64_t runningBuild) {
    // The 0 is only a filler: startupCleanup() puts in the build number it finds on disk before it
    // writes a handoff.
    return startupCleanup(handoffInput(support, 0, false), runningBuild);
  };
  return seams;
}

}  // namespace

void sendUpdateNotice(const UpdateServiceClient& client, ActionCounter& actions, ActionDetailStore& details,
                      const ClientInfo& info, const QString& did, const fs::path& support, const QString& trigger,
                      FetchDone done) {
  json::Value request = clientFields(info, did);
  // These copies are both sent and later acknowledged, so what is recorded while the request is
  // under way is not part of the acknowledgement.
  const json::Value acts = actions.pending();
  const json::Value actDetails = details.pending();
  const auto chosen = storedOverride(support);
  // The offset in force right now, in seconds, so daylight saving time is included.
  const int offset = QDateTime::currentDateTime().offsetFromUtc();
  auto text = [](const QString& value) { return json::Value::makeString(value.toStdString()); };
  // Qt names locales like "en_US"; the request carries "en-US".
  request.object.push_back({"Locale", text(QLocale::system().name().replace(u'_', u'-'))});
  request.object.push_back({"TimeZone", text(utcOffsetLabel(offset))});
  request.object.push_back(
      {"AppLocale", json::Value::makeString(chosen ? languageTag(*chosen) : std::string("system"))});
  request.object.push_back({"Trigger", text(trigger)});
  // Empty collections are left out of the request altogether.
  if (!acts.object.empty()) request.object.push_back({"Acts", acts});
  if (!actDetails.object.empty()) request.object.push_back({"ActDetails", actDetails});
  client.post(kNoticePath, request,
              [&actions, &details, acts, actDetails, done = std::move(done)](FetchReply reply) {
                if (reply || reply.error().kind == CoreErrorKind::not_found) {
                  // Sent and answered (a notice, or none for this build):
                  // what went out is not sent again.
                  actions.acknowledge(acts);
                  details.acknowledge(actDetails);
                }
                done(std::move(reply));
              });
}

void sendFailureReport(const UpdateServiceClient& client, ActionDetailStore& details, const ClientInfo& info,
                       const QString& did, std::function<void(bool acknowledged)> done) {
  json::Value items = details.pending(true);
  // With nothing to report, no request is made and done runs before this function returns. The
  // report queue allows for that by removing its entry before it sends.
  if (items.object.empty()) {
    done(false);
    return;
  }
  json::Value request = clientFields(info, did);
  request.object.push_back({"Act", json::Value::makeString("fail")});
  request.object.push_back({"Items", items});
  client.post(kReportPath, request, [&details, items, done = std::move(done)](FetchReply reply) {
    // Only a body proves the service took the report; unlike the notice, an
    // empty answer or "not found" keeps the details for the next report.
    const bool taken = reply.has_value() && !reply.value().isEmpty();
    if (taken) {
      details.acknowledge(items);
    }
    done(taken);
  });
}

// Gives out the same store the notices read from, so what is counted through it goes out with a
// later notice.
ActionCounter& processActionCounter() { return processService(support_directory()).actions; }

ActionDetailStore& processActionDetails() { return processService(support_directory()).details; }

UpdateController& UpdateController::instance() {
  // Kept for the life of the process, so callbacks that arrive during exit still find it.
  static auto* controller = new UpdateController(support_directory(), processSeams(support_directory()));
  return *controller;
}

void UpdateController::startInstance(std::function<void()> done) {
  // The first check needs the build number from this reply, so initialization waits for it. An
  // empty reply still initializes the controller, with the version fields left as they were.
  AppVersion::instance().reply([done = std::move(done)](const std::optional<VersionReply>& reply) mutable {
    instance().initialize(reply, std::move(done));
  });
}

}  // namespace tarnuvo::ui
