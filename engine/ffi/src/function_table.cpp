/*
 * Turns a numbered call into a job and posts its answer. decode_call picks a decoder by id; the
 * decoder reads the arguments at once and returns a Job. When it runs, the job fetches the code
 * from the process-wide EngineFunctions table, calls it and posts a frame to the reply port.
 * kTable and kDecoders are both indexed by id minus one, so their rows must keep the same order.
 * The interface text and its fingerprint come from kTable and kRecords, not from the C++ types
 * that drive the decoding, so the two descriptions must be changed together.
 */
#include "tarnuvo/ffi/function_table.hpp"

#include <array>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarnuvo/commands/relay_commands.hpp"
#include "tarnuvo/relay/relay_commands.hpp"
#include "tarnuvo/commands/device_name.hpp"
#include "tarnuvo/commands/fallback_connections.hpp"
#include "tarnuvo/commands/transfer_commands.hpp"
#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/commands/trust_commands.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/ffi/discovery_functions.hpp"
#include "tarnuvo/ffi/engine_services.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/files/receive_facts.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/receive_events.hpp"

namespace tarnuvo::ffi {
namespace {

using state::WireReader;
using state::WireWriter;
using enum AnswerFamily;

// Row n - 1 holds id n, which find_function relies on. The argument and answer columns are only
// text here: changing one alters the fingerprint but not what is read or written, since that
// follows from the member types of EngineFunctions.
constexpr std::array<FunctionInfo, kFunctionCount> kTable{{
    {1, "add_fallback_connection", "AddFallbackConnectionCommand", "DashboardCommandResult", command_result, ""},
    {2, "clear_private_cache", "", "u64", text_error, ""},
    {3, "clear_transfer_records", "TransferDirection", "DashboardCommandResult", command_result, ""},
    {4, "configure_relay_server", "bool,optional<u16>", "DashboardCommandResult", command_result, ""},
    {5, "control_transfer", "text,DashboardTransferAction", "DashboardCommandResult", command_result, ""},
    {6, "dashboard_relay_snapshot_default", "", "DashboardRelaySnapshot", value, ""},
    {7, "dashboard_snapshot", "", "DashboardSnapshot", value, ""},
    {8, "decide_conflict", "DecideConflictCommand", "DashboardCommandResult", command_result, ""},
    {9, "decide_incoming", "DecideIncomingCommand", "DashboardCommandResult", command_result, ""},
    {10, "delete_transfer_record", "text", "DashboardCommandResult", command_result, ""},
    {11, "engine_version", "", "text", value, ""},
    {12, "execute_engine_command", "text,stream", "", stream, "EngineCommandEvent"},
    {13, "fallback_connection_details", "", "FallbackConnectionDetails", text_error, ""},
    {14, "ingest_native_discovery", "NativeDiscoveryObservation", "", text_error, ""},
    {15, "initialize_dashboard_engine", "DashboardEngineConfig", "DashboardEngineInitialization", text_error, ""},
    {16, "initialize_engine", "", "", nothing, ""},
    {17, "join_relay_server", "text", "DashboardCommandResult", command_result, ""},
    {18, "native_network_changed", "", "", text_error, ""},
    {19, "record_receive_diagnostic", "text", "", nothing, ""},
    {20, "refresh_dashboard", "", "DashboardCommandResult", command_result, ""},
    {21, "regenerate_relay_join_code", "", "DashboardCommandResult", command_result, ""},
    {22, "register_native_directory", "text", "text", text_error, ""},
    {23, "register_native_file", "i32", "", text_error, ""},
    {24, "relay_qr_payload", "", "text", text_error, ""},
    {25, "release_native_directory", "text", "bool", value, ""},
    {26, "release_native_file", "text", "", text_error, ""},
    {27, "remove_native_discovery", "text", "", text_error, ""},
    {28, "remove_relay_server", "text", "DashboardCommandResult", command_result, ""},
    {29, "retry_transfer", "text", "DashboardCommandResult", command_result, ""},
    {30, "retry_transfer_with_link_policy", "text,bool", "DashboardCommandResult", command_result, ""},
    {31, "revoke_relay_client", "text", "DashboardCommandResult", command_result, ""},
    {32, "set_auto_receive_rule", "SetAutoReceiveRuleCommand", "DashboardCommandResult", command_result, ""},
    {33, "set_native_discovery_status", "DiscoveryStatus", "", text_error, ""},
    {34, "start_send", "StartSendCommand", "DashboardCommandResult", command_result, ""},
    {35, "text_transfer_path", "text", "text", text_error, ""},
    {36, "transfer_reveal_path", "text", "text", text_error, ""},
    {37, "unblock_device", "text", "DashboardCommandResult", command_result, ""},
    {38, "update_local_device_display_name", "text", "DashboardCommandResult", command_result, ""},
    {39, "watch_dashboard", "stream", "", stream, "DashboardSnapshot"},
    {40, "watch_directory_files", "callback(text->text),callback(text->bool)", "", callback_registration, ""},
    {41, "watch_receive_files", "callback(text,bool,bool->text)", "", callback_registration, ""},
    {42, "watch_transfer_details", "text,stream", "", stream, "TransferDetailSnapshot"},
}};

// Every record of the interface, its fields in wire order.
constexpr std::string_view kRecords =
    "DashboardSnapshot{revision:u64,discoveryStatus:DiscoveryStatus,devices:list<DashboardDevice>,"
    "autoReceiveRules:list<DashboardAutoReceiveRule>,receiveDirectory:text,localDeviceName:text,localDeviceId:text,"
    "listenerPort:u16,blockedDevices:list<DashboardBlockedDevice>,incomingOffers:list<IncomingOffer>,"
    "missedOffers:list<IncomingOffer>,conflictRequests:list<ConflictRequest>,transfers:list<TransferTask>,"
    "diagnostics:list<text>,relay:DashboardRelaySnapshot}\n"
    "DashboardDevice{id:text,name:text,platform:text,addresses:list<text>,reachable:bool,verified:bool,identity:text,"
    "autoReceive:bool,relayName:text,relayCapable:bool}\n"
    "DashboardAutoReceiveRule{deviceId:text,deviceName:text,enabled:bool,maxTotalBytes:u64,maxEntryCount:u64}\n"
    "DashboardBlockedDevice{deviceId:text,deviceName:text}\n"
    "IncomingOffer{id:text,peerName:text,peerId:text,itemCount:u64,itemName:text,totalBytes:u64,isText:bool,"
    "isClipboard:bool,contentKind:u8,textPreview:optional<text>}\n"
    "ConflictRequest{id:text,peerPlatform:text,fileName:text,kind:i32}\n"
    "TransferTask{id:text,peerName:text,peerId:text,itemPath:text,itemCount:u64,skippedCount:u64,isText:bool,"
    "isClipboard:bool,contentKind:u8,textPreview:optional<text>,direction:TransferDirection,status:TransferTaskStatus,"
    "totalBytes:u64,verifiedBytes:u64,transferredBytes:u64,bytesPerSecond:u64,elapsedMs:u64,averageBytesPerSecond:u64,"
    "conflictPolicy:optional<DashboardConflictPolicy>,errorCode:optional<text>,failureStage:optional<text>,"
    "failureDetail:optional<text>,symlinkSummary:optional<SymlinkSummary>}\n"
    "SymlinkSummary{packages:list<text>,looseLinks:list<text>,omittedCount:u32}\n"
    "DashboardRelaySnapshot{enabled:bool,fixedPort:optional<u16>,portConflict:bool,port:u16,addresses:list<text>,"
    "onlineClients:list<DashboardRelayClient>,authorizedClients:list<DashboardRelayClient>,"
    "savedRelays:list<DashboardSavedRelay>}\n"
    "DashboardRelayClient{deviceId:text,name:text,platform:text,online:bool}\n"
    "DashboardSavedRelay{relayId:text,name:text,addresses:list<text>,connected:bool,status:text}\n"
    "DashboardCommandResult{snapshot:DashboardSnapshot,error:optional<DashboardErrorCode>}\n"
    "StartSendCommand{peerId:text,items:list<SelectedFileMetadata>,contentKind:u8}\n"
    "SelectedFileMetadata{path:text,name:text,size:u64,isDirectory:bool,isText:bool,isClipboard:bool}\n"
    "DecideIncomingCommand{offerId:text,action:DashboardIncomingAction,conflictPolicy:DashboardConflictPolicy}\n"
    "DecideConflictCommand{conflictId:text,decision:DashboardConflictDecision}\n"
    "SetAutoReceiveRuleCommand{deviceId:text,enabled:bool}\n"
    "AddFallbackConnectionCommand{connectionText:text}\n"
    "DashboardEngineConfig{supportDirectory:text,receiveDirectory:text,deviceName:text,nativeDiscovery:bool,"
    "relayPeerIdentities:bool}\n"
    "DashboardEngineInitialization{localDeviceId:text,localDeviceName:text,listenerPort:u16}\n"
    "NativeDiscoveryObservation{instance:text,id:text,name:text,addresses:list<text>,capabilities:list<text>,"
    "ttlSeconds:u32}\n"
    "FallbackConnectionDetails{addresses:list<text>,connectionText:text,expiresAt:u64}\n"
    "TransferDetailSnapshot{transferId:text,peerCode:optional<text>,peerAddress:optional<text>,peerPlatform:text,"
    "peakBytesPerSecond:u64,itemCount:u64,fileCount:u64,completedItemCount:u64,transferringItemCount:u64,"
    "waitingItemCount:u64,items:list<TransferDetailItem>,omittedItemCount:u32}\n"
    "TransferDetailItem{name:text,isDirectory:bool,fileCount:u64,completedFileCount:u64,totalBytes:u64,"
    "transferredBytes:u64,bytesPerSecond:u64,durationMs:u64,status:TransferDetailItemStatus,"
    "activeChild:optional<TransferActiveChild>}\n"
    "TransferActiveChild{name:text,totalBytes:u64,transferredBytes:u64}\n"
    "EngineCommandEvent{sequence:u32,kind:EngineCommandEventKind,command:text,engineVersion:text,firstValue:u32,"
    "secondValue:u32}\n"
    "DiscoveryStatus[loading,ready,denied,wirelessDataDenied]\n"
    "TransferDirection[send,receive]\n"
    "TransferTaskStatus[awaitingAcceptance,preparing,transferring,retrying,paused,failed,completed,cancelled]\n"
    "DashboardConflictPolicy[ask,rename,overwrite,skip]\n"
    "DashboardErrorCode[unblockUnavailable,peerUnavailable,invalidSelection,offerUnavailable,transferNotRetryable,"
    "transferNotControllable,conflictUnavailable,invalidConnection,connectionExpired,connectionTampered,"
    "selfConnection,invalidDeviceName,deviceNameUnavailable,autoReceiveInvalidIdentity,autoReceiveNotVerified,"
    "autoReceiveUnavailable,deviceAlreadyListed,relayNotSupported,relayInvalidPort,relayLimitReached,relayNotFound,"
    "relayUnavailable]\n"
    "DashboardIncomingAction[accept,reject,block]\n"
    "DashboardTransferAction[pause,resume,cancel]\n"
    "DashboardConflictDecision[overwrite,skip,rename]\n"
    "TransferDetailItemStatus[waiting,transferring,completed]\n"
    "EngineCommandEventKind[first,last]\n";

// These words are part of the fingerprinted text, so rewording one changes the fingerprint. The
// switch has no default label, which lets compiler warnings point at a family added without a
// word.
std::string_view family_word(AnswerFamily family) {
  switch (family) {
    case command_result: return "command_result";
    case text_error: return "text_error";
    case value: return "value";
    case nothing: return "nothing";
    case stream: return "stream";
    case callback_registration: return "callback_registration";
  }
  return "nothing";
}

// Thrown inside a job when no engine code is installed for its id.
struct FunctionUnavailable {};

// ---- arguments ----

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  // After a failed read a reader still returns some value; decode_with discards it once finish
  // reports the error.
  static std::string read(WireReader& in) { return in.text(); }
};
template <>
struct ArgReader<bool> {
  static bool read(WireReader& in) { return in.boolean(); }
};
template <>
struct ArgReader<std::int32_t> {
  static std::int32_t read(WireReader& in) { return in.i32(); }
};
// std::optional is a class type too, but this full specialisation is chosen over the constrained
// one for classes further down. The same holds for the text, stream and callback readers.
template <>
struct ArgReader<std::optional<std::uint16_t>> {
  static std::optional<std::uint16_t> read(WireReader& in) {
    // The port is on the wire only when the presence flag says so; an absent value consumes
    // nothing more.
    if (!in.present()) return std::nullopt;
    const std::uint16_t port = in.u16();
    // A port that could not be read also comes back as nullopt, but the reader keeps the failure,
    // so it is not mistaken for an absent port.
    if (!in.ok()) return std::nullopt;
    return port;
  }
};
template <class E>
  requires std::is_enum_v<E>
struct ArgReader<E> {
  // One reader serves each enum argument, such as TransferDirection or DashboardTransferAction;
  // the reader is told the enum type.
  static E read(WireReader& in) { return in.enumeration<E>(); }
};
template <>
struct ArgReader<StreamSinkPtr> {
  static StreamSinkPtr read(WireReader& in) {
    // The reply port of a stream travels as text and must parse before a sink is made.
    const std::string text = in.text();
    if (!in.ok()) return nullptr;
    const auto port = parse_stream_port(text);
    if (!port) {
      // The text itself was readable, so the failure has to be recorded by hand; without it the
      // call would go on with a null sink.
      in.fail({state::WireDecodeKind::invalid_stream_port, std::monostate{}});
      return nullptr;
    }
    return std::make_shared<StreamSink>(*port);
  }
};
template <>
struct ArgReader<UiCallbackPtr> {
  static UiCallbackPtr read(WireReader& in) {
    const std::uint64_t handle = in.u64();
    if (!in.ok()) return nullptr;
    // The callback argument is just a 64-bit handle on the wire. The shared pointer lets the code
    // that receives it keep the callback beyond the job.
    return std::make_shared<UiCallback>(handle);
  }
};
template <class T>
  requires std::is_class_v<T>
struct ArgReader<T> {
  static T read(WireReader& in) {
    // Value-initialised, so the fields are defined even when an earlier argument failed and decode
    // is skipped.
    T value{};
    if (in.ok()) decode(in, value);
    return value;
  }
};

// ---- answers ----

void write_value(WireWriter& out, const std::string& value) { out.text(value); }
// Beware of string literals: a const char* converts to bool more readily than to std::string, so
// it would pick this overload. Wrap text in std::string first.
void write_value(WireWriter& out, bool value) { out.boolean(value); }
void write_value(WireWriter& out, std::uint64_t value) { out.u64(value); }
template <class T>
  requires std::is_class_v<T>
void write_value(WireWriter& out, const T& value) {
  encode(out, value);
}

// Builds the whole reply: a status byte, then the payload. A failed result gives kFrameError and
// the error text; a successful result without a value gives the single byte kFrameSuccess; a
// successful u64 gives kFrameSuccess followed by the number.
template <class R>
std::vector<std::uint8_t> answer_frame(const R& outcome) {
  WireWriter out;
  // Any type with callable has_value and error members is treated as a result. A command result is
  // a record whose error is a field, so it goes to the other branch and is sent as a success frame
  // with its error inside.
  if constexpr (requires { outcome.has_value(); outcome.error(); }) {
    if (!outcome) {
      out.u8(kFrameError);
      out.text(outcome.error());
    } else {
      out.u8(kFrameSuccess);
      if constexpr (!std::is_void_v<typename R::value_type>) write_value(out, *outcome);
    }
  } else {
    out.u8(kFrameSuccess);
    write_value(out, outcome);
  }
  return out.take();
}

// Deduces the answer and argument types from the member pointer, so the signature in
// EngineFunctions alone decides what is read and in what order. Reading happens now, while the
// input is at hand; the returned job does not refer to the reader.
template <class R, class... Args>
Result<Job, BridgeError> decode_with(std::function<R(Args...)> EngineFunctions::*member, std::int64_t port,
                                     WireReader& in, std::size_t data_length) {
  // Braced initialisation reads the arguments left to right.
  std::tuple<Args...> args{ArgReader<Args>::read(in)...};
  // The verdict on all arguments falls here, once. Readers run on after a failure, so no job may
  // be made before this check.
  if (auto end = in.finish(data_length); !end) {
    return fail(BridgeError{BridgeErrorKind::decode_failed, end.error()});
  }
  // The job moves its arguments into the call, so it can run only once.
  return Job([member, port, args = std::move(args)]() mutable {
    // Looked up when the job runs. The local copy also keeps the callable alive should the table
    // entry be replaced during the call.
    std::function<R(Args...)> code = engine_functions().*member;
    // An empty std::function would throw bad_function_call; this type lets decode_call tell a
    // missing function from a failure inside the code.
    if (!code) throw FunctionUnavailable{};
    if constexpr (std::is_void_v<R>) {
      std::apply(code, std::move(args));
      // A stream argument moved into the code ends its stream (when nobody
      // kept a copy) before this answer is posted.
      const std::uint8_t done = kFrameSuccess;
      // The same one-byte frame that answer_frame gives for a successful result without a value.
      post_frame(port, std::span(&done, 1));
    } else {
      R outcome = std::apply(code, std::move(args));
      // The frame is encoded only after the code has returned, so a call that throws posts no
      // success frame from here.
      post_frame(port, answer_frame(outcome));
    }
  });
}

using Decoder = Result<Job, BridgeError> (*)(std::int64_t, WireReader&, std::size_t);

// Makes the member pointer a template argument, which gives each function a decoder of the same
// plain pointer type, whatever its signature, so that all fit in one array.
template <auto Member>
Result<Job, BridgeError> decoder_for(std::int64_t port, WireReader& in, std::size_t data_length) {
  return decode_with(Member, port, in, data_length);
}

using F = EngineFunctions;
// Must follow the order of kTable: id 14 reads index 13 here, ingest_native_discovery, and the
// same index there. The compiler does not check this, and a swapped pair would read one function's
// arguments as another's. If kFunctionCount grows without a new row, the last entries are null.
constexpr std::array<Decoder, kFunctionCount> kDecoders{
    &decoder_for<&F::add_fallback_connection>,
    &decoder_for<&F::clear_private_cache>,
    &decoder_for<&F::clear_transfer_records>,
    &decoder_for<&F::configure_relay_server>,
    &decoder_for<&F::control_transfer>,
    &decoder_for<&F::dashboard_relay_snapshot_default>,
    &decoder_for<&F::dashboard_snapshot>,
    &decoder_for<&F::decide_conflict>,
    &decoder_for<&F::decide_incoming>,
    &decoder_for<&F::delete_transfer_record>,
    &decoder_for<&F::engine_version>,
    &decoder_for<&F::execute_engine_command>,
    &decoder_for<&F::fallback_connection_details>,
    &decoder_for<&F::ingest_native_discovery>,
    &decoder_for<&F::initialize_dashboard_engine>,
    &decoder_for<&F::initialize_engine>,
    &decoder_for<&F::join_relay_server>,
    &decoder_for<&F::native_network_changed>,
    &decoder_for<&F::record_receive_diagnostic>,
    &decoder_for<&F::refresh_dashboard>,
    &decoder_for<&F::regenerate_relay_join_code>,
    &decoder_for<&F::register_native_directory>,
    &decoder_for<&F::register_native_file>,
    &decoder_for<&F::relay_qr_payload>,
    &decoder_for<&F::release_native_directory>,
    &decoder_for<&F::release_native_file>,
    &decoder_for<&F::remove_native_discovery>,
    &decoder_for<&F::remove_relay_server>,
    &decoder_for<&F::retry_transfer>,
    &decoder_for<&F::retry_transfer_with_link_policy>,
    &decoder_for<&F::revoke_relay_client>,
    &decoder_for<&F::set_auto_receive_rule>,
    &decoder_for<&F::set_native_discovery_status>,
    &decoder_for<&F::start_send>,
    &decoder_for<&F::text_transfer_path>,
    &decoder_for<&F::transfer_reveal_path>,
    &decoder_for<&F::unblock_device>,
    &decoder_for<&F::update_local_device_display_name>,
    &decoder_for<&F::watch_dashboard>,
    &decoder_for<&F::watch_directory_files>,
    &decoder_for<&F::watch_receive_files>,
    &decoder_for<&F::watch_transfer_details>,
};

// Encodes a single text as the argument buffer of a UI callback, matching the callback(text->...)
// shapes in kTable.
std::vector<std::uint8_t> text_argument(std::string_view text) {
  WireWriter out;
  out.text(text);
  return out.take();
}

}  // namespace

