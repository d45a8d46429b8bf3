// A small host for one real engine, run as its own process by the
// end-to-end tests: it starts the engine the way the main program does,
// answers incoming offers from a script, and reports what the dashboard
// shows as JSON lines on standard output.
//
//   tarnuvo_e2e_engine --support DIR --receive DIR [--name NAME]
//                      [--offers accept,reject,ignore,...] [--limit SECONDS]
//                      [--decisions engine|bridge] [--io-limit SECONDS]
//
// Offers are answered in the order they appear, one script word each
// ("ignore" leaves the offer waiting); once the script is used up every
// further offer gets the default answer, "accept" until a line
// "default WORD" on standard input changes it (and drops what is left of
// the script). With "--decisions bridge" the answers go through the
// bridge's offer decision function, as the interface gives them, and are
// written as "accept", "reject" or the refusal's error code. A send starts
// as the send command starts one, from a line of tab-separated fields:
//
//   send <transfer id> <folder|files|text|clipboard> <peer device id> <ip:port> <path>...
//
// the peer (its 64-digit id, or the 32 digits an engine shows of itself)
// becomes a known device at that address, the dashboard shows the
// send task, and the engine's send task takes it from there. A line
//
//   peer <peer device id> <ip:port>
//
// makes the peer known the same way without a send (an engine started
// again knows no address of its peers until one is given). A line
//
//   bridge-send <folder|files|text|clipboard> <peer device id> <ip:port> <path>...
//
// (the peer's 32-digit id) makes the peer known through the bridge's
// discovery function, as the platform's discovery reports a device, and
// once the device list shows it reachable starts the send through the
// bridge's start-send function; the line written names the transfer id the
// engine chose, or the refusal. A line
//
//   device-send <folder|files|text|clipboard> <device list id> <path>...
//
// does the same for a device the list already shows (one a relay
// announced, say). The relay commands go through the bridge's functions
// as the interface calls them: "relay-serve" switches this device's relay
// server on, "relay-link" writes its relay link, and
// "relay-join <link>" joins the relay of that link. The host ends on
// "quit" or end of input on standard input, and by itself after the limit
// (120 s unless given), so a forgotten host never outlives its test. A line
//
//   control <transfer id> <pause|resume|cancel>
//
// controls a transfer through the bridge's function, as the interface's
// buttons do, and writes the answer. A line
//
//   watch <transfer id>
//
// watches the transfer's details as the details page does (the engine's
// detail watch, which the bridge's function hands its stream to) and writes
// each snapshot that arrives, then the stream's end.
//
// Lines written:
//   {"event":"ready","device_id":"…","port":N}
//   {"event":"start_failed","code":"…"}
//   {"event":"offer","offer_id":"…","peer":"…","name":"…","files":N,"answer":"accept"}
//   {"event":"task","transfer_id":"…","direction":"receive","status":"completed","code":"…","path":"…",
//    "verified":N,"transferred":N,"total":N,"files":N,"rate":N,"average":N,"peak":N,"elapsed_ms":N,
//    "report":"…","ms":N}   (ms: when written, in milliseconds since the host started)
//   {"event":"control","transfer_id":"…","error":"…"}
//   {"event":"details","transfer_id":"…","items":N,"completed":N,"active":N,"waiting":N,
//    "item_status":"transferring","item_done":N,"item_total":N,"item_rate":N,"ms":N,"bytes":"<hex>"}
//      (item_…: the first listed item; bytes: the stream item as the interface receives it)
//   {"event":"details_end","transfer_id":"…"}
//   {"event":"log","line":"…"}
//   {"event":"bridge_send","transfer_id":"…","error":"…"}
//   {"event":"device","id":"…","reachable":true,"relay":"…"}   (each change)
//   {"event":"relay_serve","error":"…"}
//   {"event":"relay_link","text":"…","error":"…"}
//   {"event":"relay_join","error":"…"}
//   {"event":"peer_refused","reason":"…"}
//   {"event":"limit"}
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/common/open_files.hpp"
#include "tarnuvo/ffi/engine_services.hpp"
#include "tarnuvo/ffi/function_table.hpp"
#include "tarnuvo/send/task.hpp"
#include "tarnuvo/runtime/engine_startup.hpp"
#include "tarnuvo/state/decisions.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/offers_devices.hpp"
#include "tarnuvo/state/route_table.hpp"
#include "tarnuvo/state/transfer_control.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"

