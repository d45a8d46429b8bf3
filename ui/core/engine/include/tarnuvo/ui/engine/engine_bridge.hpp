#pragma once
// One call per engine function the interface uses, over the loaded engine
// library. Arguments are encoded by the interface codec into a buffer of the
// library's allocator; the single answer frame arrives on a reply port of
// the hub and completes the call on the UI thread:
//   0 and the value                success;
//   1 and a text                   the engine's error text (only for the
//                                  functions that answer one; otherwise a
//                                  protocol fault);
//   3 and a text                   a failure report;
//   2, anything else, or a payload that does not decode exactly
//                                  a protocol fault.
// Before the library is loaded every call fails with not_initialized and
// nothing is sent. Completions run later, never inside the call, and not
// at all once the bridge is gone. There is no time-out: the engine answers
// every call it took.
//
// The two watches answer a stream at once. Its port buffers what arrives
// until the listener attaches; items are success frames, 2 ends it, 1 or 3
// end it with that error. The watch call's own reply port is listened to as
// well: a refused argument or a missing function is reported only there,
// and ends the stream with that error.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/interface_codec/interface_records.hpp"
#include "tarnuvo/interface_codec/snapshot_codec.hpp"
#include "tarnuvo/ui/engine/engine_error.hpp"
#include "tarnuvo/ui/engine/engine_library.hpp"
#include "tarnuvo/ui/engine/engine_stream.hpp"

namespace tarnuvo::ui {

namespace wire = tarnuvo::interface_codec;

// The engine function ids this interface calls.
namespace engine_function {
inline constexpr std::int32_t kAddFallbackConnection = 1;
inline constexpr std::int32_t kClearPrivateCache = 2;
inline constexpr std::int32_t kClearTransferRecords = 3;
inline constexpr std::int32_t kControlTransfer = 5;
inline constexpr std::int32_t kDashboardSnapshot = 7;
inline constexpr std::int32_t kDecideConflict = 8;
inline constexpr std::int32_t kDecideIncoming = 9;
inline constexpr std::int32_t kDeleteTransferRecord = 10;
inline constexpr std::int32_t kEngineVersion = 11;
inline constexpr std::int32_t kFallbackConnectionDetails = 13;
inline constexpr std::int32_t kIngestNativeDiscovery = 14;
inline constexpr std::int32_t kInitializeDashboardEngine = 15;
inline constexpr std::int32_t kInitializeEngine = 16;
inline constexpr std::int32_t kNativeNetworkChanged = 18;
inline constexpr std::int32_t kRecordReceiveDiagnostic = 19;
inline constexpr std::int32_t kRefreshDashboard = 20;
inline constexpr std::int32_t kRemoveNativeDiscovery = 27;
inline constexpr std::int32_t kRetryTransfer = 29;
inline constexpr std::int32_t kRetryTransferWithLinkPolicy = 30;
inline constexpr std::int32_t kSetAutoReceiveRule = 32;
inline constexpr std::int32_t kSetNativeDiscoveryStatus = 33;
inline constexpr std::int32_t kStartSend = 34;
inline constexpr std::int32_t kTextTransferPath = 35;
inline constexpr std::int32_t kTransferRevealPath = 36;
inline constexpr std::int32_t kUnblockDevice = 37;
inline constexpr std::int32_t kUpdateLocalDeviceDisplayName = 38;
inline constexpr std::int32_t kWatchDashboard = 39;
inline constexpr std::int32_t kWatchTransferDetails = 42;
}  // namespace engine_function

// A call's success without a value.
using Nothing = std::monostate;

template <class T>
using EngineDone = std::function<void(Result<T, EngineCallError>)>;

// How an answer frame is read: the success value's decoder, and whether the
// function answers an error text.
template <class T>
struct AnswerCodec {
  std::function<T(wire::WireReader&)> decode;
  bool textError = false;
};

// Reads one answer frame (its first byte included) by the rules above.
template <class T>
Result<T, EngineCallError> readAnswer(std::span<const std::uint8_t> frame, const AnswerCodec<T>& codec);

class EngineBridge {
 public:
  explicit EngineBridge(EngineLibrary& library);
  ~EngineBridge();
  EngineBridge(const EngineBridge&) = delete;
  EngineBridge& operator=(const EngineBridge&) = delete;

