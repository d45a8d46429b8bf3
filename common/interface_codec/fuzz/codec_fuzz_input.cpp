/*
 * Turns one byte string into a round-trip check of a single record type, and builds the inputs
 * that such checks start from. run_input strips the selector byte and hands the rest to check,
 * which decodes, encodes and decodes once more. seed_inputs goes the other way and puts a selector
 * in front of the encoder's output, so both directions meet in the same encode overloads. No state
 * is kept between calls, so one input gives the same verdict whatever ran before it.
 */
#include "codec_fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

#include "tarnuvo/interface_codec/snapshot_codec.hpp"

namespace tarnuvo::interface_codec::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ends the process because the fuzz entry returns 0 in every case: a plain return would count the
// input as passed.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "codec property broken: %s\n", what);
  std::abort();
}

template <class T>
Bytes encoded(const T& value) {
  WireWriter out;
  encode(out, value);
  return out.take();
}

// T needs an encode overload, a decoder behind decode_exactly and an operator== that covers every
// member; a member left out of the comparison would go unchecked here.
template <class T>
void check(std::span<const std::uint8_t> bytes) {
  auto decoded = decode_exactly<T>(bytes);
  if (!decoded) {
    // Every refusal has a code and a message.
    if (decoded.error().code().empty() || decoded.error().message().empty()) broken("refusal without a text");
    // A refusal is a normal outcome, as arbitrary bytes rarely form a whole record.
    return;
  }
  // Booleans and presence bytes other than 1 read as true, so the bytes may
  // differ, but never their number, and the value must survive a second trip.
  const Bytes again = encoded(*decoded);
  if (again.size() != bytes.size()) broken("re-encoded length differs");
  auto second = decode_exactly<T>(again);
  if (!second) broken("re-encoded record does not decode");
  if (!(*second == *decoded)) broken("second decode differs");
  // Compared with the first encoding and not with the input: a boolean byte of 7 is accepted but
  // written back as 1, so only the encoder's own output has to repeat byte for byte.
  if (encoded(*second) != again) broken("encoding is not stable");
}

template <class T>
Bytes seed(FuzzRecord record, const T& value) {
  // The braces make a vector of one byte that holds the record number. With parentheses,
  // engine_config (5) would give five zero bytes instead of the single byte 5.
  Bytes input{static_cast<std::uint8_t>(record)};
  const Bytes body = encoded(value);
  input.insert(input.end(), body.begin(), body.end());
  return input;
}

}  // namespace

void run_input(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no record to pick, and size - 1 would wrap round to a huge
  // length.
  if (size == 0) return;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  // The modulo gives every byte a case: 8 % 6 = 2 picks transfer_detail. A new record needs both a
  // case here and a higher kFuzzRecordCount, or no byte can reach it.
  switch (static_cast<FuzzRecord>(data[0] % kFuzzRecordCount)) {
    case FuzzRecord::snapshot: return check<DashboardSnapshot>(rest);
    case FuzzRecord::command_result: return check<DashboardCommandResult>(rest);
    case FuzzRecord::transfer_detail: return check<TransferDetailSnapshot>(rest);
    case FuzzRecord::fallback_details: return check<FallbackConnectionDetails>(rest);
    case FuzzRecord::engine_initialization: return check<DashboardEngineInitialization>(rest);
    case FuzzRecord::engine_config: return check<DashboardEngineConfig>(rest);
  }
}

