#pragma once
// The interface through which the whole UI reaches the engine. Every
// operation first waits for the engine's start-up, then makes one engine
// call and answers model values later on the UI thread; a failure reaches
// the caller unchanged (the start-up's code, the engine's error text of the
// functions that have one, a failure report or a protocol fault). No
// caching, retries or time-outs are added here. `NativeEngineApi` is the
// one implementation over the engine library; the shell's tests give it a
// fake.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/engine/engine_error.hpp"
#include "tarnuvo/ui/engine/engine_stream.hpp"
#include "tarnuvo/ui/engine/models.hpp"

namespace tarnuvo::ui {

// An operation's success without a value.
struct Done {
  bool operator==(const Done&) const = default;
};

template <class T>
using ApiDone = std::function<void(Result<T, EngineCallError>)>;

class EngineApi {
 public:
  virtual ~EngineApi() = default;

  // Starts the engine once per process; every later call shares the same
  // start-up until it fails (then the next call starts again).
  virtual void initialize(ApiDone<Done> done) = 0;
  virtual void engineVersion(ApiDone<std::string> done) = 0;
  virtual void dashboardSnapshot(ApiDone<SnapshotPtr> done) = 0;
  // Nothing happens until the stream is listened to; it then waits for the
  // start-up (a failure ends it) and follows the engine's snapshots.
  virtual EngineStream<SnapshotPtr> watchDashboard() = 0;
  virtual void refreshDashboard(ApiDone<DashboardCommandResult> done) = 0;
  // `contentKind`: 0 media, 1 files, 2 folder, 3 text, 4 clipboard.
  virtual void startSend(std::string peerId, std::vector<SelectedFileMetadata> items, std::uint8_t contentKind,
                         ApiDone<DashboardCommandResult> done) = 0;
  virtual void decideIncoming(IncomingAction action, ConflictPolicy policy, std::string offerId,
                              ApiDone<DashboardCommandResult> done) = 0;
  virtual void decideConflict(ConflictDecision decision, std::string conflictId,
                              ApiDone<DashboardCommandResult> done) = 0;
  virtual void controlTransfer(TransferControlAction action, std::string transferId,
                               ApiDone<DashboardCommandResult> done) = 0;
  virtual void retryTransfer(std::string transferId, ApiDone<DashboardCommandResult> done) = 0;
  virtual void retryTransferWithLinkPolicy(bool linkPolicy, std::string transferId,
                                           ApiDone<DashboardCommandResult> done) = 0;
  virtual void deleteTransferRecord(std::string transferId, ApiDone<DashboardCommandResult> done) = 0;
  virtual void clearTransferRecords(TransferDirection direction, ApiDone<DashboardCommandResult> done) = 0;
  virtual void setAutoReceiveRule(std::string deviceId, bool enabled, ApiDone<DashboardCommandResult> done) = 0;
  virtual void unblockDevice(std::string deviceId, ApiDone<DashboardCommandResult> done) = 0;
  virtual void updateLocalDeviceDisplayName(std::string name, ApiDone<DashboardCommandResult> done) = 0;
  virtual void addFallbackConnection(std::string connectionText, ApiDone<DashboardCommandResult> done) = 0;
  virtual void fallbackConnectionDetails(ApiDone<FallbackConnectionDetails> done) = 0;
  // Bytes freed.
  virtual void clearPrivateCache(ApiDone<std::int64_t> done) = 0;
  virtual void textTransferPath(std::string transferId, ApiDone<std::string> done) = 0;
  virtual void transferRevealPath(std::string transferId, ApiDone<std::string> done) = 0;
  virtual EngineStream<TransferDetailPtr> watchTransferDetails(std::string transferId) = 0;
  // A network change or a resume: queued for the engine, then the
  // dashboard is refreshed. Fails only with the start-up or the refresh.
  virtual void notifyNetworkChanged(ApiDone<Done> done) = 0;
  // Fails only with the start-up; the engine's own answer is ignored.
  virtual void notifyDiscoveryStatus(DiscoveryStatus status, ApiDone<Done> done) = 0;
};

}  // namespace tarnuvo::ui