namespace {

using namespace std::chrono_literals;

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::mutex output_mutex;
void emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Milliseconds since this host started, on the steady clock: when a line
// was written.
std::int64_t host_ms() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

const char* item_status_word(tarnuvo::state::TransferDetailItemStatus status) {
  using S = tarnuvo::state::TransferDetailItemStatus;
  switch (status) {
    case S::waiting: return "waiting";
    case S::transferring: return "transferring";
    case S::completed: return "completed";
  }
  return "unknown";
}

// One watcher of a transfer's details, writing each snapshot as a line.
class DetailLines final : public tarnuvo::state::SnapshotSink {
 public:
  explicit DetailLines(std::string transfer_id) : transfer_id_(std::move(transfer_id)) {}
  bool post(std::span<const std::uint8_t> item) override {
    using namespace tarnuvo;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(item.size() * 2);
    for (const std::uint8_t byte : item) {
      hex.push_back(kHex[byte >> 4]);
      hex.push_back(kHex[byte & 0xF]);
    }
    // A stream item is a success frame: its first byte, then the record.
    if (item.empty()) {
      emit(R"({"event":"details_refused","transfer_id":)" + json_text(transfer_id_) + "}");
      return true;
    }
    auto decoded = state::decode_exactly<state::TransferDetailSnapshot>(item.subspan(1));
    if (!decoded) {
      emit(R"({"event":"details_refused","transfer_id":)" + json_text(transfer_id_) + "}");
      return true;
    }
    const state::TransferDetailSnapshot& snapshot = *decoded;
    std::string line = R"({"event":"details","transfer_id":)" + json_text(transfer_id_) +
                       R"(,"items":)" + std::to_string(snapshot.item_count) +
                       R"(,"completed":)" + std::to_string(snapshot.completed_item_count) +
                       R"(,"active":)" + std::to_string(snapshot.transferring_item_count) +
                       R"(,"waiting":)" + std::to_string(snapshot.waiting_item_count);
    if (!snapshot.items.empty()) {
      const auto& first = snapshot.items.front();
      line += R"(,"item_status":)" + json_text(item_status_word(first.status)) +
              R"(,"item_done":)" + std::to_string(first.transferred_bytes) +
              R"(,"item_total":)" + std::to_string(first.total_bytes) +
              R"(,"item_rate":)" + std::to_string(first.bytes_per_second);
    }
    emit(line + R"(,"ms":)" + std::to_string(host_ms()) + R"(,"bytes":")" + hex + "\"}");
    return true;
  }
  void release() override { emit(R"({"event":"details_end","transfer_id":)" + json_text(transfer_id_) + "}"); }

 private:
  std::string transfer_id_;
};

const char* status_word(tarnuvo::state::TransferTaskStatus status) {
  using S = tarnuvo::state::TransferTaskStatus;
  switch (status) {
    case S::awaiting_acceptance: return "awaiting_acceptance";
    case S::preparing: return "preparing";
    case S::transferring: return "transferring";
    case S::retrying: return "retrying";
    case S::paused: return "paused";
    case S::failed: return "failed";
    case S::completed: return "completed";
    case S::cancelled: return "cancelled";
  }
  return "unknown";
}

struct Options {
  std::string support;
  std::string receive;
  std::string name = "e2e engine";
  std::deque<std::string> offers;  // "accept", "reject" or "ignore"
  int limit_seconds = 120;
  int io_limit_seconds = 0;       // outgoing sessions' I/O limit; 0: the engine's own
  bool bridge_decisions = false;  // offers answered through the bridge's function
};