  bool initialized() const { return library_->binding() != nullptr; }

  void addFallbackConnection(wire::AddFallbackConnectionCommand command, EngineDone<wire::DashboardCommandResult> done);
  void clearPrivateCache(EngineDone<std::uint64_t> done);
  void clearTransferRecords(wire::TransferDirection direction, EngineDone<wire::DashboardCommandResult> done);
  void controlTransfer(std::string transferId, wire::DashboardTransferAction action,
                       EngineDone<wire::DashboardCommandResult> done);
  void dashboardSnapshot(EngineDone<wire::DashboardSnapshot> done);
  void decideConflict(wire::DecideConflictCommand command, EngineDone<wire::DashboardCommandResult> done);
  void decideIncoming(wire::DecideIncomingCommand command, EngineDone<wire::DashboardCommandResult> done);
  void deleteTransferRecord(std::string transferId, EngineDone<wire::DashboardCommandResult> done);
  void engineVersion(EngineDone<std::string> done);
  void fallbackConnectionDetails(EngineDone<wire::FallbackConnectionDetails> done);
  void ingestNativeDiscovery(wire::NativeDiscoveryObservation observation, EngineDone<Nothing> done);
  void initializeDashboardEngine(wire::DashboardEngineConfig config,
                                 EngineDone<wire::DashboardEngineInitialization> done);
  void initializeEngine(EngineDone<Nothing> done);
  void nativeNetworkChanged(EngineDone<Nothing> done);
  void recordReceiveDiagnostic(std::string line, EngineDone<Nothing> done);
  void refreshDashboard(EngineDone<wire::DashboardCommandResult> done);
  void removeNativeDiscovery(std::string instance, EngineDone<Nothing> done);
  void retryTransfer(std::string transferId, EngineDone<wire::DashboardCommandResult> done);
  void retryTransferWithLinkPolicy(std::string transferId, bool linkPolicy,
                                   EngineDone<wire::DashboardCommandResult> done);
  void setAutoReceiveRule(wire::SetAutoReceiveRuleCommand command, EngineDone<wire::DashboardCommandResult> done);
  void setNativeDiscoveryStatus(wire::DiscoveryStatus status, EngineDone<Nothing> done);
  void startSend(wire::StartSendCommand command, EngineDone<wire::DashboardCommandResult> done);
  void textTransferPath(std::string transferId, EngineDone<std::string> done);
  void transferRevealPath(std::string transferId, EngineDone<std::string> done);
  void unblockDevice(std::string deviceId, EngineDone<wire::DashboardCommandResult> done);
  void updateLocalDeviceDisplayName(std::string name, EngineDone<wire::DashboardCommandResult> done);

  EngineStream<wire::DashboardSnapshot> watchDashboard();
  EngineStream<wire::TransferDetailSnapshot> watchTransferDetails(std::string transferId);

 private:
  // One call by id with encoded arguments.
  template <class T>
  void call(std::int32_t functionId, wire::WireWriter arguments, AnswerCodec<T> codec, EngineDone<T> done);

  using FrameHandler = std::function<void(Frame)>;
  // Opens the reply port, dispatches and hands the one frame to `onFrame`;
  // false when the library is not loaded or gave no buffer.
  bool send(std::int32_t functionId, wire::WireWriter& arguments, FrameHandler onFrame,
            std::function<void(EngineCallError)> onFailure);
  template <class T>
  EngineStream<T> watch(std::int32_t functionId, wire::WireWriter leading, AnswerCodec<T> codec);

  EngineLibrary* library_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnuvo::ui