std::span<const FunctionInfo> function_table() { return kTable; }

const FunctionInfo* find_function(std::int32_t id) {
  // Valid ids run from 1 to kFunctionCount inclusive; 0, negative and larger ids give null instead
  // of an index outside the table.
  if (id < 1 || id > kFunctionCount) return nullptr;
  return &kTable[static_cast<std::size_t>(id - 1)];
}

// Every character counts for the fingerprint, spacing included. Row 11 becomes "11
// engine_version() -> text value". Row 12 has no success type, so two spaces follow the arrow: "12
// execute_engine_command(text,stream) ->  stream stream<EngineCommandEvent>".
std::string interface_description() {
  std::string text;
  for (const auto& info : kTable) {
    text += std::to_string(info.id) + " " + std::string(info.name) + "(" + std::string(info.arguments) + ") -> " +
            std::string(info.success) + " " + std::string(family_word(info.family));
    if (!info.stream_item.empty()) text += " stream<" + std::string(info.stream_item) + ">";
    text += "\n";
  }
  // The record shapes come after the function rows, so a changed field alters the fingerprint even
  // when no signature does.
  text += kRecords;
  return text;
}

// Hashes the text anew on each call; nothing is cached.
std::string interface_fingerprint() { return blake3_hex(interface_description()); }