std::optional<Options> parse(int argc, char** argv, std::string& problem) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      problem = "missing value after " + flag;
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--support") {
      options.support = value;
    } else if (flag == "--receive") {
      options.receive = value;
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--limit") {
      options.limit_seconds = std::atoi(value.c_str());
      if (options.limit_seconds <= 0 || options.limit_seconds > 3600) {
        problem = "--limit takes 1 to 3600 seconds";
        return std::nullopt;
      }
    } else if (flag == "--io-limit") {
      options.io_limit_seconds = std::atoi(value.c_str());
      if (options.io_limit_seconds <= 0 || options.io_limit_seconds > 120) {
        problem = "--io-limit takes 1 to 120 seconds";
        return std::nullopt;
      }
    } else if (flag == "--decisions") {
      if (value != "engine" && value != "bridge") {
        problem = "--decisions takes engine or bridge";
        return std::nullopt;
      }
      options.bridge_decisions = value == "bridge";
    } else if (flag == "--offers") {
      std::stringstream words(value);
      std::string word;
      while (std::getline(words, word, ',')) {
        if (word != "accept" && word != "reject" && word != "ignore") {
          problem = "--offers takes accept, reject and ignore words, not " + word;
          return std::nullopt;
        }
        options.offers.push_back(word);
      }
    } else {
      problem = "unknown option " + flag;
      return std::nullopt;
    }
  }
  if (options.support.empty() || options.receive.empty()) {
    problem = "--support and --receive are required";
    return std::nullopt;
  }
  return options;
}

// What the engine command does with the user's answer to an offer: the
// offer leaves the list, an accepted one becomes a task, and the waiting
// session receives the answer through its channel.
bool answer_offer(tarnuvo::state::EngineContext& context, const tarnuvo::state::IncomingOffer& offer, bool accept) {
  using namespace tarnuvo;
  state::remove_incoming_offer(offer.offer_id);
  if (accept) state::publish_task_from_offer(offer, state::DashboardConflictPolicy::rename);
  auto waiter = context.pending_offer_decisions.with([&](auto& pending) {
    auto node = pending.extract(offer.offer_id);
    return node.empty() ? nullptr : node.mapped();
  });
  if (!waiter) return false;
  if (accept) {
    context.transfer_controls.with(
        [&](auto& controls) { controls[offer.offer_id] = state::TransferControlState::running; });
  }
  state::OfferDecision decision{std::nullopt, state::DashboardConflictPolicy::rename, accept};
  return waiter->sender.send(std::move(decision)).has_value();
}

// The same answer through the bridge's function, as the interface gives it:
// "" when the engine took it, else the refusal's error code.
std::string decide_through_bridge(const tarnuvo::state::IncomingOffer& offer, bool accept) {
  using namespace tarnuvo;
  auto& decide = ffi::engine_functions().decide_incoming;
  if (!decide) return "function_unavailable";
  state::DecideIncomingCommand command{offer.offer_id,
                                       accept ? state::DashboardIncomingAction::accept
                                              : state::DashboardIncomingAction::reject,
                                       state::DashboardConflictPolicy::rename};
  const auto result = decide(std::move(command));
  if (!result.error) return {};
  return "error_" + std::to_string(static_cast<int>(*result.error));
}

std::vector<std::string> tab_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const auto tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// The content kind of a send word; nullopt for an unknown word.
std::optional<std::uint8_t> content_kind_of(const std::string& kind) {
  if (kind == "files") return 1;
  if (kind == "folder") return 2;
  if (kind == "text") return 3;
  if (kind == "clipboard") return 4;
  return std::nullopt;
}

// Makes `peer` a known device at `address`: a full device id a saved
// manual device, the 32-digit id the engine shows of itself a discovered
// device there. `peer_id` becomes the id a send names it by.
std::string make_peer_known(const std::shared_ptr<tarnuvo::state::EngineContext>& context, const std::string& peer,
                            const std::string& address, std::string& peer_id) {
  using namespace tarnuvo;
  if (const auto device = parse_hex32(peer)) {
    state::SavedManualDevice saved;
    saved.device_id = peer;
    saved.addresses = {address};
    saved.origin = "manual";
    if (!state::manual_device_route_entry(saved)) return "the address does not parse";
    state::restore_paired_devices(*context, {saved});
    peer_id = state::device_route_key(*device);
    return {};
  }
  const bool hex = peer.size() == 32 && peer.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return "the peer is not a device id";
  state::RouteEntry entry;
  entry.addresses = state::parse_socket_addrs({address});
  if (entry.addresses.empty()) return "the address does not parse";
  entry.identity = state::RouteIdentity::discovery_id(peer);
  context->paired_devices.with([&](auto& routes) { routes.insert_or_assign(peer, std::move(entry)); });
  state::notify_route_change(*context);
  peer_id = peer;
  return {};
}

