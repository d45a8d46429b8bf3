/*
 * Builds and runs the shell's page object, which ties the controller, the clipboard coordinator,
 * the hotkey store and the prompt queue to the pages and answers their calls. The life cycle is
 * construct, start, dispose: the constructor does the wiring, start subscribes to the event
 * streams and initializes the engine, and dispose takes this down, at the latest from the
 * destructor. A change of the controller passes through onControllerChanged, which pushes the
 * configuration and then tells the pages. Callbacks that may arrive late test a weak reference to
 * alive_, the disposed_ flag or both before they touch the page.
 */
#include "tarnuvo/ui/shell/shell_page.hpp"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <fcntl.h>

#include <algorithm>

#include "tarnuvo/common/file_system.hpp"

#include "tarnuvo/ui/update_controller/update_controller.hpp"

namespace tarnuvo::ui {

// Without the narrow rule the side navigation is used at any width. With it, 599 gives false and
// 600 gives true.
bool usesSideNavigation(double width, bool narrowRule) { return !narrowRule || width >= 600; }

// The wide rail starts at exactly 1000: 999 gives 112 and 1000 gives 240.
int railWidth(double width) { return width >= 1000 ? 240 : 112; }

// True while at least one transfer waits, prepares, runs or retries. The update controller asks
// this through isBusy. A missing snapshot counts as idle, and so does a status not listed here.
bool hasActiveTransfer(const SnapshotPtr& snapshot) {
  if (!snapshot) return false;
  return std::any_of(snapshot->transfers.begin(), snapshot->transfers.end(), [](const TransferTask& task) {
    switch (task.status) {
      case TransferTaskStatus::awaitingAcceptance:
      case TransferTaskStatus::preparing:
      case TransferTaskStatus::transferring:
      case TransferTaskStatus::retrying:
        return true;
      default:
        return false;
    }
  });
}

namespace {

// These names are the ones selectTab accepts, so both must change together.
const char* tabName(DashboardTab tab) {
  switch (tab) {
    case DashboardTab::receive:
      return "receive";
    case DashboardTab::send:
      return "send";
    case DashboardTab::settings:
      return "settings";
  }
  // Reached only by a value outside the enumeration.
  return "send";
}

// Counts the transfers of one direction whatever their status, finished and failed ones included.
int countDirection(const SnapshotPtr& snapshot, TransferDirection direction) {
  if (!snapshot) return 0;
  return static_cast<int>(std::count_if(snapshot->transfers.begin(), snapshot->transfers.end(),
                                        [direction](const TransferTask& task) { return task.direction == direction; }));
}

}  // namespace

ShellPage::ShellPage(ShellCollaborators with, QObject* parent)
    : QObject(parent), with_(std::move(with)), narrowRule_(with_.narrowRule) {
  // Reads with_, because the initializer list has moved from the parameter. The engine, the files
  // and the clipboard are dereferenced without a test and must be set, as must the desktop gateway
  // that start uses. The receive preferences, devices, updates, notifications, shares and
  // screenshot collaborators may be null.
  controller_ = std::make_unique<AppShellController>(*with_.engine, *with_.files, with_.services);
  AppShellController* controller = controller_.get();
  ReceivePreferences* receive = with_.receive;
  coordinator_ = std::make_unique<ClipboardWriteCoordinator>(
      *with_.clipboard,
      [controller](const TransferTask& task, std::function<void(std::optional<std::string>)> done) {
        controller->textTransferPath(task, [done = std::move(done)](Result<std::string, EngineCallError> path) {
          // An empty path is treated like an error, so the coordinator gets either a usable path
          // or nothing.
          if (path && !path->empty()) {
            done(*path);
          } else {
            done(std::nullopt);
          }
        });
      },
      [receive](std::string text) {
        if (receive != nullptr) receive->reportDiagnostic(std::move(text));
      },
      [this](const TransferTask&, const std::string& answer) { onAutoClipboardWriteComplete(answer); });
  auto supportDirectory = with_.supportDirectory;
  hotkeyStore_ = std::make_unique<ScreenshotHotkeyStore>(
      [supportDirectory]() -> std::optional<std::filesystem::path> {
        return supportDirectory ? supportDirectory() : std::nullopt;
      },
      [] { return HotkeyBinding::defaultForCurrentPlatform(); });

  seams_.snapshot.latest = [controller] { return controller->snapshot(); };
  seams_.deviceConnection.fallbackConnectionDetails =
      [controller](std::function<void(std::optional<FallbackConnectionDetails>)> done) {
        controller->fallbackConnectionDetails(std::move(done));
      };
  seams_.deviceConnection.addFallbackConnection = [controller](std::string input,
                                                               std::function<void(bool)> done) {
    controller->addFallbackConnection(std::move(input), std::move(done));
  };
  seams_.deviceConnection.messageCode = [controller] { return controller->messageCode(); };
  seams_.deviceConnection.clearMessage = [controller] { controller->clearMessage(); };
  seams_.deviceName.updateLocalDeviceName = [controller](std::string name, std::function<void(bool)> done) {
    controller->updateLocalDeviceName(std::move(name), std::move(done));
  };
  seams_.deviceName.messageCode = [controller] { return controller->messageCode(); };

  connect(controller, &AppShellController::changed, this, &ShellPage::onControllerChanged);
  PageSeams::Parts pageParts{controller, with_.desktop, with_.receive, with_.devices, &seams_, "linux"};
  // The pages get functions and not values, so they read the selection and the clipboard state as
  // they are at the time of the call.
  pageParts.send.selection = [this] { return selection_; };
  pageParts.send.clipboardReading = [this] { return clipboardLoading_; };
  pageParts.send.chooseFiles = [this] { chooseFiles(); };
  pageParts.send.chooseFolder = [this] { chooseDirectory(); };
  pageParts.send.chooseText = [this] { chooseText(); };
  pageParts.send.chooseClipboard = [this] { chooseClipboard(); };
  pageParts.send.clearSelection = [this] { replaceSendSelection({}); };
  pageParts.send.removeItems = [this](std::vector<std::size_t> positions) { removeSendSelectionItems(positions); };
  pageParts.send.sendTo = [this](std::string deviceId) { sendTo(QString::fromStdString(deviceId)); };
  pageSeams_.attach(std::move(pageParts));
  // The settings hold a pointer to pageSeams_, which is why that one is attached first.
  settingsSeams_.attach(SettingsSeams::Parts{&pageSeams_, with_.locale, with_.updates, {}, {}, {}});
  // The selection and the clipboard reading live here: the pages follow
  // every change of the shell's state.
  connect(this, &ShellPage::changed, &pageSeams_, &PageSeams::changed);
  // The pages' notices (a record's file missing, no app to open it) are the
  // outcome of the user's own action: they replace the one on screen.
  connect(&pageSeams_, &PageSeams::notice, this,
          [this](const QString& key) { notices_.show(ShellNotice{key.toStdString(), {}}); });

  AfterNextFrame afterNextFrame = with_.afterNextFrame;
  if (!afterNextFrame) {
    // The default waits for the next turn of the event loop. With the page as its context, the
    // timer does not fire once the page is destroyed.
    afterNextFrame = [this](std::function<void()> run) { QTimer::singleShot(0, this, std::move(run)); };
  }
  prompts_ = std::make_unique<PromptQueue>(*controller, std::move(afterNextFrame));
}

ShellPage::~ShellPage() {
  *alive_ = false;
  // Covers an owner that did not call dispose. After an earlier call this one returns at once.
  dispose();
}

// Takes effect once. A second call, or one after dispose, returns without calling startupDone.
void ShellPage::start(std::function<void()> startupDone) {
  if (started_ || disposed_) return;
  started_ = true;
  if (with_.updates != nullptr) {
    UpdateController* updates = with_.updates;
    updateListener_ = connect(updates, &UpdateController::changed, this, [this] {
      handleUpdateChange();
      // The store gate follows the controller's decision.
      emit changed();
    });
    AppShellController* controller = controller_.get();
    // Set before the updates start, so that the update controller can already ask about running
    // transfers when it begins.
    updates->isBusy = [controller] { return hasActiveTransfer(controller->snapshot()); };
  }
  if (with_.startUpdates) {
    with_.startUpdates();
  } else if (with_.updates != nullptr) {
    UpdateController::startInstance();
  }
  // These listeners are in place before initialize runs, so events raised during the engine's
  // start-up reach the page.
  incomingNotifications_.emplace(controller_->incomingNotifications().listen(
      [this](const IncomingNotificationEvent& event) { announce(event); }));
  clipboardCompletions_.emplace(controller_->clipboardCompletions().listen(
      [coordinator = coordinator_.get()](const TransferTask& task) { coordinator->enqueueReceived(task); }));
  completedTransfers_.emplace(
      controller_->completedTransfers().listen([this](const TransferTask&) { onTransferCompletedForReview(); }));
  failedTransfers_.emplace(
      controller_->failedTransfers().listen([this](const TransferTask&) { onTransferFailedForReview(); }));
  skippedCompletions_.emplace(
      controller_->skippedCompletions().listen([this](const TransferTask& task) { showSkippedNotice(task); }));
  // The cast gives null when the process runs without a GUI application, and then the active state
  // is not followed.
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      setApplicationActive(state == Qt::ApplicationActive);
    });
  }
  if (with_.screenshot != nullptr) {
    screenshotEvents_.emplace(
        with_.screenshot->events().listen([this](const ScreenshotEvent& event) { handleScreenshotEvent(event); }));
  }
  // After the engine's start-up: what other programs handed over while the
  // UI was not ready, then the global shortcut.
  std::weak_ptr<bool> alive = alive_;
  controller_->initialize([this, alive, startupDone = std::move(startupDone)] {
    // The caller is told even if the page has been closed meanwhile. Only the steps after the test
    // need the page.
    if (startupDone) startupDone();
    if (alive.expired() || disposed_) return;
    consumeSystemShare();
    consumeDesktopOpenPaths();
    restoreScreenshotHotkey();
  });
  desktopEvents_.emplace(with_.desktop->events().listen([this](const DesktopEvent& event) { handleDesktopEvent(event); }));
  if (with_.shares != nullptr) {
    shareEvents_.emplace(with_.shares->events().listen([this](const Signal&) { consumeSystemShare(); }));
  }
  emit changed();
}

