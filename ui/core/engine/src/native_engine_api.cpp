/*
 * Starts the engine once per client and gives the UI a facade whose calls wait for that start. A
 * call goes through initialize, which shares one start-up among its callers, and then reaches the
 * bridge, whose answers are mapped from wire types to models where needed. Start-up runs in order:
 * load the library, initialize the engine, choose the folders, initialize the dashboard engine,
 * flush diagnostics. Discovery events take another path, from their queue to the bridge. Bridge
 * callbacks that use the client's members check a weak alive token first.
 */
#include "tarnuvo/ui/engine/native_engine_api.hpp"

#include <QLocale>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <system_error>
#include <utility>

#include "tarnuvo/ui/core/device_name.hpp"
#include "tarnuvo/ui/core/support_paths.hpp"
#include "tarnuvo/ui/engine/model_mapping.hpp"

namespace tarnuvo::ui {
namespace {

Q_LOGGING_CATEGORY(engineClientLog, "tarnuvo.engine")

using StepDone = std::function<void(Result<Done, EngineCallError>)>;

// A failed start-up step becomes a start-up error with the cause's code.
EngineCallError startupError(const EngineCallError& cause) {
  return EngineCallError::startup(safeDiagnosticCode(cause), cause.describe());
}

// A missing key and a value that isn't text both give null. The pointer refers into the map, so it
// must not outlive it.
const std::string* textAt(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  return value ? value->as_text() : nullptr;
}

// No value means the key is missing or isn't a list, while an empty list gives an empty vector.
// Members that aren't text are skipped, so ["a", 5, "b"] gives a and b.
std::optional<std::vector<std::string>> textsAt(const ValueMap& map, std::string_view key) {
  const Value* value = map.find(key);
  const ValueList* list = value ? value->as_list() : nullptr;
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const Value& member : *list) {
    if (const std::string* text = member.as_text()) texts.push_back(*text);
  }
  return texts;
}

std::optional<DiscoveryStatus> statusNamed(const std::string& name) {
  if (name == "ready") return DiscoveryStatus::ready;
  if (name == "denied") return DiscoveryStatus::denied;
  if (name == "wirelessDataDenied") return DiscoveryStatus::wirelessDataDenied;
  return std::nullopt;
}

}  // namespace

