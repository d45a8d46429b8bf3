/*
 * Turns requests to the engine into numbered dispatches with encoded arguments, and turns the
 * frames that come back into typed results on the UI thread. A one-shot function goes through
 * `call` and `send`, which open a port for a single answer. A watch function goes through `watch`,
 * which opens one port for items and one for the reply and feeds an `EngineStream`. Both paths
 * decode frames in `readAnswer`, guided by the `AnswerCodec` that the named method picks. Without
 * a library binding nothing is dispatched, and the caller gets a not-initialized error on a later
 * turn of the UI thread.
 */
#include "tarnuvo/ui/engine/engine_bridge.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace tarnuvo::ui {

void postToUiThread(std::function<void()> task) {
  // The queued connection makes the task wait for the event loop even when the caller is already
  // on the UI thread. A direct call would run failure callbacks inside `send`, before its caller
  // has the return value. The application object must exist, since the task runs on its thread.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

namespace {

// The first byte of a frame. `readAnswer` accepts 0, 1 and 3; 2 is handled by the item port of
// `watch` alone, so in a one-shot answer it ends as a protocol fault.
constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kError = 1;
constexpr std::uint8_t kStreamEnd = 2;
constexpr std::uint8_t kFailureReport = 3;

std::string decodeFailure(const wire::WireReader& in) {
  return in.error() ? in.error()->message() : std::string("payload did not decode");
}

// The text after the frame's first byte, read exactly.
Result<std::string, EngineCallError> readText(std::span<const std::uint8_t> payload) {
  wire::WireReader in(payload);
  std::string text = in.text();
  // Both checks are needed: one for the text itself, one for the payload's length, so bytes left
  // after the text are a fault and not ignored.
  if (!in.ok() || !in.finish(payload.size())) return fail(EngineCallError::protocol(std::nullopt, decodeFailure(in)));
  return text;
}

// Reads no bytes, so a success frame must be the single byte 0; a frame of 0 followed by anything
// else fails the length check in `readAnswer`.
AnswerCodec<Nothing> nothing(bool textError = false) {
  return {[](wire::WireReader&) { return Nothing{}; }, textError};
}

template <class T>
AnswerCodec<T> record(bool textError = false) {
  // The decoder reports trouble through the reader, not by its return value. A half-filled `value`
  // may therefore be returned here, and `readAnswer` discards it.
  return {[](wire::WireReader& in) {
            T value{};
            wire::decode(in, value);
            return value;
          },
          textError};
}

AnswerCodec<std::string> text(bool textError) {
  return {[](wire::WireReader& in) { return in.text(); }, textError};
}

// Returns the writer rather than its bytes so that callers can append further arguments after the
// text.
wire::WireWriter textArgument(const std::string& value) {
  wire::WireWriter out;
  out.text(value);
  return out;
}

}  // namespace

// Splits a frame into its kind byte and payload and gives either a decoded value or an error;
// malformed input becomes a protocol fault. For example, the one-byte frame 3 has an empty
// payload, which goes to `readText`, while a frame starting with 7 is refused by its kind without
// its payload being read.
template <class T>
Result<T, EngineCallError> readAnswer(std::span<const std::uint8_t> frame, const AnswerCodec<T>& codec) {
  if (frame.empty()) return fail(EngineCallError::protocol(std::nullopt, "empty frame"));
  const std::uint8_t kind = frame[0];
  const auto payload = frame.subspan(1);
  switch (kind) {
    case kSuccess: {
      wire::WireReader in(payload);
      T value = codec.decode(in);
      // Checked after decoding because the reader collects errors as it goes; `value` must not be
      // used before this passes.
      if (!in.ok() || !in.finish(payload.size())) {
        return fail(EngineCallError::protocol(std::nullopt, decodeFailure(in)));
      }
      return value;
    }
    case kError: {
      // The codec says whether the function can answer with an error text. If it cannot, kind 1 is
      // a protocol fault and the text is not read.
      if (!codec.textError) return fail(EngineCallError::protocol(kind, "no error value for this function"));
      auto message = readText(payload);
      if (!message) return fail(std::move(message.error()));
      return fail(EngineCallError::engineText(std::move(*message)));
    }
    case kFailureReport: {
      auto report = readText(payload);
      if (!report) return fail(std::move(report.error()));
      return fail(EngineCallError::failureReport(std::move(*report)));
    }
    default: return fail(EngineCallError::protocol(kind, ""));
  }
}

EngineBridge::EngineBridge(EngineLibrary& library) : library_(&library) {}

// Pending answers hold `alive_` weakly and test whether it has expired, so a frame that arrives
// after the bridge is gone is dropped and `done` is not called. Streams from `watch` do not depend
// on it.
EngineBridge::~EngineBridge() { *alive_ = false; }

// Returns true once the engine has taken the call. On false, `onFailure` runs later on the UI
// thread and `onFrame` does not run, so a caller hears from one of the two at most. UI thread
// only, as it opens and closes ports.
bool EngineBridge::send(std::int32_t functionId, wire::WireWriter& arguments, FrameHandler onFrame,
                        std::function<void(EngineCallError)> onFailure) {
  EngineBinding* binding = library_->binding();
  if (binding == nullptr) {
    postToUiThread([onFailure = std::move(onFailure)] { onFailure(EngineCallError::notInitialized()); });
    return false;
  }
  PortHub& hub = binding->hub();
  // The handler needs its own port number, which is known only after `open` returns, so it reads
  // it from this shared cell. Frames are handed out by a UI-thread drain, so the cell is filled
  // before the handler can run.
  auto port = std::make_shared<std::int64_t>(0);
  std::weak_ptr<bool> alive = alive_;
  *port = hub.open([&hub, port, alive, onFrame = std::move(onFrame)](Frame frame) {
    hub.close(*port);  // single use
    if (alive.expired()) return;
    onFrame(std::move(frame));
  });
  if (!binding->dispatch(functionId, *port, arguments.bytes())) {
    // No answer will come for this port, so it is closed here instead of by its handler.
    hub.close(*port);
    postToUiThread([onFailure = std::move(onFailure)] {
      onFailure(EngineCallError::protocol(std::nullopt, "the engine allocated no argument buffer"));
    });
    return false;
  }
  return true;
}

template <class T>
void EngineBridge::call(std::int32_t functionId, wire::WireWriter arguments, AnswerCodec<T> codec, EngineDone<T> done) {
  // The answer path and the failure path both need `done`, though just one of them runs, so they
  // share it.
  auto shared = std::make_shared<EngineDone<T>>(std::move(done));
  std::weak_ptr<bool> alive = alive_;
  send(
      functionId, arguments,
      [shared, codec = std::move(codec)](Frame frame) { (*shared)(readAnswer<T>(frame.bytes(), codec)); },
      [shared, alive](EngineCallError error) {
        // The failure is posted, so the bridge may be gone by the time it arrives.
        if (!alive.expired()) (*shared)(fail(std::move(error)));
      });
}

// The stream is returned at once, and every failure, including a missing binding, reaches the
// listener as the stream's end. The hub is captured by reference and used again on cancel, so it
// must outlive the subscription.
template <class T>
EngineStream<T> EngineBridge::watch(std::int32_t functionId, wire::WireWriter leading, AnswerCodec<T> codec) {
  EngineStream<T> stream;
  auto controller = stream.controller();
  EngineBinding* binding = library_->binding();
  if (binding == nullptr) {
    postToUiThread([controller] { controller.end(EngineCallError::notInitialized()); });
    return stream;
  }
  PortHub& hub = binding->hub();
  auto ports = std::make_shared<std::pair<std::int64_t, std::int64_t>>(0, 0);  // stream, reply
  // Holds the port numbers but not the controller, so storing it as the cancel action does not
  // make the stream own itself. Repeated use is harmless: closing a closed port, or the initial 0,
  // does nothing.
  auto closeBoth = [&hub, ports] {
    hub.close(ports->first);
    hub.close(ports->second);
  };
  // Items wait in the stream until the listener attaches.
  ports->first = hub.open([controller, closeBoth, codec](Frame frame) {
    const auto bytes = frame.bytes();
    if (!bytes.empty() && bytes[0] == kStreamEnd) {
      closeBoth();
      controller.end();
      return;
    }
    // The item port accepts an error text whatever the codec says, so a kind 1 frame ends the
    // stream with the engine's message, not a protocol fault.
    auto item = readAnswer<T>(bytes, AnswerCodec<T>{codec.decode, true});
    if (!item) {
      // The ports close before the end is delivered, because the end can run listener code
      // straight away.
      closeBoth();
      controller.end(std::move(item.error()));
      return;
    }
    controller.add(std::move(*item));
  });
  // The watch call's own answer: nothing on success; a refusal ends the stream.
  ports->second = hub.open([&hub, ports, controller, closeBoth](Frame frame) {
    hub.close(ports->second);
    auto answer = readAnswer<Nothing>(frame.bytes(), nothing());
    // Success leaves the item port open; the stream then lives until an end frame, a bad item or a
    // cancel.
    if (!answer) {
      closeBoth();
      controller.end(std::move(answer.error()));
    }
  });
  controller.onCancel(closeBoth);
  // The engine learns where to post items from this last argument, the port number as decimal
  // text. In a fresh hub the item port is 1 and the reply port 2, so the text is "1". It can be
  // written only after the port is open.
  leading.text(std::to_string(ports->first));
  if (!binding->dispatch(functionId, ports->second, leading.bytes())) {
    closeBoth();
    postToUiThread([controller] {
      controller.end(EngineCallError::protocol(std::nullopt, "the engine allocated no argument buffer"));
    });
  }
  return stream;
}

// Like the other dashboard commands here, it declares no error text, so a kind 1 frame would be a
// protocol fault.
void EngineBridge::addFallbackConnection(wire::AddFallbackConnectionCommand command,
                                         EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out;
  wire::encode(out, command);
  call(engine_function::kAddFallbackConnection, std::move(out), record<wire::DashboardCommandResult>(),
       std::move(done));
}

// The value is passed on as the engine's unsigned 64-bit number; narrowing is left to the caller.
void EngineBridge::clearPrivateCache(EngineDone<std::uint64_t> done) {
  call(engine_function::kClearPrivateCache, {},
       AnswerCodec<std::uint64_t>{[](wire::WireReader& in) { return in.u64(); }, true}, std::move(done));
}

void EngineBridge::clearTransferRecords(wire::TransferDirection direction,
                                        EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out;
  out.enumeration(direction);
  call(engine_function::kClearTransferRecords, std::move(out), record<wire::DashboardCommandResult>(),
       std::move(done));
}

void EngineBridge::controlTransfer(std::string transferId, wire::DashboardTransferAction action,
                                   EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out = textArgument(transferId);
  // Arguments carry no names, so their order is the contract: the transfer first, then the action.
  out.enumeration(action);
  call(engine_function::kControlTransfer, std::move(out), record<wire::DashboardCommandResult>(), std::move(done));
}

void EngineBridge::dashboardSnapshot(EngineDone<wire::DashboardSnapshot> done) {
  call(engine_function::kDashboardSnapshot, {}, record<wire::DashboardSnapshot>(), std::move(done));
}

void EngineBridge::decideConflict(wire::DecideConflictCommand command, EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out;
  wire::encode(out, command);
  call(engine_function::kDecideConflict, std::move(out), record<wire::DashboardCommandResult>(), std::move(done));
}

void EngineBridge::decideIncoming(wire::DecideIncomingCommand command, EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out;
  wire::encode(out, command);
  call(engine_function::kDecideIncoming, std::move(out), record<wire::DashboardCommandResult>(), std::move(done));
}

void EngineBridge::deleteTransferRecord(std::string transferId, EngineDone<wire::DashboardCommandResult> done) {
  call(engine_function::kDeleteTransferRecord, textArgument(transferId), record<wire::DashboardCommandResult>(),
       std::move(done));
}

void EngineBridge::engineVersion(EngineDone<std::string> done) {
  call(engine_function::kEngineVersion, {}, text(false), std::move(done));
}

// Unlike the command results, this answer may be an error text, hence the `true`.
void EngineBridge::fallbackConnectionDetails(EngineDone<wire::FallbackConnectionDetails> done) {
  call(engine_function::kFallbackConnectionDetails, {}, record<wire::FallbackConnectionDetails>(true),
       std::move(done));
}

void EngineBridge::ingestNativeDiscovery(wire::NativeDiscoveryObservation observation, EngineDone<Nothing> done) {
  wire::WireWriter out;
  wire::encode(out, observation);
  call(engine_function::kIngestNativeDiscovery, std::move(out), nothing(true), std::move(done));
}

void EngineBridge::initializeDashboardEngine(wire::DashboardEngineConfig config,
                                             EngineDone<wire::DashboardEngineInitialization> done) {
  wire::WireWriter out;
  wire::encode(out, config);
  call(engine_function::kInitializeDashboardEngine, std::move(out), record<wire::DashboardEngineInitialization>(true),
       std::move(done));
}

void EngineBridge::initializeEngine(EngineDone<Nothing> done) {
  call(engine_function::kInitializeEngine, {}, nothing(), std::move(done));
}

void EngineBridge::nativeNetworkChanged(EngineDone<Nothing> done) {
  call(engine_function::kNativeNetworkChanged, {}, nothing(true), std::move(done));
}

void EngineBridge::recordReceiveDiagnostic(std::string line, EngineDone<Nothing> done) {
  call(engine_function::kRecordReceiveDiagnostic, textArgument(line), nothing(), std::move(done));
}

void EngineBridge::refreshDashboard(EngineDone<wire::DashboardCommandResult> done) {
  call(engine_function::kRefreshDashboard, {}, record<wire::DashboardCommandResult>(), std::move(done));
}

void EngineBridge::removeNativeDiscovery(std::string instance, EngineDone<Nothing> done) {
  call(engine_function::kRemoveNativeDiscovery, textArgument(instance), nothing(true), std::move(done));
}

void EngineBridge::retryTransfer(std::string transferId, EngineDone<wire::DashboardCommandResult> done) {
  call(engine_function::kRetryTransfer, textArgument(transferId), record<wire::DashboardCommandResult>(),
       std::move(done));
}

void EngineBridge::retryTransferWithLinkPolicy(std::string transferId, bool linkPolicy,
                                               EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out = textArgument(transferId);
  // The flag must follow the transfer's id, as the engine reads arguments by position.
  out.boolean(linkPolicy);
  call(engine_function::kRetryTransferWithLinkPolicy, std::move(out), record<wire::DashboardCommandResult>(),
       std::move(done));
}

void EngineBridge::setAutoReceiveRule(wire::SetAutoReceiveRuleCommand command,
                                      EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out;
  wire::encode(out, command);
  call(engine_function::kSetAutoReceiveRule, std::move(out), record<wire::DashboardCommandResult>(), std::move(done));
}

void EngineBridge::setNativeDiscoveryStatus(wire::DiscoveryStatus status, EngineDone<Nothing> done) {
  wire::WireWriter out;
  out.enumeration(status);
  call(engine_function::kSetNativeDiscoveryStatus, std::move(out), nothing(true), std::move(done));
}

void EngineBridge::startSend(wire::StartSendCommand command, EngineDone<wire::DashboardCommandResult> done) {
  wire::WireWriter out;
  wire::encode(out, command);
  call(engine_function::kStartSend, std::move(out), record<wire::DashboardCommandResult>(), std::move(done));
}

void EngineBridge::textTransferPath(std::string transferId, EngineDone<std::string> done) {
  call(engine_function::kTextTransferPath, textArgument(transferId), text(true), std::move(done));
}

void EngineBridge::transferRevealPath(std::string transferId, EngineDone<std::string> done) {
  call(engine_function::kTransferRevealPath, textArgument(transferId), text(true), std::move(done));
}

void EngineBridge::unblockDevice(std::string deviceId, EngineDone<wire::DashboardCommandResult> done) {
  call(engine_function::kUnblockDevice, textArgument(deviceId), record<wire::DashboardCommandResult>(),
       std::move(done));
}

void EngineBridge::updateLocalDeviceDisplayName(std::string name, EngineDone<wire::DashboardCommandResult> done) {
  call(engine_function::kUpdateLocalDeviceDisplayName, textArgument(name), record<wire::DashboardCommandResult>(),
       std::move(done));
}

EngineStream<wire::DashboardSnapshot> EngineBridge::watchDashboard() {
  return watch(engine_function::kWatchDashboard, {}, record<wire::DashboardSnapshot>());
}

// The transfer's id goes first; `watch` appends the item port after it.
EngineStream<wire::TransferDetailSnapshot> EngineBridge::watchTransferDetails(std::string transferId) {
  return watch(engine_function::kWatchTransferDetails, textArgument(transferId),
               record<wire::TransferDetailSnapshot>());
}

// The body of `readAnswer` lives in this source file, so other source files can link only against
// the types instantiated here. Using it elsewhere with a new type needs another line.
template Result<wire::DashboardSnapshot, EngineCallError> readAnswer(std::span<const std::uint8_t>,
                                                                     const AnswerCodec<wire::DashboardSnapshot>&);
template Result<std::string, EngineCallError> readAnswer(std::span<const std::uint8_t>,
                                                         const AnswerCodec<std::string>&);
template Result<Nothing, EngineCallError> readAnswer(std::span<const std::uint8_t>, const AnswerCodec<Nothing>&);

}  // namespace tarnuvo::ui