EngineFunctions& engine_functions() {
  // Created on first use and never destroyed, so a job still running while the process exits finds
  // a live table.
  static auto* functions = new EngineFunctions;
  return *functions;
}

// Sends two events to the stream, sequence 0 marked first and sequence 1 marked last, both with
// the same command text and engine version.
void execute_engine_command(std::string command, StreamSinkPtr sink) {
  if (!sink) return;
  for (std::uint32_t sequence = 0; sequence < 2; ++sequence) {
    state::EngineCommandEvent event{sequence,
                                    sequence == 0 ? state::EngineCommandEventKind::first
                                                  : state::EngineCommandEventKind::last,
                                    command, std::string(kEngineVersion), 1, 125};
    // A refused event ends the loop, so when the first is not taken the last is not tried.
    if (!sink->post_item(event)) break;
  }
}

// Gives each entry that is still empty its standard code. Running it again on the same table
// changes nothing, because by then the entries are set.
void install_landed_functions(EngineFunctions& functions) {
  // Code a subsystem installed first is kept.
  const auto fill = [](auto& member, auto code) {
    // An empty std::function tests false; that is the only sign that nobody has installed code for
    // this entry.
    if (!member) member = std::move(code);
  };
  // install_discovery_functions overwrites what it finds, so it writes to a scratch table and only
  // its entries for empty slots are taken over. A discovery function added there also needs a fill
  // line here, or it is lost with the scratch table.
  EngineFunctions discovery_functions;
  install_discovery_functions(discovery_functions);
  fill(functions.ingest_native_discovery, std::move(discovery_functions.ingest_native_discovery));
  fill(functions.native_network_changed, std::move(discovery_functions.native_network_changed));
  fill(functions.refresh_dashboard, std::move(discovery_functions.refresh_dashboard));
  fill(functions.remove_native_discovery, std::move(discovery_functions.remove_native_discovery));
  fill(functions.set_native_discovery_status, std::move(discovery_functions.set_native_discovery_status));
  // The context is fetched on each call instead of captured, so this table can be filled before an
  // engine exists and still reach one installed later.
  fill(functions.add_fallback_connection, [](state::AddFallbackConnectionCommand command) {
    return commands::add_fallback_connection(state::installed_engine_context(), command);
  });
  // The return type is spelled out because the lambda returns both fail(...) and a value, from
  // which no single type could be deduced.
  fill(functions.fallback_connection_details, []() -> TextResult<state::FallbackConnectionDetails> {
    auto details = commands::fallback_connection_details(state::installed_engine_context());
    if (!details) return fail(std::string(details.error().code()));
    return std::move(*details);
  });
  fill(functions.set_auto_receive_rule, [](state::SetAutoReceiveRuleCommand command) {
    return commands::set_auto_receive_rule(state::installed_engine_context(), command);
  });
  fill(functions.unblock_device, [](std::string device_id) {
    return commands::unblock_device(state::installed_engine_context(), device_id);
  });
  fill(functions.update_local_device_display_name, [](std::string name) {
    return commands::update_local_device_display_name(state::installed_engine_context(), name);
  });
  fill(functions.configure_relay_server, [](bool enabled, std::optional<std::uint16_t> fixed_port) {
    return commands::configure_relay_server(state::installed_engine_context(), enabled, fixed_port);
  });
  fill(functions.regenerate_relay_join_code,
       [] { return commands::regenerate_relay_join_code(state::installed_engine_context()); });
  fill(functions.revoke_relay_client, [](std::string client_id) {
    return commands::revoke_relay_client(state::installed_engine_context(), client_id);
  });
  fill(functions.join_relay_server, [](std::string relay_text) {
    return commands::join_relay_server(state::installed_engine_context(), relay_text);
  });
  fill(functions.remove_relay_server, [](std::string relay_id) {
    return commands::remove_relay_server(state::installed_engine_context(), relay_id);
  });
  // This entry has no id in kTable and cannot be called by number; relay_qr_payload calls it.
  fill(functions.relay_link_payload, []() -> TextResult<std::string> {
    auto context = state::installed_engine_context();
    // Checked first because the context is dereferenced on the next step.
    if (!context) return fail(std::string("dashboard.not_initialized"));
    auto link = relay::build_relay_qr_payload(*context);
    if (!link) return fail(std::move(link.error().code));
    return std::move(*link);
  });
  // Needs no engine: the answer is a default-constructed snapshot.
  fill(functions.dashboard_relay_snapshot_default, [] { return state::DashboardRelaySnapshot{}; });
  fill(functions.dashboard_snapshot, [] { return state::dashboard_snapshot(); });
  fill(functions.engine_version, [] { return std::string(kEngineVersion); });
  fill(functions.execute_engine_command, &ffi::execute_engine_command);
  // The edge answers the start-up failure's stable code; its cause was logged.
  fill(functions.initialize_dashboard_engine,
       [](runtime::DashboardEngineConfig config) -> TextResult<runtime::DashboardEngineInitialization> {
         // program_engine_env is called here and not while the table is filled, so the services
         // and the open-file budget are made at the first start-up call.
         auto started = runtime::initialize_dashboard_engine(std::move(config), program_engine_env());
         if (!started) return fail(std::string(started.error().code()));
         return std::move(*started);
       });
  fill(functions.initialize_engine, [] { enable_stack_capture(); });
  fill(functions.record_receive_diagnostic, [](std::string event) { state::record_receive_diagnostic_impl(event); });
  // Takes an id and answers a token; that token, not the id, is what release_native_directory
  // expects.
  fill(functions.register_native_directory, [](std::string id) -> TextResult<std::string> {
    auto token = files::register_native_directory_lease(id);
    if (!token) return fail(std::string(token.error().code()));
    return std::move(*token);
  });
  // The integer is still decoded, so a malformed call fails as a decode error; a well-formed one
  // gets this fixed error code.
  fill(functions.register_native_file, [](std::int32_t) -> TextResult<void> {
    return fail(std::string("selection.unsupported_platform"));
  });
  fill(functions.relay_qr_payload, []() -> TextResult<std::string> {
    // A missing engine is reported as an error text, before the check for missing code below,
    // which ends in a different kind of report.
    if (!state::installed_engine_context()) return fail(std::string("dashboard.not_initialized"));
    // Read from the process-wide table and not from the functions parameter, at call time, so a
    // relay_link_payload installed there by other code is the one used.
    auto payload = engine_functions().relay_link_payload;
    // Caught by the wrapper in decode_call, so the caller gets the same report as for a function
    // with no code at all.
    if (!payload) throw FunctionUnavailable{};
    return payload();
  });
  fill(functions.release_native_directory, [](std::string token) { return files::release_native_directory_lease(token); });
  // Answers success whatever the token was; nothing about the release itself is reported back.
  fill(functions.release_native_file, [](std::string token) -> TextResult<void> {
    files::release_native_file_lease(token);
    return {};
  });
  // The sink is handed over by move. The job keeps no reference, so how long the stream stays open
  // depends on who holds the sink afterwards.
  fill(functions.watch_dashboard, [](StreamSinkPtr sink) { state::watch_dashboard(std::move(sink)); });
  fill(functions.watch_transfer_details, [](std::string transfer_id, StreamSinkPtr sink) {
    commands::watch_transfer_details(std::move(transfer_id), std::move(sink));
  });
  // On success the count is sent as a u64; on failure only the error's code is sent.
  fill(functions.clear_private_cache, []() -> TextResult<std::uint64_t> {
    auto freed = commands::clear_private_cache(state::installed_engine_context());
    if (!freed) return fail(std::string(freed.error().code()));
    return *freed;
  });
  fill(functions.clear_transfer_records, [](state::TransferDirection direction) {
    return commands::clear_transfer_records(state::installed_engine_context(), direction);
  });
  fill(functions.control_transfer, [](std::string id, state::DashboardTransferAction action) {
    return commands::control_transfer(state::installed_engine_context(), std::move(id), action);
  });
  fill(functions.decide_conflict, [](state::DecideConflictCommand command) {
    return commands::decide_conflict(state::installed_engine_context(), std::move(command));
  });
  fill(functions.decide_incoming, [](state::DecideIncomingCommand command) {
    return commands::decide_incoming(state::installed_engine_context(), std::move(command));
  });
  fill(functions.delete_transfer_record, [](std::string id) {
    return commands::delete_transfer_record(state::installed_engine_context(), std::move(id));
  });
  fill(functions.retry_transfer, [](std::string id) {
    return commands::retry_transfer(state::installed_engine_context(), std::move(id));
  });
  // Shares retry_transfer with the entry above but passes the caller's link policy explicitly.
  fill(functions.retry_transfer_with_link_policy, [](std::string id, bool link_policy) {
    return commands::retry_transfer(state::installed_engine_context(), std::move(id), link_policy);
  });
  fill(functions.start_send, [](state::StartSendCommand command) {
    return commands::start_send(state::installed_engine_context(), std::move(command));
  });
  fill(functions.text_transfer_path, [](std::string id) -> TextResult<std::string> {
    auto path = commands::text_transfer_path(state::installed_engine_context(), std::move(id));
    if (!path) return fail(std::string(path.error().code()));
    return std::move(*path);
  });
  fill(functions.transfer_reveal_path, [](std::string id) -> TextResult<std::string> {
    auto path = commands::transfer_reveal_path(state::installed_engine_context(), std::move(id));
    if (!path) return fail(std::string(path.error().code()));
    return std::move(*path);
  });
  // Registers two UI callbacks, one that opens a source by its locator and one that releases it by
  // lease id. The lambdas capture the shared pointers by value, so both callbacks live as long as
  // the registered functions do, well past this job.
  fill(functions.watch_directory_files, [](UiCallbackPtr opener, UiCallbackPtr releaser) {
    files::NativeSourceCallbacks callbacks;
    callbacks.open_callback = [opener](std::string locator) {
      return invoke_text_callback(opener, text_argument(locator), "file.source_permission");
    };
    callbacks.release_callback = [releaser](std::string lease_id) {
      return invoke_bool_callback(releaser, text_argument(lease_id), false);
    };
    files::watch_directory_files(std::move(callbacks));
  });
  fill(functions.watch_receive_files, [](UiCallbackPtr receiver) {
    // The three values are written in the order path, album, reserved, which must match
    // callback(text,bool,bool->text) in kTable; swapping the two flags would go unnoticed, as both
    // are bools.
    files::watch_receive_files([receiver](std::string path, bool album, bool reserved) {
      WireWriter out;
      out.text(path);
      out.boolean(album);
      out.boolean(reserved);
      return invoke_text_callback(receiver, out.take(), std::string());
    });
  });
}

// Reads the arguments straight away and returns a job that runs the function later. An unknown id
// or bad arguments come back as a BridgeError and nothing is posted here, so answering the port is
// then up to the caller.
Result<Job, BridgeError> decode_call(std::int32_t id, std::int64_t port, WireReader& in, std::size_t data_length) {
  // Must come before the array access: id 0 would turn into a huge unsigned index.
  if (!find_function(id)) return fail(BridgeError{BridgeErrorKind::unknown_function, id});
  auto job = kDecoders[static_cast<std::size_t>(id - 1)](port, in, data_length);
  // A decoding error is passed on unwrapped, since there is no job to guard.
  if (!job) return job;
  // Unavailability is found when the job runs, so that code installed after
  // the call was queued still answers it.
  return Job([inner = std::move(*job), port]() mutable {
    try {
      // Only FunctionUnavailable is handled here; any other exception from the engine code passes
      // through to whoever runs the job.
      inner();
    } catch (const FunctionUnavailable&) {
      // Posted to the same reply port, so a call without code still gets an answer.
      post_failure_report(port, BridgeError{BridgeErrorKind::function_unavailable, std::monostate{}}.report());
    }
  });
}

}  // namespace tarnuvo::ffi