StartupPlatform StartupPlatform::standard() {
  StartupPlatform platform;
  platform.supportDirectory = [] { return support_directory(); };
  platform.downloadsDirectory = []() -> std::optional<std::filesystem::path> {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // An empty location, or one that isn't an existing directory, gives no value, which makes
    // start-up fall back to the documents folder.
    if (location.isEmpty()) return std::nullopt;
    std::filesystem::path path(location.toStdString());
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
    return path;
  };
  platform.documentsDirectory = [] {
    return std::filesystem::path(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
  };
  platform.localeName = [] { return QLocale().name().toStdString(); };
  platform.deviceName = [](std::string_view locale) { return generateDeviceName(locale); };
  // The line goes through %s so that a percent sign in it isn't read as a format.
  platform.debugLine = [](const std::string& line) { qCDebug(engineClientLog, "%s", line.c_str()); };
  return platform;
}

// One start-up attempt and the callers that share it. Until the outcome is set, callers collect in
// waiters; afterwards they get the stored outcome.
struct EngineClient::Startup {
  std::optional<Result<Done, EngineCallError>> outcome;
  std::vector<ApiDone<Done>> waiters;

  void wait(ApiDone<Done> done, const std::shared_ptr<Startup>& self) {
    if (outcome) {
      // Posted, so the caller isn't answered inside its own call to initialize. Holding self keeps
      // the outcome alive until then, even if the client has dropped the attempt.
      postToUiThread([self, done = std::move(done)] { done(*self->outcome); });
    } else {
      waiters.push_back(std::move(done));
    }
  }
};

// The hooks may be partly empty: a missing one is replaced by the standard one, and null
// preferences by the shared instance, so later code calls them without checks. The discovery queue
// calls back into this client, and the errors it reports become debug lines.
EngineClient::EngineClient(EngineLibrary& library, StartupPlatform platform)
    : library_(&library),
      platform_(std::move(platform)),
      bridge_(library),
      events_([this](const ValueMap& event, auto finished) { handleDiscoveryEvent(event, std::move(finished)); },
              [this](const EngineCallError& error) {
                platform_.debugLine("Discovery event delivery failed: " + safeDiagnosticCode(error));
              }) {
  const StartupPlatform defaults = StartupPlatform::standard();
  if (!platform_.supportDirectory) platform_.supportDirectory = defaults.supportDirectory;
  if (!platform_.downloadsDirectory) platform_.downloadsDirectory = defaults.downloadsDirectory;
  if (!platform_.documentsDirectory) platform_.documentsDirectory = defaults.documentsDirectory;
  if (!platform_.localeName) platform_.localeName = defaults.localeName;
  if (!platform_.deviceName) platform_.deviceName = defaults.deviceName;
  if (!platform_.debugLine) platform_.debugLine = defaults.debugLine;
  if (platform_.preferences == nullptr) platform_.preferences = &ReceivePreferences::instance();
}

EngineClient::~EngineClient() {
  *alive_ = false;
  // Start-up may have left this client as the diagnostics sink, so the pointer is cleared before
  // the client goes.
  if (platform_.preferences != nullptr) platform_.preferences->setDiagnosticsSink(nullptr);
}

// Created on first use and never deleted, so pointers to it stay valid until the process ends.
EngineClient& EngineClient::process() {
  static auto* client = new EngineClient(EngineLibrary::process(), StartupPlatform::standard());
  return *client;
}

// The held attempt does two jobs: while running it collects callers, and after a success it stays
// and answers later calls from the stored outcome without a second start. After a failure the slot
// is empty, and the next call begins a new attempt.
void EngineClient::initialize(ApiDone<Done> done) {
  if (held_) {
    held_->wait(std::move(done), held_);
    return;
  }
  auto operation = std::make_shared<Startup>();
  held_ = operation;
  operation->wait(std::move(done), operation);
  std::weak_ptr<bool> alive = alive_;
  postToUiThread([this, alive, operation] {
    if (alive.expired()) return;
    runStartup([this, alive, operation](Result<Done, EngineCallError> result) {
      if (alive.expired()) return;
      // A failure frees the slot so that the next call starts again.
      if (!result && held_ == operation) held_.reset();
      // The outcome is stored and the list moved out before the waiters run, because a waiter may
      // call initialize again. After a success that call finds the outcome and is answered by a
      // post; after a failure it finds the slot free and starts a new attempt.
      operation->outcome = result;
      auto waiters = std::move(operation->waiters);
      for (auto& waiter : waiters) waiter(result);
    });
  });
}

// Once the engine itself has come up, a retry goes straight to the folder step. If the receive
// folder failed on the first call, the second one neither loads the library nor initializes the
// engine again.
void EngineClient::runStartup(StepDone done) {
  if (engineReady_) {
    startupFolders(std::move(done));
    return;
  }
  auto loaded = library_->load();
  if (!loaded) {
    done(fail(startupError(loaded.error())));
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  bridge_.initializeEngine([this, alive, done = std::move(done)](Result<Nothing, EngineCallError> result) mutable {
    if (alive.expired()) return;
    if (!result) {
      done(fail(startupError(result.error())));
      return;
    }
    engineReady_ = true;
    startupFolders(std::move(done));
  });
}

// Picks the folders, then starts the dashboard engine with them. The base for received files is
// the downloads folder if there is one, else the documents folder; the preferences turn it into
// the receive directory that the engine gets.
void EngineClient::startupFolders(StepDone done) {
  ReceivePreferences& preferences = *platform_.preferences;
  const std::filesystem::path support = platform_.supportDirectory();
  const std::optional<std::filesystem::path> downloads = platform_.downloadsDirectory();
  const std::filesystem::path base = downloads ? *downloads : platform_.documentsDirectory();
  auto receive = preferences.initialize(support, base.string());
  if (!receive) {
    done(fail(startupError({EngineCallErrorKind::folders, EngineText{receive.error().describe()}})));
    return;
  }
  wire::DashboardEngineConfig config;
  config.support_directory = support.string();
  config.receive_directory = *receive;
  config.default_display_name = platform_.deviceName(platform_.localeName());
  config.native_discovery = false;
  config.prefer_relay = false;
  std::weak_ptr<bool> alive = alive_;
  bridge_.initializeDashboardEngine(
      std::move(config),
      [this, alive, done = std::move(done)](Result<wire::DashboardEngineInitialization, EngineCallError> result) {
        if (alive.expired()) return;
        if (!result) {
          done(fail(startupError(result.error())));
          return;
        }
        ReceivePreferences& preferences = *platform_.preferences;
        // The sink is set only after the dashboard engine has answered, since diagnostics are
        // recorded through the bridge, and before the flush. Start-up is reported as done when the
        // flush calls back.
        preferences.setDiagnosticsSink(this);
        preferences.flushDiagnostics([done] { done(Done{}); });
      });
}

// A failed record is dropped and done runs either way, so the caller can't tell the two apart.
void EngineClient::recordReceiveDiagnostic(std::string text, std::function<void()> done) {
  bridge_.recordReceiveDiagnostic(std::move(text), [done = std::move(done)](Result<Nothing, EngineCallError>) {
    if (done) done();
  });
}

// Routes one queued event to the bridge. Its paths lead to finished, because the queue sends the
// next event only after that. Malformed events and unlisted types are finished without a call to
// the bridge.
void EngineClient::handleDiscoveryEvent(const ValueMap& event,
                                        std::function<void(std::optional<EngineCallError>)> finished) {
  // A failed bridge call also finishes without an error, so it doesn't reach the queue's reporter.
  auto ignoreAnswer = [finished](Result<Nothing, EngineCallError>) { finished(std::nullopt); };
  const std::string* type = textAt(event, "type");
  if (type != nullptr && *type == "networkChanged") {
    bridge_.nativeNetworkChanged(ignoreAnswer);
    return;
  }
  if (type != nullptr && *type == "status") {
    const std::string* name = textAt(event, "status");
    const auto status = name ? statusNamed(*name) : std::nullopt;
    if (!status) {
      finished(std::nullopt);
      return;
    }
    bridge_.setNativeDiscoveryStatus(toEngine(*status), ignoreAnswer);
    return;
  }
  const std::string* instance = textAt(event, "instance");
  if (type == nullptr || instance == nullptr) {
    finished(std::nullopt);
    return;
  }
  if (*type == "removed") {
    bridge_.removeNativeDiscovery(*instance, ignoreAnswer);
    return;
  }
  const std::string* id = textAt(event, "id");
  const std::string* name = textAt(event, "name");
  auto addresses = textsAt(event, "addresses");
  auto capabilities = textsAt(event, "capabilities");
  // Empty address or capability lists pass this check; a missing list or a value of another type
  // doesn't.
  if (*type != "resolved" || id == nullptr || name == nullptr || !addresses || !capabilities) {
    finished(std::nullopt);
    return;
  }
  wire::NativeDiscoveryObservation observation;
  observation.instance = *instance;
  observation.id = *id;
  observation.name = *name;
  observation.addresses = std::move(*addresses);
  observation.capabilities = std::move(*capabilities);
  observation.ttl_seconds = 30;
  ingest(std::move(observation), [finished] { finished(std::nullopt); });
}

// Passes one observation on and calls finished after success and failure alike. If the client is
// gone, finished isn't called, and the queue it would advance is gone too.
void EngineClient::ingest(wire::NativeDiscoveryObservation observation, std::function<void()> finished) {
  std::weak_ptr<bool> alive = alive_;
  bridge_.ingestNativeDiscovery(std::move(observation),
                                [this, alive, finished = std::move(finished)](Result<Nothing, EngineCallError> result) {
                                  if (alive.expired()) return;
                                  if (result) {
                                    // Success forgets the last failure, so the same code can be
                                    // written again later: failures A, A, success, A give two
                                    // lines.
                                    lastIngestFailure_.reset();
                                  } else {
                                    // A repeated failure is written once.
                                    std::string code = safeDiagnosticCode(result.error());
                                    if (code != lastIngestFailure_) {
                                      platform_.debugLine("Native discovery failed: " + code);
                                      lastIngestFailure_ = std::move(code);
                                    }
                                  }
                                  finished();
                                });
}

// The facade.

NativeEngineApi::NativeEngineApi() : NativeEngineApi(EngineClient::process()) {}
// The client is borrowed and must outlive this object and the calls it has started.
NativeEngineApi::NativeEngineApi(EngineClient& client) : client_(&client) {}

// Common path of the commands and queries below: the first one starts the engine, and later ones
// wait for it or reuse its outcome. One of the two callbacks runs per call, and after a failed
// start the command isn't sent.
void NativeEngineApi::afterStartup(std::function<void(EngineBridge&)> call,
                                   std::function<void(EngineCallError)> failed) {
  // The pointer is copied so that the callback doesn't depend on this facade, which may be
  // destroyed before start-up ends.
  EngineClient* client = client_;
  client_->initialize([client, call = std::move(call), failed = std::move(failed)](Result<Done, EngineCallError> r) {
    if (!r) {
      failed(std::move(r.error()));
      return;
    }
    call(client->bridge());
  });
}

namespace {

// The engine's answer mapped to the model, or its failure unchanged.
template <class Out, class In, class Map>
EngineDone<In> mapped(ApiDone<Out> done, Map map) {
  return [done = std::move(done), map](Result<In, EngineCallError> result) {
    if (!result) {
      done(fail(std::move(result.error())));
      return;
    }
    done(map(std::move(*result)));
  };
}

// Copies the completion because the success callback holds it as well; the start-up result decides
// which of the two copies is called.
template <class Out>
std::function<void(EngineCallError)> failTo(const ApiDone<Out>& done) {
  return [done](EngineCallError error) { done(fail(std::move(error))); };
}


EngineDone<wire::DashboardCommandResult> commandResult(ApiDone<DashboardCommandResult> done) {
  return mapped<DashboardCommandResult, wire::DashboardCommandResult>(
      std::move(done), [](wire::DashboardCommandResult r) { return toModel(std::move(r)); });
}

template <class T>
EngineDone<T> unchanged(ApiDone<T> done) {
  return [done = std::move(done)](Result<T, EngineCallError> result) { done(std::move(result)); };
}

}  // namespace

void NativeEngineApi::initialize(ApiDone<Done> done) { client_->initialize(std::move(done)); }

// Even the version waits for the full start-up, so a folder failure makes this call fail too.
void NativeEngineApi::engineVersion(ApiDone<std::string> done) {
  afterStartup([done](EngineBridge& bridge) { bridge.engineVersion(unchanged(done)); }, failTo(done));
}

void NativeEngineApi::dashboardSnapshot(ApiDone<SnapshotPtr> done) {
  afterStartup(
      [done](EngineBridge& bridge) {
        bridge.dashboardSnapshot(mapped<SnapshotPtr, wire::DashboardSnapshot>(
            done, [](wire::DashboardSnapshot s) { return toModel(std::move(s)); }));
      },
      failTo(done));
}

void NativeEngineApi::refreshDashboard(ApiDone<DashboardCommandResult> done) {
  afterStartup([done](EngineBridge& bridge) { bridge.refreshDashboard(commandResult(done)); }, failTo(done));
}

// The items are converted to wire form before start-up is awaited, in the order given, so the
// callback owns all it needs. An empty list isn't refused here.
void NativeEngineApi::startSend(std::string peerId, std::vector<SelectedFileMetadata> items, std::uint8_t contentKind,
                                ApiDone<DashboardCommandResult> done) {
  wire::StartSendCommand command;
  command.peer_id = std::move(peerId);
  for (const auto& item : items) command.items.push_back(toEngine(item));
  command.content_kind = contentKind;
  afterStartup([done, command = std::move(command)](
                   EngineBridge& bridge) { bridge.startSend(command, commandResult(done)); },
               failTo(done));
}

void NativeEngineApi::decideIncoming(IncomingAction action, ConflictPolicy policy, std::string offerId,
                                     ApiDone<DashboardCommandResult> done) {
  wire::DecideIncomingCommand command;
  command.offer_id = std::move(offerId);
  command.action = toEngine(action);
  command.conflict_policy = toEngine(policy);
  afterStartup([done, command](EngineBridge& bridge) { bridge.decideIncoming(command, commandResult(done)); },
               failTo(done));
}

void NativeEngineApi::decideConflict(ConflictDecision decision, std::string conflictId,
                                     ApiDone<DashboardCommandResult> done) {
  wire::DecideConflictCommand command;
  command.conflict_id = std::move(conflictId);
  command.decision = toEngine(decision);
  afterStartup([done, command](EngineBridge& bridge) { bridge.decideConflict(command, commandResult(done)); },
               failTo(done));
}

// The bridge takes the transfer first and the action second, the reverse of this method.
void NativeEngineApi::controlTransfer(TransferControlAction action, std::string transferId,
                                      ApiDone<DashboardCommandResult> done) {
  afterStartup(
      [done, action, transferId](EngineBridge& bridge) {
        bridge.controlTransfer(transferId, toEngine(action), commandResult(done));
      },
      failTo(done));
}

// The ID is captured by value, because the bridge call runs after start-up and may come long after
// this method has returned.
void NativeEngineApi::retryTransfer(std::string transferId, ApiDone<DashboardCommandResult> done) {
  afterStartup([done, transferId](EngineBridge& bridge) { bridge.retryTransfer(transferId, commandResult(done)); },
               failTo(done));
}

void NativeEngineApi::retryTransferWithLinkPolicy(bool linkPolicy, std::string transferId,
                                                  ApiDone<DashboardCommandResult> done) {
  afterStartup(
      [done, linkPolicy, transferId](EngineBridge& bridge) {
        bridge.retryTransferWithLinkPolicy(transferId, linkPolicy, commandResult(done));
      },
      failTo(done));
}

void NativeEngineApi::deleteTransferRecord(std::string transferId, ApiDone<DashboardCommandResult> done) {
  afterStartup(
      [done, transferId](EngineBridge& bridge) { bridge.deleteTransferRecord(transferId, commandResult(done)); },
      failTo(done));
}

void NativeEngineApi::clearTransferRecords(TransferDirection direction, ApiDone<DashboardCommandResult> done) {
  afterStartup(
      [done, direction](EngineBridge& bridge) {
        bridge.clearTransferRecords(toEngine(direction), commandResult(done));
      },
      failTo(done));
}

void NativeEngineApi::setAutoReceiveRule(std::string deviceId, bool enabled, ApiDone<DashboardCommandResult> done) {
  wire::SetAutoReceiveRuleCommand command;
  command.device_id = std::move(deviceId);
  command.enabled = enabled;
  afterStartup([done, command](EngineBridge& bridge) { bridge.setAutoReceiveRule(command, commandResult(done)); },
               failTo(done));
}

void NativeEngineApi::unblockDevice(std::string deviceId, ApiDone<DashboardCommandResult> done) {
  afterStartup([done, deviceId](EngineBridge& bridge) { bridge.unblockDevice(deviceId, commandResult(done)); },
               failTo(done));
}

void NativeEngineApi::updateLocalDeviceDisplayName(std::string name, ApiDone<DashboardCommandResult> done) {
  afterStartup(
      [done, name](EngineBridge& bridge) { bridge.updateLocalDeviceDisplayName(name, commandResult(done)); },
      failTo(done));
}

void NativeEngineApi::addFallbackConnection(std::string connectionText, ApiDone<DashboardCommandResult> done) {
  wire::AddFallbackConnectionCommand command;
  command.connection_text = std::move(connectionText);
  afterStartup(
      [done, command](EngineBridge& bridge) { bridge.addFallbackConnection(command, commandResult(done)); },
      failTo(done));
}

void NativeEngineApi::fallbackConnectionDetails(ApiDone<FallbackConnectionDetails> done) {
  afterStartup(
      [done](EngineBridge& bridge) {
        bridge.fallbackConnectionDetails(mapped<FallbackConnectionDetails, wire::FallbackConnectionDetails>(
            done, [](wire::FallbackConnectionDetails d) { return toModel(std::move(d)); }));
      },
      failTo(done));
}

// The engine's unsigned count is narrowed by capping, so a value above the signed 64-bit maximum
// arrives as that maximum and not as a negative number.
void NativeEngineApi::clearPrivateCache(ApiDone<std::int64_t> done) {
  afterStartup(
      [done](EngineBridge& bridge) {
        bridge.clearPrivateCache(
            mapped<std::int64_t, std::uint64_t>(done, [](std::uint64_t freed) { return narrowEngineValue(freed); }));
      },
      failTo(done));
}

void NativeEngineApi::textTransferPath(std::string transferId, ApiDone<std::string> done) {
  afterStartup([done, transferId](EngineBridge& bridge) { bridge.textTransferPath(transferId, unchanged(done)); },
               failTo(done));
}

void NativeEngineApi::transferRevealPath(std::string transferId, ApiDone<std::string> done) {
  afterStartup(
      [done, transferId](EngineBridge& bridge) { bridge.transferRevealPath(transferId, unchanged(done)); },
      failTo(done));
}

// Builds a stream that opens the engine's stream only when someone listens. It then waits for
// start-up, maps each item and passes on the end with its error. A failed start ends the stream
// with the start-up error.
template <class In, class Out, class Map>
EngineStream<Out> NativeEngineApi::follow(std::function<EngineStream<In>(EngineBridge&)> open, Map map) {
  EngineStream<Out> stream;
  EngineClient* client = client_;
  // The engine stream's subscription; dropping it cancels the engine stream.
  auto inner = std::make_shared<std::optional<typename EngineStream<In>::Subscription>>();
  auto controller = stream.controller();
  controller.onCancel([inner] { inner->reset(); });
  controller.onListen([client, open = std::move(open), map, inner](const auto& outer) {
    client->initialize([client, open, map, inner, outer](Result<Done, EngineCallError> started) {
      // Cancelling during start-up finds inner still empty, so without this check an engine stream
      // would be opened for a listener that has already left.
      if (outer.cancelled()) return;
      if (!started) {
        outer.end(std::move(started.error()));
        return;
      }
      EngineStream<In> engine = open(client->bridge());
      // The subscription is stored in inner because it has to last beyond this callback; dropping
      // it here would cancel the engine stream at once.
      inner->emplace(engine.listen([outer, map](const In& item) { outer.add(map(item)); },
                                   [outer](std::optional<EngineCallError> error) { outer.end(std::move(error)); }));
    });
  });
  return stream;
}

EngineStream<SnapshotPtr> NativeEngineApi::watchDashboard() {
  return follow<wire::DashboardSnapshot, SnapshotPtr>(
      [](EngineBridge& bridge) { return bridge.watchDashboard(); },
      [](const wire::DashboardSnapshot& snapshot) { return toModel(snapshot); });
}

EngineStream<TransferDetailPtr> NativeEngineApi::watchTransferDetails(std::string transferId) {
  return follow<wire::TransferDetailSnapshot, TransferDetailPtr>(
      [transferId](EngineBridge& bridge) { return bridge.watchTransferDetails(transferId); },
      [](const wire::TransferDetailSnapshot& detail) { return toModel(detail); });
}

// Sends the change through the discovery queue, which also throws away waiting instance events
// from before it, and refreshes the dashboard once the queue has drained. Only start-up and the
// refresh can make this fail, since the bridge's answer to the event is ignored.
void NativeEngineApi::notifyNetworkChanged(ApiDone<Done> done) {
  EngineClient* client = client_;
  afterStartup(
      [client, done](EngineBridge& bridge) {
        client->discoveryEvents().add(Value(ValueMap{{"type", Value("networkChanged")}}), [&bridge, done] {
          bridge.refreshDashboard([done](Result<wire::DashboardCommandResult, EngineCallError> refreshed) {
            if (!refreshed) {
              done(fail(std::move(refreshed.error())));
              return;
            }
            done(Done{});
          });
        });
      },
      failTo(done));
}

// Goes straight to the bridge, not through the queue, so it isn't merged with a waiting status
// event. A failed bridge call still counts as done; only a failed start-up is reported.
void NativeEngineApi::notifyDiscoveryStatus(DiscoveryStatus status, ApiDone<Done> done) {
  afterStartup(
      [status, done](EngineBridge& bridge) {
        bridge.setNativeDiscoveryStatus(toEngine(status),
                                        [done](Result<Nothing, EngineCallError>) { done(Done{}); });
      },
      failTo(done));
}

}  // namespace tarnuvo::ui
