#pragma once
// The one holder of the engine's state in the UI. It starts the engine
// through the facade, keeps the latest snapshot (taken by revision), runs
// engine commands strictly one at a time, keeps a message code (never a
// text) for whatever failed, and derives five event streams from
// consecutive snapshots: incoming offers and their withdrawal, transfers
// that completed or failed, received clipboard items and completions that
// skipped files. Every transfer that finishes or fails is recorded with the
// activity stores, after the events it produced and without waiting.
//
// Everything runs on the UI thread; `changed()` follows every change of the
// state below. Every long-lived memory is bounded.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/engine/engine_api.hpp"
#include "tarnuvo/ui/engine/models.hpp"
#include "tarnuvo/ui/gateways/broadcast.hpp"
#include "tarnuvo/ui/gateways/file_selection.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::ui {

class ActionCounter;
class ActionDetailStore;

enum class MediaSelectionState { idle, loading, ready, failed, cancelled };

enum class IncomingNotificationKind { offer, autoReceive, cancel };

// An offer or an automatically received transfer first seen, or an
// announced offer withdrawn (then the texts are empty and the count 0).
struct IncomingNotificationEvent {
  IncomingNotificationKind kind = IncomingNotificationKind::offer;
  std::string id;
  std::string peerName;
  std::string peerId;
  std::int64_t itemCount = 0;
  bool isText = false;
  bool operator==(const IncomingNotificationEvent&) const = default;
};

// Where finished and failed transfers are recorded. Nothing here is waited
// for and nothing it does reaches the controller's state: a store that
// cannot write just keeps its entry in memory.
struct ActionRecorder {
  ActionCounter* counter = nullptr;
  ActionDetailStore* details = nullptr;
  // Runs after each failure entry is written (the update controller's
  // failure report).
  std::function<void()> reportFailures;

  // The process's stores in the support folder, shared with the update
  // notice and the failure report, and the process's update controller.
  static ActionRecorder process();
};

// Empties the platform's cache folder and answers the bytes freed.
using ClearSystemCache = std::function<void(std::function<void(std::int64_t)> done)>;

// The first 4599 characters and "…" for a text longer than 4600 characters
// (counted in code points), else the text.
std::string clipSelectionDetail(std::string text);

// The copyable detail of a picker failure that names where it failed: the
// values "stage", "exception", "reason" and "stack", with a stage of the
// folder walk or of closing the selection; none for anything else.
struct SelectionFailureDetails {
  std::optional<std::string> stage;
  std::optional<std::string> exception;
  std::optional<std::string> reason;
  std::optional<std::string> stack;
};
std::optional<std::string> selectionDiagnostic(const SelectionFailureDetails& details);

// The message codes of a media picker failure and of a failed share, from
// the platform's error code (none: not a platform error).
std::string mediaFailureCode(std::optional<std::string_view> platformCode);
std::string shareFailureCode(std::optional<std::string_view> platformCode);