// Takes the page down once. The flag comes first, so that callbacks and signals set off by the
// steps below find the page closed. The selection is released before the controller is disposed,
// because releasing goes through it.
void ShellPage::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (window_) window_->removeEventFilter(this);
  if (updateListener_) disconnect(updateListener_);
  // The update controller is not owned here and may live on. The function that start installed
  // holds a pointer to this page's controller, so one that holds nothing takes its place.
  if (with_.updates != nullptr && started_) with_.updates->isBusy = [] { return false; };
  completedTransfers_.reset();
  failedTransfers_.reset();
  skippedCompletions_.reset();
  reviewTimer_.reset();
  reviewArmed_ = false;
  clipboardCompletions_.reset();
  coordinator_->dispose();
  incomingNotifications_.reset();
  prompts_->dispose();
  pendingText_ = nullptr;
  notices_.clear();
  // What the selection held goes back; a staged file that was not sent is
  // deleted.
  if (!selection_.empty()) controller_->releaseSelection(selection_);
  selection_.clear();
  if (pendingDraftPath_) (void)file_system().unlinkat(AT_FDCWD, pendingDraftPath_->c_str(), 0);
  pendingDraftPath_.reset();
  controller_->dispose();
  desktopEvents_.reset();
  screenshotEvents_.reset();
  shareEvents_.reset();
  if (with_.shares != nullptr) with_.shares->dispose();
}