// The selection the interface would give for the paths in fields[from…].
void add_items(tarnuvo::state::StartSendCommand& command, const std::string& kind,
               const std::vector<std::string>& fields, std::size_t from) {
  for (std::size_t i = from; i < fields.size(); ++i) {
    const std::filesystem::path path = fields[i];
    std::error_code ec;
    const bool directory = std::filesystem::is_directory(path, ec);
    const auto size = directory ? 0 : std::filesystem::file_size(path, ec);
    command.items.push_back(tarnuvo::files::SelectedFileMetadata{path.string(), path.filename().string(),
                                                                 ec ? 0 : size, directory, kind == "text",
                                                                 kind == "clipboard"});
  }
}

// What the send command does: the peer is made a known device at the given
// address (as a saved manual device is), the dashboard gains the send task,
// and the engine's send task is started. Returns the problem, if any.
std::string start_send(const std::shared_ptr<tarnuvo::state::EngineContext>& context, const std::string& line) {
  using namespace tarnuvo;
  const auto fields = tab_fields(line);
  if (fields.size() < 6) return "send takes an id, a kind, a peer, an address and paths";
  const std::string& id = fields[1];
  const std::string& kind = fields[2];
  state::StartSendCommand command;
  const auto content_kind = content_kind_of(kind);
  if (!content_kind) return "unknown send kind " + kind;
  command.content_kind = *content_kind;
  std::string problem = make_peer_known(context, fields[3], fields[4], command.peer_id);
  if (!problem.empty()) return problem;
  add_items(command, kind, fields, 5);
  {
    state::TransferTask task;
    task.transfer_id = id;
    task.peer_device_id = fields[3];
    // As the send command names it: the first item and the number of items.
    if (!command.items.empty()) task.local_path = command.items.front().name;
    task.file_count = command.items.size();
    task.direction = state::TransferDirection::send;
    task.status = state::TransferTaskStatus::preparing;
    task.is_text = kind == "text";
    task.is_clipboard = kind == "clipboard";
    task.send_type = command.content_kind;
    auto locked = state::lock_engine_state();
    locked->transfer_tasks.insert(locked->transfer_tasks.begin(), std::move(task));
  }
  send::spawn_send_task(context, id, std::move(command));
  return {};
}

// "control <transfer id> <pause|resume|cancel>" through the bridge's
// function; writes the refusal's error code, or "" when it was taken.
void control_through_bridge(const std::string& line) {
  using namespace tarnuvo;
  const auto fields = tab_fields(line);
  std::string error;
  std::string id = fields.size() > 1 ? fields[1] : std::string();
  const auto& control = ffi::engine_functions().control_transfer;
  if (fields.size() != 3 || !control) {
    error = "control takes a transfer id and pause, resume or cancel";
  } else {
    std::optional<state::DashboardTransferAction> action;
    if (fields[2] == "pause") action = state::DashboardTransferAction::pause;
    if (fields[2] == "resume") action = state::DashboardTransferAction::resume;
    if (fields[2] == "cancel") action = state::DashboardTransferAction::cancel;
    if (!action) {
      error = "unknown control " + fields[2];
    } else {
      const auto result = control(id, *action);
      if (result.error) error = "error_" + std::to_string(static_cast<int>(*result.error));
    }
  }
  emit(R"({"event":"control","transfer_id":)" + json_text(id) + R"(,"error":)" + json_text(error) + "}");
}

