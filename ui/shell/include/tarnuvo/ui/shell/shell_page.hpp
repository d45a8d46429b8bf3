#pragma once
// The home screen's state: the shell controller, the clipboard write
// coordinator, the selected tab, the open details page and the last receive
// folder and port pushed to the main program. The QML page only draws what
// this holds and calls its operations.
//
// Start-up (`start`) follows a fixed order: the update controller is
// listened to, given the active-transfer test and started; the controller
// and the clipboard coordinator are made; the controller's received
// clipboard items go to the coordinator; then the engine starts. Everything
// runs on the UI thread.
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/app/app_shell_controller.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/dialog_seams.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/gateways/file_selection.hpp"
#include "tarnuvo/ui/gateways/platform_gateways.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"
#include "tarnuvo/ui/shell/incoming_prompts.hpp"

namespace tarnuvo::ui {

class UpdateController;

enum class DashboardTab { receive, send, settings };

// Whether the side rail is used, and how wide it is, for a window width.
// `narrowRule` is the rule of platforms without a desktop: the rail only
// from 600 wide. Desktop platforms (this one) show the rail at any width.
bool usesSideNavigation(double width, bool narrowRule);
int railWidth(double width);

// True when the snapshot holds a transfer that waits for acceptance, is
// being prepared, runs or is retried.
bool hasActiveTransfer(const SnapshotPtr& snapshot);

struct ShellCollaborators {
  EngineApi* engine = nullptr;
  FileSelectionGateway* files = nullptr;
  DesktopIntegration* desktop = nullptr;
  ClipboardGateway* clipboard = nullptr;
  ReceivePreferences* receive = nullptr;
  // Listened to and given the active-transfer test; none in tests that do
  // not care.
  UpdateController* updates = nullptr;
  // Starts the update controller (default: `UpdateController::startInstance`).
  std::function<void()> startUpdates;
  AppShellController::Services services = AppShellController::processServices();
  // Where incoming offers are announced (none: not announced), the
  // remarks that name their senders, and the catalogue in force.
  IncomingNotificationGateway* notifications = nullptr;
  DevicePreferences* devices = nullptr;
  std::function<l10n::AppLocalizations()> catalogue;
  // Runs a callback after the next frame (default: on the next turn of the
  // event loop).
  AfterNextFrame afterNextFrame;
  // The narrow-window rule of platforms without a desktop (tests).
  bool narrowRule = false;
};

class ShellPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString selectedTab READ selectedTabName NOTIFY changed)
  Q_PROPERTY(bool initializing READ initializing NOTIFY changed)
  Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString messageCode READ messageCode NOTIFY changed)
  Q_PROPERTY(QString messageDetail READ messageDetail NOTIFY changed)
  Q_PROPERTY(QString engineVersion READ engineVersion NOTIFY changed)
  Q_PROPERTY(QString localDeviceName READ localDeviceName NOTIFY changed)
  Q_PROPERTY(int receiveTransferCount READ receiveTransferCount NOTIFY changed)
  Q_PROPERTY(int sendTransferCount READ sendTransferCount NOTIFY changed)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY changed)
  Q_PROPERTY(QString openDetailsId READ openDetailsId NOTIFY changed)
  Q_PROPERTY(bool narrowRule READ narrowRule CONSTANT)
  Q_PROPERTY(QObject* dialogSeams READ dialogSeams CONSTANT)
  Q_PROPERTY(QObject* pageSeams READ pageSeams CONSTANT)
  Q_PROPERTY(QObject* prompts READ prompts CONSTANT)

 public:
  explicit ShellPage(ShellCollaborators with, QObject* parent = nullptr);
  ~ShellPage() override;

  // The start-up steps above, once; `startupDone` runs when the engine's
  // first start-up attempt is over (either way).
  void start(std::function<void()> startupDone = {});
  // Stops following the engine, the update controller and the streams.
  void dispose();

  AppShellController& controller() { return *controller_; }
  ClipboardWriteCoordinator& clipboardCoordinator() { return *coordinator_; }
  DashboardTab selectedTab() const { return selectedTab_; }
  const std::optional<std::string>& configuredReceiveDirectory() const { return configuredFolder_; }
  const std::optional<std::int64_t>& configuredListenerPort() const { return configuredPort_; }

  QString selectedTabName() const;
  bool initializing() const { return controller_->initializing(); }
  bool hasSnapshot() const { return controller_->hasSnapshot(); }
  bool busy() const { return controller_->busy(); }
  QString messageCode() const { return controller_->messageCodeText(); }
  QString messageDetail() const { return controller_->messageDetailText(); }
  QString engineVersion() const { return controller_->engineVersionText(); }
  QString localDeviceName() const;
  int receiveTransferCount() const;
  int sendTransferCount() const;
  int deviceCount() const;
  QString openDetailsId() const { return QString::fromStdString(openDetailsId_.value_or(std::string())); }
  bool narrowRule() const { return narrowRule_; }
  QObject* dialogSeams() { return &seams_; }
  QObject* pageSeams() { return &pageSeams_; }
  PromptQueue& promptQueue() { return *prompts_; }
  QObject* prompts() { return prompts_.get(); }

  // What a prompt shows, from the latest snapshot: "found" false when the
  // offer ("offer") or conflict ("conflict") is not in it; else "kind",
  // "id", and "peerName", "peerId", "itemCount", "isText" of an offer or
  // "fileName", "unreadable" of a conflict.
  Q_INVOKABLE QVariantMap promptContent(const QString& kind, const QString& id) const;
  // A prompt's decisions. Each closes the prompt, then sends the decision;
  // while another command runs none does anything (the prompt stays, so
  // the decision is not lost). Accepting switches to the receive tab and
  // opens the transfer's details page when it succeeded (not for a text
  // or clipboard item); the policy is the stored conflict policy.
  Q_INVOKABLE bool acceptFromPrompt(const QString& offerId);
  // "reject" or "block".
  Q_INVOKABLE bool decideOffer(const QString& offerId, const QString& action);
  // "overwrite", "rename" (keep both) or "skip".
  Q_INVOKABLE bool decideConflict(const QString& conflictId, const QString& decision);

  // Copies a finished clipboard record to the system clipboard (the
  // records' Copy button); false for an unknown id.
  Q_INVOKABLE bool copyReceivedItem(const QString& taskId);

  Q_INVOKABLE void selectTab(const QString& name);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void dismissMessage();
  // Opens the details page of a transfer unless that page is open already;
  // true when it opened one.
  Q_INVOKABLE bool openTransferDetails(const QString& transferId);
  // The details page of `transferId` closed.
  Q_INVOKABLE void transferDetailsClosed(const QString& transferId);
  Q_INVOKABLE bool sideNavigation(double width) const { return usesSideNavigation(width, narrowRule_); }
  Q_INVOKABLE int railWidthFor(double width) const { return railWidth(width); }

 signals:
  void changed();

 private:
  void onControllerChanged();
  void pushConfiguration(const DashboardSnapshot& snapshot);
  void announce(const IncomingNotificationEvent& event);
  std::optional<IncomingOffer> findOffer(const std::string& id) const;
  void closePromptFor(IncomingPromptKind kind, const std::string& id);

  ShellCollaborators with_;
  bool narrowRule_;
  std::unique_ptr<AppShellController> controller_;
  std::unique_ptr<ClipboardWriteCoordinator> coordinator_;
  std::optional<Broadcast<TransferTask>::Subscription> clipboardCompletions_;
  std::optional<Broadcast<IncomingNotificationEvent>::Subscription> incomingNotifications_;
  std::unique_ptr<PromptQueue> prompts_;
  ShellDialogSeams seams_;
  PageSeams pageSeams_;
  DashboardTab selectedTab_ = DashboardTab::send;
  std::optional<std::string> openDetailsId_;
  std::optional<std::string> configuredFolder_;
  std::optional<std::int64_t> configuredPort_;
  QMetaObject::Connection updateListener_;
  bool started_ = false;
  bool disposed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