QString ShellPage::selectedTabName() const { return QString::fromLatin1(tabName(selectedTab_)); }

QString ShellPage::localDeviceName() const {
  const SnapshotPtr& snapshot = controller_->snapshot();
  return snapshot ? QString::fromStdString(snapshot->localDeviceName) : QString();
}

int ShellPage::receiveTransferCount() const {
  return countDirection(controller_->snapshot(), TransferDirection::receive);
}

int ShellPage::sendTransferCount() const { return countDirection(controller_->snapshot(), TransferDirection::send); }

int ShellPage::deviceCount() const {
  const SnapshotPtr& snapshot = controller_->snapshot();
  return snapshot ? static_cast<int>(snapshot->devices.size()) : 0;
}

// An unknown name is ignored and the present tab is kept. Choosing the tab already open emits
// nothing.
void ShellPage::selectTab(const QString& name) {
  DashboardTab next = selectedTab_;
  if (name == QLatin1String("receive")) {
    next = DashboardTab::receive;
  } else if (name == QLatin1String("send")) {
    next = DashboardTab::send;
  } else if (name == QLatin1String("settings")) {
    next = DashboardTab::settings;
  } else {
    return;
  }
  if (next == selectedTab_) return;
  selectedTab_ = next;
  emit changed();
}

void ShellPage::retry() {
  if (disposed_ || controller_->initializing()) return;
  // Initializes again without the callback from start, so this path does not collect shares and
  // open paths or restore the shortcut.
  controller_->initialize();
}

