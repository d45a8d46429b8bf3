// The arguments the interface process writes with the shared codec, read by
// the engine's own call decoding: each reaches the engine code as it was
// written, and a byte more is refused before anything runs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/ffi/function_table.hpp"
#include "tarnuvo/state/interface.hpp"
#include "test_host.hpp"

namespace tarnuvo::ffi {
namespace {

using testing::fresh_port;
using testing::test_host;
using Bytes = std::vector<std::uint8_t>;

// Puts one engine function in place for the lifetime of the value.
template <class M>
class Replaced {
 public:
  // M is deduced from both arguments, so a bare lambda does not compile here; callers wrap it in
  // the exact std::function type of the member. The current function is saved in the initializer
  // list, before the body overwrites it.
  Replaced(M EngineFunctions::*member, M replacement) : member_(member), saved_(engine_functions().*member) {
    engine_functions().*member = std::move(replacement);
  }
  // Puts the saved function back even when a failed ASSERT leaves the test early, so a replacement
  // does not leak into later tests of the same process.
  ~Replaced() { engine_functions().*member_ = std::move(saved_); }
  // A copy would restore the same member a second time, perhaps over a replacement made since.
  Replaced(const Replaced&) = delete;
  Replaced& operator=(const Replaced&) = delete;

 private:
  M EngineFunctions::*member_;
  M saved_;
};

// The unqualified encode is found through the writer's namespace, so T needs an encode overload
// there.
template <class T>
Bytes written(const T& value) {
  state::WireWriter out;
  encode(out, value);
  return out.take();
}

// Flattens the command to text so that a failed comparison prints both sides in full. The three
// flags are run together as digits: an item with only is_text set ends in "010".
std::string describe(const state::StartSendCommand& c) {
  std::string text = c.peer_id + "|" + std::to_string(c.content_kind);
  for (const auto& item : c.items) {
    text += "|" + item.path + "," + item.name + "," + std::to_string(item.size) + "," +
            std::to_string(item.is_directory) + std::to_string(item.is_text) + std::to_string(item.is_clipboard);
  }
  return text;
}

// Fourteen engine functions are replaced by recorders that leave a text in `seen`. Each case then
// decodes its bytes, runs the resulting job and compares that text with the expected one, so both
// the choice of function by id and the argument values are checked.
TEST(InterfaceArguments, EveryArgumentTheInterfaceWritesDecodesInTheEngine) {
  test_host();
  // Has to come before the replacements below: functions installed after them would overwrite the
  // recorders.
  ASSERT_GE(worker_count(), 1u);  // makes the bridge and installs the landed functions

  const state::DashboardEngineConfig config{"/home/a/.local/share/Felsarin/Tarnuvo", "/home/a/Downloads/Tarnuvo",
                                            "Quiet Otter", false, false};
  // The first item's size is the largest 64-bit value, 18446744073709551615, which shows up a size
  // narrowed or read as signed on the way.
  const state::StartSendCommand send{std::string(32, 'a'),
                                     {{"/home/a/x.txt", "x.txt", ~std::uint64_t{0}, false, true, false},
                                      {"native-dir:v1:7", "Photos", 0, true, false, true}},
                                     2};
  // The name literal is split because a hex escape takes in every hex digit that follows: unsplit,
  // the "c" of "che" would become part of \xbc.
  const state::NativeDiscoveryObservation observation{"inst._x._tcp", std::string(32, '0'), "K\xc3\xbc" "che",
                                                      {"10.0.0.2:53317"}, {"relay-v1"}, 30};
  const state::DecideIncomingCommand incoming{"offer-1", state::DashboardIncomingAction::block,
                                              state::DashboardConflictPolicy::skip};
  const state::DecideConflictCommand conflict{"c-1", state::DashboardConflictDecision::rename};
  const state::SetAutoReceiveRuleCommand rule{"dev", true};

  // Empty means that no recorder has run, which the refusal check below relies on. It is declared
  // before the replacements, which hold it by reference, and so outlives them.
  std::optional<std::string> seen;
  const auto record = [&seen](std::string text) { seen = std::move(text); };
  const auto result = [] { return CommandResult{}; };

  // Functions that take loose arguments instead of one record get them written one after another,
  // in the order in which the engine function takes them.
  state::WireWriter control;
  control.text("t-1");
  control.enumeration(state::DashboardTransferAction::cancel);
  state::WireWriter retry;
  retry.text("t-2");
  retry.boolean(true);
  state::WireWriter direction;
  direction.enumeration(state::TransferDirection::receive);
  state::WireWriter status;
  status.enumeration(state::DiscoveryStatus::wireless_data_denied);
  state::WireWriter diagnostic;
  diagnostic.text("receive.folder_changed");
  state::WireWriter watch;
  // A stream's port travels as decimal text. This is the smallest signed 64-bit value, the edge
  // case for parsing it back.
  watch.text("-9223372036854775808");
  state::WireWriter details;
  details.text("t-3");
  details.text("42");

  // Used only inside decltype, to name the std::function type that each replacement must have.
  auto& f = engine_functions();
  Replaced r1(&EngineFunctions::initialize_dashboard_engine,
              std::function<TextResult<runtime::DashboardEngineInitialization>(runtime::DashboardEngineConfig)>(
                  [&](runtime::DashboardEngineConfig c) -> TextResult<runtime::DashboardEngineInitialization> {
                    record(c == config ? "config" : "other config");
                    return runtime::DashboardEngineInitialization{};
                  }));
  Replaced r2(&EngineFunctions::start_send, decltype(f.start_send)([&](state::StartSendCommand c) {
                record(describe(c));
                return result();
              }));
  Replaced r3(&EngineFunctions::ingest_native_discovery,
              decltype(f.ingest_native_discovery)([&](state::NativeDiscoveryObservation o) -> TextResult<void> {
                record(o == observation ? "observation" : "other observation");
                return {};
              }));
  Replaced r4(&EngineFunctions::decide_incoming, decltype(f.decide_incoming)([&](state::DecideIncomingCommand c) {
                record(c == incoming ? "incoming" : "other incoming");
                return result();
              }));
  Replaced r5(&EngineFunctions::decide_conflict, decltype(f.decide_conflict)([&](state::DecideConflictCommand c) {
                record(c == conflict ? "conflict" : "other conflict");
                return result();
              }));
  Replaced r6(&EngineFunctions::set_auto_receive_rule,
              decltype(f.set_auto_receive_rule)([&](state::SetAutoReceiveRuleCommand c) {
                record(c == rule ? "rule" : "other rule");
                return result();
              }));
  Replaced r7(&EngineFunctions::add_fallback_connection,
              decltype(f.add_fallback_connection)([&](state::AddFallbackConnectionCommand c) {
                record("fallback " + c.connection_text);
                return result();
              }));
  Replaced r8(&EngineFunctions::control_transfer,
              decltype(f.control_transfer)([&](std::string id, state::DashboardTransferAction a) {
                record(id + " " + std::to_string(static_cast<int>(a)));
                return result();
              }));
  Replaced r9(&EngineFunctions::retry_transfer_with_link_policy,
              decltype(f.retry_transfer_with_link_policy)([&](std::string id, bool policy) {
                record(id + " " + std::to_string(policy));
                return result();
              }));
  Replaced r10(&EngineFunctions::clear_transfer_records,
               decltype(f.clear_transfer_records)([&](state::TransferDirection d) {
                 record("clear " + std::to_string(static_cast<int>(d)));
                 return result();
               }));
  Replaced r11(&EngineFunctions::set_native_discovery_status,
               decltype(f.set_native_discovery_status)([&](state::DiscoveryStatus s) -> TextResult<void> {
                 record("status " + std::to_string(static_cast<int>(s)));
                 return {};
               }));
  Replaced r12(&EngineFunctions::record_receive_diagnostic,
               decltype(f.record_receive_diagnostic)([&](std::string line) { record("diagnostic " + line); }));
  // Records the port the sink was built with. It must be the one written in the arguments, not the
  // fresh port that the loop passes to decode_call.
  Replaced r13(&EngineFunctions::watch_dashboard, decltype(f.watch_dashboard)([&](StreamSinkPtr sink) {
                 record("watch " + std::to_string(sink->port()));
               }));
  Replaced r14(&EngineFunctions::watch_transfer_details,
               decltype(f.watch_transfer_details)([&](std::string id, StreamSinkPtr sink) {
                 record("details " + id + " " + std::to_string(sink->port()));
               }));

  // `id` is the function's number in the function table and `expected` is the text its recorder
  // leaves.
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes bytes;
    std::string expected;
  };
  // The ids move when a function is added earlier in name order. Enumerations are recorded as
  // their numbers, so "t-1 2" also pins cancel to 2, "clear 1" pins receive to 1 and "status 3"
  // pins wireless_data_denied to 3.
  const std::vector<Case> cases = {
      {"initialize_dashboard_engine", 15, written(config), "config"},
      {"start_send", 34, written(send), describe(send)},
      {"ingest_native_discovery", 14, written(observation), "observation"},
      {"decide_incoming", 9, written(incoming), "incoming"},
      {"decide_conflict", 8, written(conflict), "conflict"},
      {"set_auto_receive_rule", 32, written(rule), "rule"},
      {"add_fallback_connection", 1, written(state::AddFallbackConnectionCommand{"10.0.0.9:53317"}),
       "fallback 10.0.0.9:53317"},
      {"control_transfer", 5, control.take(), "t-1 2"},
      {"retry_transfer_with_link_policy", 30, retry.take(), "t-2 1"},
      {"clear_transfer_records", 3, direction.take(), "clear 1"},
      {"set_native_discovery_status", 33, status.take(), "status 3"},
      {"record_receive_diagnostic", 19, diagnostic.take(), "diagnostic receive.folder_changed"},
      {"watch_dashboard", 39, watch.take(), "watch -9223372036854775808"},
      {"watch_transfer_details", 42, details.take(), "details t-3 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a job that ran nothing could be judged by the text of the case before.
    seen.reset();
    state::WireReader in(c.bytes);
    // Decoding hands back a job, and the engine function runs only when that job is called. The
    // fresh port keeps an answer posted for one case apart from the others.
    auto job = decode_call(c.id, fresh_port(), in, c.bytes.size());
    ASSERT_TRUE(job) << job.error().report();
    (*job)();
    // An empty optional is unequal to every string, so this also fails when no recorder ran.
    EXPECT_EQ(seen, c.expected);

    // One byte past the arguments: refused, and the code never runs.
    Bytes longer = c.bytes;
    // For retry_transfer_with_link_policy, for example, the zero follows a complete id and flag. A
    // decoder that stopped after the last argument would accept it.
    longer.push_back(0);
    // `seen` still holds the text of the accepted run above, which would fail the has_value check
    // below.
    seen.reset();
    state::WireReader longer_in(longer);
    auto refused = decode_call(c.id, fresh_port(), longer_in, longer.size());
    // Stops the test when a job came back, since error() may be read only on a failure.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BridgeErrorKind::decode_failed);
    EXPECT_FALSE(seen.has_value());
  }
}

// Covers the way back: the replaced start-up function returns a known value, and the frame posted
// for it is decoded with the shared codec and compared with that value.
TEST(InterfaceArguments, TheEngineAnswersStartUpInTheSharedEncoding) {
  test_host();
  ASSERT_GE(worker_count(), 1u);
  const runtime::DashboardEngineInitialization started{std::string(32, 'b'), "Quiet Otter", 53317};
  Replaced replaced(&EngineFunctions::initialize_dashboard_engine,
                    std::function<TextResult<runtime::DashboardEngineInitialization>(runtime::DashboardEngineConfig)>(
                        [&](runtime::DashboardEngineConfig) -> TextResult<runtime::DashboardEngineInitialization> {
                          return started;
                        }));
  // The values do not matter because the replacement ignores them, but they must still decode or
  // there is no job to run.
  const Bytes arguments = written(state::DashboardEngineConfig{"/s", "/r", "n", false, false});
  state::WireReader in(arguments);
  // Kept in a variable because the answer is looked up under the same port afterwards.
  const auto port = fresh_port();
  auto job = decode_call(15, port, in, arguments.size());
  ASSERT_TRUE(job);
  (*job)();
  // Waits up to ten seconds for the first frame and returns what has arrived by then, so a missing
  // answer shows as a size of 0 rather than a hang.
  const auto frames = test_host().frames(port);
  ASSERT_EQ(frames.size(), 1u);
  // Guards both the read of the first byte and the subspan below, which needs at least one byte.
  ASSERT_FALSE(frames[0].empty());
  EXPECT_EQ(frames[0][0], kFrameSuccess);
  // Byte 0 is the frame's status, so the encoded record starts at byte 1. The span only points
  // into `frames`, which must stay alive while it is decoded.
  auto decoded = state::decode_exactly<state::DashboardEngineInitialization>(std::span(frames[0]).subspan(1));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, started);
}

}  // namespace
}  // namespace tarnuvo::ffi
