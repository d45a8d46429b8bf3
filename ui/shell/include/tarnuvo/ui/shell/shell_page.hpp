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
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/ui/app/app_shell_controller.hpp"
#include "tarnuvo/ui/core/device_preferences.hpp"
#include "tarnuvo/ui/features/dialog_seams.hpp"
#include "tarnuvo/ui/features/receive_models.hpp"
#include "tarnuvo/ui/features/settings_models.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/gateways/file_selection.hpp"
#include "tarnuvo/ui/gateways/hotkey_binding.hpp"
#include "tarnuvo/ui/gateways/platform_gateways.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"
#include "tarnuvo/ui/sending/send_error.hpp"
#include "tarnuvo/ui/shell/incoming_prompts.hpp"
#include "tarnuvo/ui/shell/shell_notices.hpp"

class QKeyEvent;
class QQuickWindow;

namespace tarnuvo::ui {

class UpdateController;
class StoreReviewController;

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

  // The support folder, where typed text and clipboard images are staged
  // and the shortcut is kept; none when there is none.
  std::function<std::optional<std::filesystem::path>()> supportDirectory;
  // Capture, the global shortcut and the permission page; none: no
  // screenshots.
  ScreenshotGateway* screenshot = nullptr;
  // Items shared from other programs (none: never any).
  ShareDraftGateway* shares = nullptr;
  // The clipboard's plain text (default: the system clipboard's) and the
  // items of dropped or handed-over paths (default: loadDesktopDropMetadata).
  ClipboardSelectionLoader::ReadPlainText readPlainText;
  ClipboardSelectionLoader::LoadFileMetadata loadPaths;
  // The modifiers held now, for the shortcut dialog's key presses.
  KeyboardModifierReader keyboardModifiers;
  // Told of completed and failed transfers; none: no review timing.
  StoreReviewController* review = nullptr;
  // The language choice the settings page changes; none: no menu choice
  // is kept.
  LocaleController* locale = nullptr;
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
  Q_PROPERTY(QStringList openDetailsIds READ openDetailsIds NOTIFY changed)
  Q_PROPERTY(bool narrowRule READ narrowRule CONSTANT)
  Q_PROPERTY(QObject* dialogSeams READ dialogSeams CONSTANT)
  Q_PROPERTY(QObject* pageSeams READ pageSeams CONSTANT)
  Q_PROPERTY(QObject* settingsSeams READ settingsSeams CONSTANT)
  Q_PROPERTY(QObject* prompts READ prompts CONSTANT)
  Q_PROPERTY(QObject* notices READ notices CONSTANT)
  Q_PROPERTY(QVariantList selection READ selectionItems NOTIFY changed)
  Q_PROPERTY(QVariantList devices READ deviceItems NOTIFY changed)
  Q_PROPERTY(bool clipboardLoading READ clipboardLoading NOTIFY changed)
  Q_PROPERTY(bool capturingScreenshot READ capturingScreenshot NOTIFY changed)
  Q_PROPERTY(QString screenshotHotkeyLabel READ screenshotHotkeyLabel NOTIFY changed)
  Q_PROPERTY(QString updateDialog READ updateDialogName NOTIFY changed)
  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY changed)
  Q_PROPERTY(QString updateMessage READ updateMessage NOTIFY changed)
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY changed)
  Q_PROPERTY(bool updateStoreAction READ updateStoreAction NOTIFY changed)
  Q_PROPERTY(bool storeGateClosed READ storeGateClosed NOTIFY changed)
  Q_PROPERTY(bool updateStoreOpenFailed READ updateStoreOpenFailed NOTIFY changed)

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
  // The details page on top, and every open one from the bottom up.
  QString openDetailsId() const {
    return details_.empty() ? QString() : QString::fromStdString(details_.back());
  }
  QStringList openDetailsIds() const;
  bool detailsOpen(const std::string& transferId) const;
  bool narrowRule() const { return narrowRule_; }
  QObject* dialogSeams() { return &seams_; }
  QObject* pageSeams() { return &pageSeams_; }
  QObject* settingsSeams() { return &settingsSeams_; }
  PromptQueue& promptQueue() { return *prompts_; }
  QObject* prompts() { return prompts_.get(); }

  // --- the send selection and its sources

  const std::vector<SelectedFileMetadata>& sendSelection() const { return selection_; }
  // The staged file the selection holds (typed text, clipboard text or
  // image, screenshot), deleted when it leaves the selection unsent.
  const std::optional<std::string>& pendingDraftPath() const { return pendingDraftPath_; }
  ShellNotices& shellNotices() { return notices_; }
  QObject* notices() { return &notices_; }
  bool clipboardLoading() const { return clipboardLoading_; }
  bool capturingScreenshot() const { return capturingScreenshot_; }
  bool capturePermissionDialogOpen() const { return capturePermissionDialogOpen_; }
  bool textEntryOpen() const { return static_cast<bool>(pendingText_); }

  // Adds the items (a staged item, or a held draft, makes it a
  // replacement); fails with selection_limit past 1000 groups, the items
  // then released and the selection unchanged.
  Result<void, SendError> appendSendSelection(std::vector<SelectedFileMetadata> items);
  // Makes `items` the selection; the old items are released and a held
  // draft's file is deleted.
  void replaceSendSelection(std::vector<SelectedFileMetadata> items);
  // Drops the items at these positions of the selection.
  void removeSendSelectionItems(const std::vector<std::size_t>& positions);
  Q_INVOKABLE void removeSelectionItem(int position) {
    if (position >= 0) removeSendSelectionItems({static_cast<std::size_t>(position)});
  }
  Q_INVOKABLE void clearSelection() { replaceSendSelection({}); }

  Q_INVOKABLE void chooseFiles();
  Q_INVOKABLE void chooseMedia();
  Q_INVOKABLE void chooseDirectory();
  // Asks for a text (`textEntryRequested`); `finishTextEntry` answers with
  // the text, or null when cancelled.
  Q_INVOKABLE void chooseText();
  Q_INVOKABLE void finishTextEntry(const QVariant& text);
  // The text entry's limits: 1 to 262,144 user-perceived characters and at
  // most 1 MiB of UTF-8.
  Q_INVOKABLE bool textEntryAcceptable(const QString& text) const;
  Q_INVOKABLE void chooseClipboard();
  Q_INVOKABLE void captureScreenshot();
  // The screen-capture permission dialog ended; true: open the settings.
  Q_INVOKABLE void capturePermissionDialogClosed(bool openSettings);
  void consumeSystemShare();
  void consumeDesktopOpenPaths();
  // Sends the selection to a device of the latest snapshot.
  Q_INVOKABLE void sendTo(const QString& deviceId);
  void sendTo(const DashboardDevice& device);
  // Copies a transfer's item of the latest snapshot to the clipboard and
  // tells the outcome in a notice.
  Q_INVOKABLE void copyClipboardTask(const QString& transferId);
  void copyClipboardTask(const TransferTask& task);
  // A completed transfer that skipped files the other side already had;
  // nothing while its details page is open.
  void showSkippedNotice(const TransferTask& task);
  // A notice a dialog or page worded itself (its `notice(text)`); it
  // replaces the one on screen.
  Q_INVOKABLE void showNoticeText(const QString& text);

  // --- the keyboard, the shortcut and the main program's events

  // The window whose key presses the paste shortcut watches (none: none).
  void attachWindow(QQuickWindow* window);
  // The paste shortcut; true when the key press was taken.
  bool handleHardwareKey(const QKeyEvent& event);
  const std::optional<HotkeyBinding>& screenshotHotkey() const { return screenshotHotkey_; }
  QString screenshotHotkeyLabel() const;
  void restoreScreenshotHotkey(std::function<void()> done = {});
  void applyScreenshotHotkey(std::optional<HotkeyBinding> binding, std::function<void(HotkeyRegistrationStatus)> done);
  Q_INVOKABLE void pauseScreenshotHotkey();
  Q_INVOKABLE void resumeScreenshotHotkey();
  // A shortcut dialog's model over the shortcut in force, applying through
  // `applyScreenshotHotkey`; owned by the caller (QML: by its engine).
  Q_INVOKABLE QObject* newScreenshotHotkeyModel();
  void handleDesktopEvent(const DesktopEvent& event);
  void handleScreenshotEvent(const ScreenshotEvent& event);

  // --- update prompts and the store review

  static constexpr std::int64_t kReviewDelayMs = 1000;
  // Opens the update-available or the ready-to-install dialog when the
  // update controller raised its prompt and no update dialog is open.
  void handleUpdateChange();
  // The update dialog on screen closed: true for its main action (download
  // and install, the store page, restart to update); false for Later, a
  // dismissal or Install when I quit.
  Q_INVOKABLE void answerUpdateDialog(bool accepted);
  bool updateDialogOpen() const { return updateDialog_ != UpdateDialog::none; }
  QString updateDialogName() const;
  QString updateVersion() const;
  // The notice's message for the action in force, in the catalogue's language.
  QString updateMessage() const;
  bool updateRequired() const;
  // The main action opens the store page instead of installing.
  bool updateStoreAction() const;
  // A store build whose update is required: the update-required page covers
  // the shell, which takes no input or focus meanwhile.
  bool storeGateClosed() const;
  // The update-required page's Update now: opens the store page; the page
  // shows updateStoreOpenFailed while the last try failed.
  Q_INVOKABLE void openUpdateStore();
  bool updateStoreOpenFailed() const { return updateStoreOpenFailed_; }
  void onTransferCompletedForReview();
  void onTransferFailedForReview();
  bool canPresentStoreReview() const;
  // A review request is due (the timer runs); requests made so far.
  bool reviewPending() const { return reviewArmed_; }
  int reviewRequests() const { return reviewRequests_; }
  // The application is in front (resumed) or not; unknown until told.
  void setApplicationActive(bool active) { applicationActive_ = active; }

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
  // records' Copy button) and tells the outcome; false for an unknown id.
  Q_INVOKABLE bool copyReceivedItem(const QString& taskId);

  Q_INVOKABLE void selectTab(const QString& name);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void dismissMessage();
  // A fresh snapshot; after live updates stopped, they are followed again.
  Q_INVOKABLE void refreshDashboard();
  // Opens the details page of a transfer over the shell and the pages
  // opened before it, unless that transfer's page is open already; true
  // when it opened one (`detailsOpened`).
  Q_INVOKABLE bool openTransferDetails(const QString& transferId);
  // The details page of `transferId` closed (`detailsClosed`).
  Q_INVOKABLE void transferDetailsClosed(const QString& transferId);
  Q_INVOKABLE bool sideNavigation(double width) const { return usesSideNavigation(width, narrowRule_); }
  Q_INVOKABLE int railWidthFor(double width) const { return railWidth(width); }

 signals:
  void changed();
  // The text entry dialog is wanted; answer with `finishTextEntry`.
  void textEntryRequested();
  // The screen-capture permission dialog is wanted; answer with
  // `capturePermissionDialogClosed`.
  void capturePermissionRequested();
  // An update dialog (`updateDialog`) is wanted; answer with
  // `answerUpdateDialog`.
  void updateDialogRequested();
  // A details page was opened on top, or one was closed.
  void detailsOpened(const QString& transferId);
  void detailsClosed(const QString& transferId);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool mounted() const { return !disposed_; }
  QVariantList selectionItems() const;
  QVariantList deviceItems() const;
  void setSelection(std::vector<SelectedFileMetadata> items);
  void release(std::vector<SelectedFileMetadata> items);
  void appendPicked(std::optional<std::vector<SelectedFileMetadata>> picked);
  void onTextEntered(std::optional<std::string> text);
  void onClipboardLoaded(ClipboardSelectionResult result);
  void onCaptured(ScreenshotCaptureResult result);
  void showCapturePermissionDialog();
  void openPathsPass();
  void sharePass();
  void onAutoClipboardWriteComplete(const std::string& answer);
  std::optional<std::filesystem::path> support() const;
  bool dialogAbove() const;
  bool editableFocused() const;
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
  SettingsSeams settingsSeams_;
  DashboardTab selectedTab_ = DashboardTab::send;
  std::vector<std::string> details_;
  std::optional<std::string> configuredFolder_;
  std::optional<std::int64_t> configuredPort_;
  QMetaObject::Connection updateListener_;
  bool started_ = false;
  bool disposed_ = false;

  ShellNotices notices_;
  std::vector<SelectedFileMetadata> selection_;
  std::optional<std::string> pendingDraftPath_;
  std::function<void(std::optional<std::string>)> pendingText_;
  std::unique_ptr<ClipboardSelectionLoader> clipboardLoader_;
  bool clipboardLoading_ = false;
  bool capturingScreenshot_ = false;
  bool capturePermissionDialogOpen_ = false;
  bool consumingShare_ = false;
  bool shareAgain_ = false;
  bool consumingOpenPaths_ = false;
  bool openPathsAgain_ = false;
  std::optional<HotkeyBinding> screenshotHotkey_;
  std::unique_ptr<ScreenshotHotkeyStore> hotkeyStore_;
  QPointer<QQuickWindow> window_;
  std::optional<Broadcast<DesktopEvent>::Subscription> desktopEvents_;
  std::optional<Broadcast<ScreenshotEvent>::Subscription> screenshotEvents_;
  std::optional<Broadcast<Signal>::Subscription> shareEvents_;
  enum class UpdateDialog { none, available, ready };
  UpdateDialog updateDialog_ = UpdateDialog::none;
  std::unique_ptr<UiTimer> reviewTimer_;
  bool reviewArmed_ = false;
  int reviewRequests_ = 0;
  std::optional<bool> applicationActive_;
  std::optional<Broadcast<TransferTask>::Subscription> completedTransfers_;
  std::optional<Broadcast<TransferTask>::Subscription> failedTransfers_;
  std::optional<Broadcast<TransferTask>::Subscription> skippedCompletions_;
  bool updateStoreOpenFailed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