// Starts `command` through the bridge's start-send function once the
// device list shows its peer reachable (at most 60 s), and writes the
// transfer id the engine chose, or why there is none.
void start_shown_send(tarnuvo::state::StartSendCommand command) {
  using namespace tarnuvo;
  const auto refuse = [](const std::string& why) {
    emit(R"({"event":"bridge_send","transfer_id":"","error":)" + json_text(why) + "}");
  };
  const auto shown = [&] {
    const auto snapshot = state::dashboard_snapshot();
    return std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                       [&](const state::DashboardDevice& d) { return d.id == command.peer_id && d.reachable; });
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!shown() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  auto& start = ffi::engine_functions().start_send;
  if (!start) return refuse("function_unavailable");
  const auto result = start(std::move(command));
  if (result.error) return refuse("error_" + std::to_string(static_cast<int>(*result.error)));
  for (const auto& task : result.snapshot.transfer_tasks) {
    if (task.direction != state::TransferDirection::send) continue;
    emit(R"({"event":"bridge_send","transfer_id":)" + json_text(task.transfer_id) + R"(,"error":""})");
    return;
  }
  refuse("no send task shown");
}

// A send to a device the list already shows, through the bridge.
void start_device_send(const std::string& line) {
  using namespace tarnuvo;
  const auto fields = tab_fields(line);
  state::StartSendCommand command;
  const auto content_kind = fields.size() >= 4 ? content_kind_of(fields[1]) : std::nullopt;
  if (!content_kind) {
    emit(R"({"event":"bridge_send","transfer_id":"","error":"device-send takes a kind, a device and paths"})");
    return;
  }
  command.content_kind = *content_kind;
  command.peer_id = fields[2];
  add_items(command, fields[1], fields, 3);
  start_shown_send(std::move(command));
}

// The error word of a bridge command's answer: empty when it succeeded.
std::string command_error(const tarnuvo::state::DashboardCommandResult& result) {
  return result.error ? "error_" + std::to_string(static_cast<int>(*result.error)) : std::string();
}

// The relay commands, through the bridge's functions.
void run_relay_command(const std::string& line) {
  using namespace tarnuvo;
  ffi::EngineFunctions& functions = ffi::engine_functions();
  if (line == "relay-serve") {
    std::string error = "function_unavailable";
    if (functions.configure_relay_server) error = command_error(functions.configure_relay_server(true, std::nullopt));
    emit(R"({"event":"relay_serve","error":)" + json_text(error) + "}");
  } else if (line == "relay-link") {
    std::string text;
    std::string error = "function_unavailable";
    if (functions.relay_qr_payload) {
      auto link = functions.relay_qr_payload();
      error = link ? std::string() : link.error();
      if (link) text = *link;
    }
    emit(R"({"event":"relay_link","text":)" + json_text(text) + R"(,"error":)" + json_text(error) + "}");
  } else if (line.starts_with("relay-join\t")) {
    std::string error = "function_unavailable";
    if (functions.join_relay_server) error = command_error(functions.join_relay_server(line.substr(11)));
    emit(R"({"event":"relay_join","error":)" + json_text(error) + "}");
  }
}