std::vector<Bytes> seed_inputs() {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  DashboardSnapshot snapshot;
  snapshot.revision = kMax;
  snapshot.discovery_status = DiscoveryStatus::denied;
  // The literal is split because a hex escape takes in every hex digit after it: joined up, the
  // "c" of "che" would become part of \xbc.
  snapshot.devices = {{"d1", "K\xc3\xbc" "che", "linux", {"10.0.0.2:53317", "[fe80::1]:1"}, true, true,
                       std::string(64, 'a'), true, "relay", true}};
  // These initialisers go by position, so they follow the member order of the records. Swapping
  // two members of the same type would still compile and quietly change what the seed covers.
  snapshot.auto_receive_rules = {{"d1", "K", true, kMax, 5}};
  snapshot.receive_directory = "/home/a/Downloads";
  snapshot.local_display_name = "Me";
  snapshot.local_device_id = std::string(32, 'f');
  snapshot.listener_port = 53317;
  snapshot.blocked_devices = {{"d9", "Gone"}};
  snapshot.incoming_offers = {{"o1", "P", "d1", 3, "a.txt", kMax, false, true, 1, std::nullopt}};
  // Has the preview that the incoming offer above leaves out, so the seed holds both forms of the
  // optional.
  snapshot.missed_offers = {{"o2", "Q", "d2", 1, "", 5, true, false, 3, "hi"}};
  snapshot.conflict_requests = {{"c1", "macos", "x.pdf", 1}};
  TransferTask task;
  task.transfer_id = "t1";
  task.local_path = "/home/a/x";
  task.text_preview = "hello";
  task.direction = TransferDirection::receive;
  task.status = TransferTaskStatus::failed;
  task.total_bytes = kMax;
  task.conflict_policy = DashboardConflictPolicy::rename;
  task.error_code = "file.disk_full";
  task.error_message = "write";
  task.failure_report = "report";
  task.symlink_summary = SymlinkSummary{{"p.app"}, {"l"}, 7};
  // The default task right after the full one puts absent optionals behind present ones, so a
  // wrong field length in the first would shift the reading of the second.
  snapshot.transfer_tasks = {task, TransferTask{}};
  snapshot.diagnostic_lines = {"#0001 a", ""};
  snapshot.relay.enabled = true;
  snapshot.relay.fixed_port = 4100;
  snapshot.relay.port = 4100;
  snapshot.relay.addresses = {"192.168.1.5"};
  snapshot.relay.online_clients = {{"d1", "K", "linux", true}};
  snapshot.relay.authorized_clients = {{"d3", "Q", "windows", false}};
  snapshot.relay.saved_relays = {{"r1", "Home", {"h:1"}, true, "connected"}};

  TransferDetailSnapshot detail;
  detail.transfer_id = "tr-1";
  detail.peer_code = "AB12";
  detail.peer_platform = "Linux";
  detail.item_count = 2;
  detail.items = {{"dir", true, 3, 1, 100, 40, 7, 9, TransferDetailItemStatus::transferring,
                   TransferActiveChild{"c.bin", 10, 4}},
                  {"f", false, 1, 1, 5, 5, 0, 1, TransferDetailItemStatus::completed, std::nullopt}};
  detail.omitted_item_count = std::numeric_limits<std::uint32_t>::max();

  // The position in this list becomes the number in the seed's file name (seed-0 to seed-8), so a
  // new seed belongs at the end; inserted earlier, it would renumber those behind it.
  return {
      seed(FuzzRecord::snapshot, DashboardSnapshot{}),
      seed(FuzzRecord::snapshot, snapshot),
      seed(FuzzRecord::command_result, DashboardCommandResult{snapshot, DashboardErrorCode::relay_unavailable}),
      seed(FuzzRecord::command_result, DashboardCommandResult{}),
      seed(FuzzRecord::transfer_detail, detail),
      seed(FuzzRecord::transfer_detail, TransferDetailSnapshot{}),
      seed(FuzzRecord::fallback_details, FallbackConnectionDetails{{"10.0.0.2:53317"}, "link", kMax}),
      seed(FuzzRecord::engine_initialization, DashboardEngineInitialization{std::string(32, '0'), "Me", 53317}),
      seed(FuzzRecord::engine_config, DashboardEngineConfig{"/s", "/r", "Quiet Otter", false, false}),
  };
}

}  // namespace tarnuvo::interface_codec::fuzz