class AppShellController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool initializing READ initializing NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString messageCode READ messageCodeText NOTIFY changed)
  Q_PROPERTY(QString messageDetail READ messageDetailText NOTIFY changed)
  Q_PROPERTY(QString engineVersion READ engineVersionText NOTIFY changed)
  Q_PROPERTY(bool hasSnapshot READ hasSnapshot NOTIFY changed)

 public:
  struct Services {
    ActionRecorder recorder;
    ClearSystemCache clearSystemCache;
    // Delivers the events; the process's messenger when none.
    BinaryMessenger* messenger = nullptr;
  };
  // The process's recorder and the platform cache folder.
  static Services processServices();

  using Answer = std::function<void(bool)>;

  // The facade and the gateway outlive the controller.
  AppShellController(EngineApi& engine, FileSelectionGateway& files, Services services = processServices(),
                     QObject* parent = nullptr);
  ~AppShellController() override;

  // --- start-up and life

  // Starts the engine and follows its snapshots; `done` runs when the
  // attempt is over (either way). May be called again to retry.
  void initialize(std::function<void()> done = {});
  // Stops following the engine, closes the five streams and drops every
  // listener; nothing may be called afterwards.
  void dispose();
  Q_INVOKABLE void clearMessage();

  // --- state

  bool initializing() const { return initializing_; }
  bool busy() const { return busy_; }
  const SnapshotPtr& snapshot() const { return snapshot_; }
  bool hasSnapshot() const { return snapshot_ != nullptr; }
  const std::optional<std::string>& engineVersion() const { return engineVersion_; }
  const std::optional<std::string>& messageCode() const { return messageCode_; }
  const std::optional<std::string>& messageDetail() const { return messageDetail_; }
  MediaSelectionState mediaSelectionState() const { return mediaSelectionState_; }
  const std::unordered_set<std::string>& mediaPaths() const { return mediaPaths_; }
  bool hasSessionDetails(const std::string& transferId) const { return detailTransferIds_.contains(transferId); }
  // The latest snapshot's diagnostics lines (empty before the first) and
  // this device's name (empty before the first).
  std::vector<std::string> diagnosticsLines() const {
    return snapshot_ != nullptr ? snapshot_->diagnostics : std::vector<std::string>{};
  }
  std::string localDeviceName() const { return snapshot_ != nullptr ? snapshot_->localDeviceName : std::string(); }

  QString messageCodeText() const { return QString::fromStdString(messageCode_.value_or(std::string())); }
  QString messageDetailText() const { return QString::fromStdString(messageDetail_.value_or(std::string())); }
  QString engineVersionText() const { return QString::fromStdString(engineVersion_.value_or(std::string())); }

  // --- the five event streams

  Broadcast<IncomingNotificationEvent>& incomingNotifications() { return incomingNotifications_; }
  Broadcast<TransferTask>& failedTransfers() { return failedTransfers_; }
  Broadcast<TransferTask>& completedTransfers() { return completedTransfers_; }
  Broadcast<TransferTask>& clipboardCompletions() { return clipboardCompletions_; }
  Broadcast<TransferTask>& skippedCompletions() { return skippedCompletions_; }

  // --- commands, one at a time. An `Answer` is true when the command ran and
  // the engine reported no error; false when it was refused (another one
  // runs), failed, or the engine answered an error (the message code says
  // which).

  void decideIncoming(const IncomingOffer& offer, IncomingAction action, ConflictPolicy policy, Answer done = {});
  void decideConflict(const ConflictRequest& conflict, ConflictDecision decision);
  void control(const TransferTask& task, TransferControlAction action);
  void retry(const TransferTask& task);
  void retryWithLinkPolicy(const TransferTask& task, bool linkPolicy);
  void deleteRecord(const TransferTask& task);
  void clearRecords(TransferDirection direction);
  void setAutoReceiveRule(std::string deviceKey, bool enabled, Answer done = {});
  void unblockDevice(std::string deviceId, Answer done = {});
  // Asks the engine for a fresh snapshot; when live updates stopped with an
  // error, follows them again first.
  void refresh();
  // The name goes to the engine exactly as given; the engine judges it.
  void updateLocalDeviceName(std::string name, Answer done = {});
  // A typed address or a pasted connection payload, trimmed; a blank one
  // sets "connection_input_required" and answers false without a call.
  void addFallbackConnection(std::string input, Answer done = {});
  // Starts sending `items` to `device`; answers whether the command ran and
  // the engine reported no error, and the new send task (none when refused,
  // failed, or no new send task is in the command's snapshot).
  struct SendOutcome {
    bool accepted = false;
    std::optional<TransferTask> task;
  };
  void sendSelection(const DashboardDevice& device, std::vector<SelectedFileMetadata> items,
                     std::function<void(SendOutcome)> done = {});

  // --- selections and reads (never through the one-at-a-time runner)

  using SelectionAnswer = std::function<void(std::optional<std::vector<SelectedFileMetadata>>)>;
  void selectFiles(SelectionAnswer done);
  void selectDirectory(SelectionAnswer done);
  void selectMedia(SelectionAnswer done);
  // Forgets the items' paths among the media picker's; `done` runs after.
  void releaseSelection(const std::vector<SelectedFileMetadata>& items, std::function<void()> done = {});
  void reportSelectionLimit();
  void reportShareFailure(std::optional<std::string_view> platformCode);
  void handleNetworkChanged(std::function<void()> done = {});
  void handleDiscoveryStatus(DiscoveryStatus status, std::function<void()> done = {});
  // This device's addresses and signed connection payload (a new payload on
  // every call); none after setting "connection_details_unavailable".
  void fallbackConnectionDetails(std::function<void(std::optional<FallbackConnectionDetails>)> done);
  // The engine's private cache and the platform cache folder; the bytes
  // freed, or none on any failure (no message).
  void clearPrivateCache(std::function<void(std::optional<std::int64_t>)> done);
  void textTransferPath(const TransferTask& task, ApiDone<std::string> done);
  void transferRevealPath(const TransferTask& task, ApiDone<std::string> done);
  EngineStream<TransferDetailPtr> watchTransferDetails(std::string transferId);

  // The bounds of the memories.
  static constexpr std::size_t kMaxDetailTransfers = 64;
  static constexpr std::size_t kMemoryPruneAbove = 2000;
  // Sizes of the memories (tests and benchmarks).
  std::size_t seenIncomingCount() const { return seenIncomingIds_.size(); }
  std::size_t taskStatusCount() const { return taskStatusMemory_.size(); }

 signals:
  void changed();

 private:
  using Command = std::function<void(ApiDone<DashboardCommandResult>)>;

  // A set that remembers the order ids were added in.
  class OrderedIds {
   public:
    bool contains(const std::string& id) const { return index_.contains(id); }
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    // Adds `id`, or moves it to the end.
    void moveToEnd(const std::string& id);
    void erase(const std::string& id);
    void dropOldest();
    // Keeps only the ids `keep` accepts, in order.
    void retain(const std::function<bool(const std::string&)>& keep);
    const std::list<std::string>& inOrder() const { return order_; }

   private:
    std::list<std::string> order_;
    std::unordered_map<std::string, std::list<std::string>::iterator> index_;
  };

  void notify() { emit changed(); }
  bool usable() const { return !disposed_; }
  void run(Command command, Answer done);
  void runQuietly(Command command) { run(std::move(command), {}); }
  void onStreamedSnapshot(const SnapshotPtr& next);
  void replaceSnapshot(SnapshotPtr next);
  void seedFrom(const DashboardSnapshot& first);
  void deriveIncoming(const DashboardSnapshot& next);
  void record(const SnapshotPtr& from, const TransferTask& task, bool success);
  void watchDashboard();
  void startupFailed(const EngineCallError& error);
  void startupDone(const std::function<void()>& done);

  EngineApi* engine_;
  FileSelectionGateway* files_;
  Services services_;
  BinaryMessenger* messenger_;

  SnapshotPtr snapshot_;
  std::optional<std::string> engineVersion_;
  std::optional<std::string> messageCode_;
  std::optional<std::string> messageDetail_;
  bool initializing_ = true;
  bool busy_ = false;
  bool disposed_ = false;
  MediaSelectionState mediaSelectionState_ = MediaSelectionState::idle;
  std::unordered_set<std::string> mediaPaths_;
  std::unordered_set<std::string> seenIncomingIds_;
  OrderedIds notifiedOfferIds_;
  std::unordered_map<std::string, TransferTaskStatus> taskStatusMemory_;
  OrderedIds detailTransferIds_;
  std::optional<EngineStream<SnapshotPtr>::Subscription> dashboard_;
  bool dashboardEnded_ = false;

  Broadcast<IncomingNotificationEvent> incomingNotifications_;
  Broadcast<TransferTask> failedTransfers_;
  Broadcast<TransferTask> completedTransfers_;
  Broadcast<TransferTask> clipboardCompletions_;
  Broadcast<TransferTask> skippedCompletions_;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