void ShellPage::dismissMessage() { controller_->clearMessage(); }

void ShellPage::refreshDashboard() {
  // Before the first snapshot there is nothing to refresh, and retry is the way to start again.
  if (disposed_ || !controller_->hasSnapshot()) return;
  controller_->refresh();
}

QStringList ShellPage::openDetailsIds() const {
  QStringList ids;
  ids.reserve(static_cast<qsizetype>(details_.size()));
  for (const std::string& id : details_) ids << QString::fromStdString(id);
  return ids;
}

bool ShellPage::detailsOpen(const std::string& transferId) const {
  return std::find(details_.begin(), details_.end(), transferId) != details_.end();
}

bool ShellPage::openTransferDetails(const QString& transferId) {
  if (disposed_ || transferId.isEmpty()) return false;
  const std::string id = transferId.toStdString();
  // At most one page per transfer, wherever it stands.
  if (detailsOpen(id)) return false;
  details_.push_back(id);
  // The id is already in the list when either signal goes out, so a receiver that reads
  // openDetailsIds finds it.
  emit changed();
  emit detailsOpened(transferId);
  return true;
}

// Closing an id that is not open emits nothing, so a repeated close has no effect.
void ShellPage::transferDetailsClosed(const QString& transferId) {
  const auto found = std::find(details_.begin(), details_.end(), transferId.toStdString());
  if (found == details_.end()) return;
  details_.erase(found);
  emit changed();
  emit detailsClosed(transferId);
}

void ShellPage::onControllerChanged() {
  if (disposed_) return;
  // The configuration goes out before the signals, so receivers run after the listener port and
  // the folder have been passed on.
  if (const SnapshotPtr& snapshot = controller_->snapshot()) pushConfiguration(*snapshot);
  emit seams_.snapshotChanged();
  emit changed();
}

// Runs on every change of the controller, so the folder and port last sent are remembered and an
// equal pair is not sent to the desktop again. With an empty folder, or a port of 0 or less,
// nothing is sent and the remembered pair stays.
void ShellPage::pushConfiguration(const DashboardSnapshot& snapshot) {
  if (with_.receive != nullptr && snapshot.listenerPort > 0) with_.receive->setListenerPort(snapshot.listenerPort);
  if (snapshot.receiveDirectory.empty() || snapshot.listenerPort <= 0) return;
  if (configuredFolder_ == snapshot.receiveDirectory && configuredPort_ == snapshot.listenerPort) return;
  configuredFolder_ = snapshot.receiveDirectory;
  configuredPort_ = snapshot.listenerPort;
  // Failures are the gateway's to absorb; the pair stays pushed.
  with_.desktop->configure(snapshot.receiveDirectory, snapshot.listenerPort, [](Result<void, ChannelError>) {});
}

void ShellPage::announce(const IncomingNotificationEvent& event) {
  if (disposed_ || with_.notifications == nullptr) return;
  if (event.kind == IncomingNotificationKind::cancel) {
    // Uses the same event id as showIncoming, which ties the cancellation to the notification
    // shown for it.
    with_.notifications->cancelIncoming(event.id, [](Result<void, ChannelError>) {});
    return;
  }
  std::string name = event.peerName;
  // The name the devices model resolves for this peer takes the place of the one in the event,
  // which is passed along with the id.
  if (with_.devices != nullptr) {
    name = with_.devices->resolveName(QString::fromStdString(event.peerId), QString::fromStdString(event.peerName))
               .toStdString();
  }
  // The texts are fetched for each event, so a change of language applies from the next
  // notification. Without a catalogue they are English.
  const l10n::AppLocalizations texts =
      with_.catalogue ? with_.catalogue() : l10n::catalogueFor(l10n::CatalogueLocale::en);
  if (auto text = incomingNotificationText(event, name, texts)) {
    with_.notifications->showIncoming(event.id, text->title, text->body, [](Result<void, ChannelError>) {});
  }
}