// A send as the interface starts it: through the bridge's function, once
// the device list shows the peer reachable (at most 60 s). Writes the
// transfer id the engine chose, or why there is none.
void start_send_through_bridge(const std::string& line) {
  using namespace tarnuvo;
  const auto refuse = [](const std::string& why) {
    emit(R"({"event":"bridge_send","transfer_id":"","error":)" + json_text(why) + "}");
  };
  const auto fields = tab_fields(line);
  if (fields.size() < 5) return refuse("bridge-send takes a kind, a peer, an address and paths");
  state::StartSendCommand command;
  const auto content_kind = content_kind_of(fields[1]);
  if (!content_kind) return refuse("unknown send kind " + fields[1]);
  command.content_kind = *content_kind;
  // The peer becomes known as the platform's own discovery reports it.
  auto& ingest = ffi::engine_functions().ingest_native_discovery;
  if (!ingest) return refuse("function_unavailable");
  state::NativeDiscoveryObservation seen;
  seen.instance = "e2e-" + fields[2];
  seen.id = fields[2];
  seen.name = "e2e peer";
  seen.addresses = {fields[3]};
  seen.ttl_seconds = 300;  // the longest a discovery report lasts
  if (auto ingested = ingest(std::move(seen)); !ingested) return refuse(ingested.error());
  command.peer_id = fields[2];
  add_items(command, fields[1], fields, 4);
  start_shown_send(std::move(command));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnuvo;
  // As the main program: the soft limit on open files up to the hard one.
  (void)raise_open_file_limit();
  (void)host_ms();  // the lines' times count from here
  std::string problem;
  auto options = parse(argc, argv, problem);
  if (!options) {
    std::cerr << "tarnuvo_e2e_engine: " << problem << "\n";
    return 2;
  }

  // The hard bound: whatever happens, this process ends after the limit.
  std::thread([limit = options->limit_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(limit));
    emit(R"({"event":"limit"})");
    std::_Exit(3);
  }).detach();

  std::atomic<bool> quit{false};
  std::mutex answer_mutex;
  std::string default_answer = "accept";
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.starts_with("bridge-send\t")) {
        start_send_through_bridge(line);
        continue;
      }
      if (line.starts_with("device-send\t")) {
        start_device_send(line);
        continue;
      }
      if (line.starts_with("relay-")) {
        run_relay_command(line);
        continue;
      }
      if (line.starts_with("control\t")) {
        control_through_bridge(line);
        continue;
      }
      if (line.starts_with("watch\t")) {
        std::string id = line.substr(6);
        commands::watch_transfer_details(id, std::make_shared<DetailLines>(id));
        continue;
      }
      if (line.starts_with("peer\t")) {
        auto context = state::installed_engine_context();
        const auto fields = tab_fields(line);
        std::string peer_id;
        std::string problem = "peer takes a device id and an address";
        if (!context) problem = "the engine is not started";
        else if (fields.size() == 3) problem = make_peer_known(context, fields[1], fields[2], peer_id);
        if (!problem.empty()) emit(R"({"event":"peer_refused","reason":)" + json_text(problem) + "}");
        continue;
      }
      if (line.starts_with("send\t")) {
        auto context = state::installed_engine_context();
        const std::string problem = context ? start_send(context, line) : "the engine is not started";
        if (!problem.empty()) emit(R"({"event":"send_refused","reason":)" + json_text(problem) + "}");
        continue;
      }
      for (const char* word : {"accept", "reject", "ignore"}) {
        if (line == std::string("default ") + word) {
          std::lock_guard<std::mutex> lock(answer_mutex);
          default_answer = word;
          options->offers.clear();
        }
      }
    }
    quit = true;
  }).detach();

  // The bridge's functions, as the interface's first call fills them.
  ffi::install_landed_functions(ffi::engine_functions());
  runtime::DashboardEngineConfig config;
  config.support_directory = options->support;
  config.receive_directory = options->receive;
  config.default_display_name = options->name;
  config.native_discovery = true;  // no multicast discovery inside the test links
  // Every subsystem's services, installed into the program's environment as
  // the program that starts the engine has them; a shorter I/O limit runs
  // over a copy of that environment with only the limit changed.
  std::shared_ptr<const state::EngineEnv> env = ffi::program_engine_env();
  if (options->io_limit_seconds > 0) {
    auto limited = std::make_shared<state::EngineEnv>(*env);
    limited->session_io_limit = std::chrono::seconds(options->io_limit_seconds);
    env = std::move(limited);
  }
  auto started = runtime::initialize_dashboard_engine(config, std::move(env));
  if (!started) {
    emit(R"({"event":"start_failed","code":)" + json_text(started.error().code()) + "}");
    std::fflush(stdout);
    std::_Exit(1);
  }
  emit(R"({"event":"ready","device_id":)" + json_text(started->local_device_id) +
       R"(,"port":)" + std::to_string(started->listener_port) + "}");
  auto context = state::installed_engine_context();

  std::set<std::string> seen_offers;
  std::map<std::string, std::string> task_lines;  // transfer id -> last line written
  std::map<std::string, std::string> device_lines;  // device id -> last line written
  std::vector<std::string> shown_log;             // the newest lines written, oldest first
  std::uint64_t seen_revision = 0;
  while (!quit) {
    auto snapshot = state::dashboard_snapshot();
    if (snapshot.revision != seen_revision) {
      seen_revision = snapshot.revision;
      // Log lines after the last one already written.
      std::size_t from = 0;
      if (!shown_log.empty()) {
        for (std::size_t i = snapshot.diagnostic_lines.size(); i-- > 0;) {
          if (snapshot.diagnostic_lines[i] == shown_log.back()) {
            from = i + 1;
            break;
          }
        }
      }
      for (std::size_t i = from; i < snapshot.diagnostic_lines.size(); ++i) {
        emit(R"({"event":"log","line":)" + json_text(snapshot.diagnostic_lines[i]) + "}");
        shown_log.push_back(snapshot.diagnostic_lines[i]);
      }
      if (shown_log.size() > 4096) shown_log.erase(shown_log.begin(), shown_log.end() - 1024);

      for (const auto& offer : snapshot.incoming_offers) {
        if (!seen_offers.insert(offer.offer_id).second) continue;
        std::string answer;
        {
          std::lock_guard<std::mutex> lock(answer_mutex);
          answer = default_answer;
          if (!options->offers.empty()) {
            answer = options->offers.front();
            options->offers.pop_front();
          }
        }
        if (answer != "ignore") {
          if (options->bridge_decisions) {
            if (auto refused = decide_through_bridge(offer, answer == "accept"); !refused.empty()) answer = refused;
          } else if (!answer_offer(*context, offer, answer == "accept")) {
            answer = "gone";
          }
        }
        emit(R"({"event":"offer","offer_id":)" + json_text(offer.offer_id) + R"(,"peer":)" +
             json_text(offer.peer_device_id) + R"(,"name":)" + json_text(offer.primary_file_name) +
             R"(,"files":)" + std::to_string(offer.file_count) + R"(,"answer":)" + json_text(answer) + "}");
      }

      for (const auto& device : snapshot.devices) {
        std::string line = R"({"event":"device","id":)" + json_text(device.id) + R"(,"reachable":)" +
                           (device.reachable ? "true" : "false") + R"(,"relay":)" + json_text(device.relay_name) + "}";
        auto& last = device_lines[device.id];
        if (last != line) {
          last = line;
          emit(line);
        }
      }
      for (const auto& task : snapshot.transfer_tasks) {
        std::string line = R"({"event":"task","transfer_id":)" + json_text(task.transfer_id) +
                           R"(,"direction":)" +
                           json_text(task.direction == state::TransferDirection::receive ? "receive" : "send") +
                           R"(,"status":)" + json_text(status_word(task.status)) + R"(,"code":)" +
                           json_text(task.error_code.value_or("")) + R"(,"path":)" + json_text(task.local_path) +
                           R"(,"verified":)" + std::to_string(task.verified_bytes) +
                           R"(,"transferred":)" + std::to_string(task.transferred_bytes) +
                           R"(,"total":)" + std::to_string(task.total_bytes) +
                           R"(,"files":)" + std::to_string(task.file_count) +
                           R"(,"rate":)" + std::to_string(task.current_rate) +
                           R"(,"average":)" + std::to_string(task.average_rate) +
                           R"(,"peak":)" + std::to_string(state::peak_transfer_rate(task.transfer_id)) +
                           R"(,"elapsed_ms":)" + std::to_string(task.elapsed_millis) + R"(,"report":)" +
                           json_text(task.failure_report.value_or("")) + "}";
        auto& last = task_lines[task.transfer_id];
        if (last != line) {
          last = line;
          line.pop_back();
          emit(line + R"(,"ms":)" + std::to_string(host_ms()) + "}");
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  emit(R"({"event":"stopped"})");
  // The engine's threads are not joined: the process ends here, as the
  // main program's does after its graceful shutdown.
  std::_Exit(0);
}
