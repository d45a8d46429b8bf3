#pragma once
// The engine facade over the engine library, and the client state every
// facade of the process shares: the library, the calls, the one start-up,
// the discovery event queue and the receive diagnostics sink.
//
// Start-up, shared by every caller until it fails:
//  1. the library: opened once (path, entry points, content hash), then
//     `initialize_engine` until it has succeeded once;
//  2. folders: the support folder; Downloads when the platform names one
//     that exists, else Documents, as the base of the default receive
//     folder; the receive preferences settle the receive folder;
//  3. the dashboard engine with the support and receive folders, a name
//     generated for the UI's locale at every start and both flags false;
//  4. the receive diagnostics buffered so far go to the engine, and later
//     ones follow through this client.
// A failure of steps 1 to 3 becomes a start-up error carrying
// `safeDiagnosticCode` of the cause; the next `initialize` resumes where
// the process stands (the library is never opened twice).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/engine/engine_api.hpp"
#include "tarnuvo/ui/engine/engine_bridge.hpp"
#include "tarnuvo/ui/engine/engine_library.hpp"
#include "tarnuvo/ui/engine/native_discovery_events.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::ui {

// Where start-up finds the platform's folders, locale and name generator.
struct StartupPlatform {
  std::function<std::filesystem::path()> supportDirectory;  // default: support_directory()
  // The platform's Downloads folder, none when it has none (default: Qt's
  // download location when it exists on disk).
  std::function<std::optional<std::filesystem::path>()> downloadsDirectory;
  std::function<std::filesystem::path()> documentsDirectory;  // default: Qt's documents location
  std::function<std::string()> localeName;                    // default: the UI locale's name
  std::function<std::string(std::string_view locale)> deviceName;  // default: generateDeviceName
  // Default: ReceivePreferences::instance().
  ReceivePreferences* preferences = nullptr;
  // Where debug lines go (default: the tarnuvo.engine logging category).
  std::function<void(const std::string&)> debugLine;

  static StartupPlatform standard();
};

class EngineClient final : public ReceiveDiagnosticsSink {
 public:
  EngineClient(EngineLibrary& library, StartupPlatform platform);
  ~EngineClient() override;
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // The program's client over the program's library, made on first use.
  static EngineClient& process();

  EngineLibrary& library() { return *library_; }
  EngineBridge& bridge() { return bridge_; }
  NativeDiscoveryEvents& discoveryEvents() { return events_; }
  const StartupPlatform& platform() const { return platform_; }

  void initialize(ApiDone<Done> done);
  // Whether `initialize_engine` has succeeded.
  bool engineReady() const { return engineReady_; }

  // Discovery events to the engine: the queue's handler.
  void handleDiscoveryEvent(const ValueMap& event, std::function<void(std::optional<EngineCallError>)> finished);

  // ReceiveDiagnosticsSink: `record_receive_diagnostic`, any failure ignored.
  void recordReceiveDiagnostic(std::string text, std::function<void()> done) override;

 private:
  struct Startup;
  void runStartup(std::function<void(Result<Done, EngineCallError>)> done);
  void startupFolders(std::function<void(Result<Done, EngineCallError>)> done);
  void ingest(wire::NativeDiscoveryObservation observation, std::function<void()> finished);

  EngineLibrary* library_;
  StartupPlatform platform_;
  EngineBridge bridge_;
  NativeDiscoveryEvents events_;
  std::shared_ptr<Startup> held_;
  bool engineReady_ = false;
  std::optional<std::string> lastIngestFailure_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class NativeEngineApi final : public EngineApi {
 public:
  // Over the program's client.
  NativeEngineApi();
  explicit NativeEngineApi(EngineClient& client);

  void initialize(ApiDone<Done> done) override;
  void engineVersion(ApiDone<std::string> done) override;
  void dashboardSnapshot(ApiDone<SnapshotPtr> done) override;
  EngineStream<SnapshotPtr> watchDashboard() override;
  void refreshDashboard(ApiDone<DashboardCommandResult> done) override;
  void startSend(std::string peerId, std::vector<SelectedFileMetadata> items, std::uint8_t contentKind,
                 ApiDone<DashboardCommandResult> done) override;
  void decideIncoming(IncomingAction action, ConflictPolicy policy, std::string offerId,
                      ApiDone<DashboardCommandResult> done) override;
  void decideConflict(ConflictDecision decision, std::string conflictId, ApiDone<DashboardCommandResult> done) override;
  void controlTransfer(TransferControlAction action, std::string transferId,
                       ApiDone<DashboardCommandResult> done) override;
  void retryTransfer(std::string transferId, ApiDone<DashboardCommandResult> done) override;
  void retryTransferWithLinkPolicy(bool linkPolicy, std::string transferId,
                                   ApiDone<DashboardCommandResult> done) override;
  void deleteTransferRecord(std::string transferId, ApiDone<DashboardCommandResult> done) override;
  void clearTransferRecords(TransferDirection direction, ApiDone<DashboardCommandResult> done) override;
  void setAutoReceiveRule(std::string deviceId, bool enabled, ApiDone<DashboardCommandResult> done) override;
  void unblockDevice(std::string deviceId, ApiDone<DashboardCommandResult> done) override;
  void updateLocalDeviceDisplayName(std::string name, ApiDone<DashboardCommandResult> done) override;
  void addFallbackConnection(std::string connectionText, ApiDone<DashboardCommandResult> done) override;
  void fallbackConnectionDetails(ApiDone<FallbackConnectionDetails> done) override;
  void clearPrivateCache(ApiDone<std::int64_t> done) override;
  void textTransferPath(std::string transferId, ApiDone<std::string> done) override;
  void transferRevealPath(std::string transferId, ApiDone<std::string> done) override;
  EngineStream<TransferDetailPtr> watchTransferDetails(std::string transferId) override;
  void notifyNetworkChanged(ApiDone<Done> done) override;
  void notifyDiscoveryStatus(DiscoveryStatus status, ApiDone<Done> done) override;

 private:
  // Waits for start-up, then runs `call` with the bridge; a start-up
  // failure goes to `failed`.
  void afterStartup(std::function<void(EngineBridge&)> call, std::function<void(EngineCallError)> failed);
  template <class In, class Out, class Map>
  EngineStream<Out> follow(std::function<EngineStream<In>(EngineBridge&)> open, Map map);

  EngineClient* client_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