// Returns a copy, so the caller can go on using the offer after the snapshot has been replaced.
std::optional<IncomingOffer> ShellPage::findOffer(const std::string& id) const {
  const SnapshotPtr& snapshot = controller_->snapshot();
  if (!snapshot) return std::nullopt;
  for (const IncomingOffer& offer : snapshot->incomingOffers) {
    if (offer.id == id) return offer;
  }
  return std::nullopt;
}

// Closes the prompt only if it shows this very request. A decision made elsewhere in the interface
// leaves the prompt for another request open.
void ShellPage::closePromptFor(IncomingPromptKind kind, const std::string& id) {
  const auto& active = prompts_->active();
  if (active && active->kind == kind && active->id == id) prompts_->closeActive();
}

// True means the decision was handed to the controller, not that the transfer began. The offer is
// looked up in the present snapshot, so one that has gone in the meantime is refused and neither
// the prompt nor the tab changes.
bool ShellPage::acceptFromPrompt(const QString& offerId) {
  if (disposed_ || controller_->busy()) return false;
  std::optional<IncomingOffer> offer = findOffer(offerId.toStdString());
  if (!offer) return false;
  closePromptFor(IncomingPromptKind::offer, offer->id);
  selectTab(QStringLiteral("receive"));
  // This platform needs no permission for notifications, so the step
  // before accepting always goes on.
  const ConflictPolicy policy = with_.receive != nullptr ? with_.receive->conflictPolicy() : ConflictPolicy{};
  std::weak_ptr<bool> alive = alive_;
  // A text or clipboard offer gets no details page. For files the page opens under the offer's id,
  // and only once the controller has reported success.
  const bool opensDetails = !offer->isText && !offer->isClipboard;
  const QString id = QString::fromStdString(offer->id);
  controller_->decideIncoming(*offer, IncomingAction::accept, policy, [this, alive, opensDetails, id](bool ok) {
    if (alive.expired() || disposed_) return;
    if (ok && opensDetails) openTransferDetails(id);
  });
  return true;
}

bool ShellPage::copyReceivedItem(const QString& taskId) {
  const SnapshotPtr& snapshot = controller_->snapshot();
  if (disposed_ || snapshot == nullptr) return false;
  const std::string id = taskId.toStdString();
  for (const TransferTask& task : snapshot->transfers) {
    if (task.id != id) continue;
    // Passes a copy, so the task stays valid even if the call leads to a new snapshot.
    copyClipboardTask(TransferTask(task));
    return true;
  }
  return false;
}

// Handles the refusals only, as accepting has its own path in acceptFromPrompt. The action and the
// offer are both checked before the prompt closes, so a bad name leaves it on screen.
bool ShellPage::decideOffer(const QString& offerId, const QString& action) {
  if (disposed_ || controller_->busy()) return false;
  const std::optional<IncomingAction> chosen = offerRefusalNamed(action.toStdString());
  if (!chosen) return false;
  std::optional<IncomingOffer> offer = findOffer(offerId.toStdString());
  if (!offer) return false;
  closePromptFor(IncomingPromptKind::offer, offer->id);
  const ConflictPolicy policy = with_.receive != nullptr ? with_.receive->conflictPolicy() : ConflictPolicy{};
  controller_->decideIncoming(*offer, *chosen, policy);
  return true;
}

bool ShellPage::decideConflict(const QString& conflictId, const QString& decision) {
  if (disposed_ || controller_->busy()) return false;
  const std::optional<ConflictDecision> chosen = conflictDecisionNamed(decision.toStdString());
  if (!chosen) return false;
  const SnapshotPtr& snapshot = controller_->snapshot();
  if (!snapshot) return false;
  const std::string id = conflictId.toStdString();
  for (const ConflictRequest& conflict : snapshot->conflictRequests) {
    if (conflict.id != id) continue;
    // A decision this conflict does not allow is refused while the prompt is still open, so the
    // user can choose another.
    if (!conflictDecisionAllowed(conflict, *chosen)) return false;
    // Copied before the prompt closes: closing emits changed, and the reference points into a
    // snapshot that may be replaced.
    const ConflictRequest copy = conflict;
    closePromptFor(IncomingPromptKind::conflict, id);
    controller_->decideConflict(copy, *chosen);
    return true;
  }
  return false;
}

}  // namespace tarnuvo::ui
