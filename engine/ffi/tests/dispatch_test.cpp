/*
 * Sends encoded calls through the bridge's dispatcher and compares the frames that arrive on the
 * test host's ports with the expected bytes. Typically a test takes a fresh port, encodes the
 * arguments, passes them to call() and reads the reply with single(), while stream calls name a
 * second port inside their arguments. Callback tests run the other way: the library invokes a
 * handle on the host and the test delivers the answer by call id. The host, the engine function
 * table and the watcher lists are shared by the tests, so changed table entries are put back and
 * invocation counts start from a baseline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarnuvo/commands/transfer_details.hpp"
#include "tarnuvo/ffi/bridge.hpp"
#include "tarnuvo/ffi/function_table.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/state/command_result.hpp"
#include "tarnuvo/state/interface.hpp"
#include "test_host.hpp"

namespace tarnuvo::ffi {
namespace {

using testing::fresh_port;
using testing::test_host;
using Bytes = std::vector<std::uint8_t>;

// Two hex digits make one byte, so "0115000000" gives 01 15 00 00 00. An odd last digit is dropped
// by the loop bound, and a pair such as "zz" makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A text travels as a four-byte little-endian length followed by its bytes: "a" becomes 01 00 00
// 00 61. Arguments with several fields are built by appending such pieces in order.
Bytes text_bytes(std::string_view text) {
  state::WireWriter out;
  out.text(text);
  return out.take();
}

// Hands `arguments` to the dispatcher in a buffer of the library's allocator,
// `spare` bytes larger than the data.
void call(std::int32_t id, std::int64_t port, const Bytes& arguments, std::size_t spare = 0,
          std::int32_t data_length = -1) {
  // The declared size includes the spare bytes, while the data length passed below covers the
  // arguments alone unless a test overrides it.
  const std::size_t size = arguments.size() + spare;
  // Asking for at least one byte keeps the pointer non-null for a call without arguments, since
  // malloc(0) may return null.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (!arguments.empty()) std::memcpy(buffer, arguments.data(), arguments.size());
  if (spare) std::memset(buffer + arguments.size(), 0, spare);
  // The buffer is not freed here, because ownership goes with the call. A negative data_length
  // means "use the size of the arguments", so a test that needs a truly negative length has to
  // call dispatch directly.
  dispatch(id, port, buffer, static_cast<std::int32_t>(size),
           data_length < 0 ? static_cast<std::int32_t>(arguments.size()) : data_length);
}

// A failure report is the kFrameFailure byte followed by one text. Other frames, and an empty one,
// give a marker text, so a failed comparison prints something readable instead of decoding
// unrelated bytes.
std::string report_text(const Bytes& frame) {
  if (frame.empty() || frame[0] != kFrameFailure) return "<not a failure report>";
  state::WireReader in(std::span<const std::uint8_t>(frame).subspan(1));
  return in.text();
}

// Returns the first frame on the port, or no bytes if there is none. It does not notice further
// frames; tests that require exactly one check the size of the frame list themselves.
Bytes single(std::int64_t port) {
  auto frames = test_host().frames(port);
  return frames.empty() ? Bytes{} : frames.front();
}

// Replaces one engine function for a test and puts the old one back after.
template <class M>
class Swap {
 public:
  // The old function is copied into saved_ before the body overwrites the table entry. A
  // replacement that captures locals by reference needs the Swap declared after those locals, so
  // that it is destroyed first.
  Swap(M EngineFunctions::*member, M replacement) : member_(member), saved_(engine_functions().*member) {
    engine_functions().*member = std::move(replacement);
  }
  // Runs at the end of the scope, also when a failed ASSERT returns early, so later tests find the
  // original function again.
  ~Swap() { engine_functions().*member_ = std::move(saved_); }

 private:
  // A pointer to member names the table entry, which lets one template serve entries of different
  // function types.
  M EngineFunctions::*member_;
  M saved_;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result is discarded; the call makes sure the host exists before the next line makes the
    // bridge.
    test_host();
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with fewer than
    // four workers.
    ASSERT_GE(worker_count(), 4u);  // makes the bridge (and installs the landed functions)
  }
};

TEST_F(Dispatch, BridgeAnsweredFunctions) {
  const auto version = fresh_port();
  call(11, version, {}, 16);  // no arguments: any buffer size, data length 0
  // A successful answer starts with status byte 0 and continues with the encoded value. Here that
  // is 1 + 4 + 5 = 10 bytes for "0.1.0".
  Bytes expected{0};
  const Bytes text = text_bytes("0.1.0");
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(single(version), expected);

  const auto relay = fresh_port();
  call(6, relay, {});
  EXPECT_EQ(single(relay), Bytes(22, 0));

  // Zero, positive, negative and largest arguments must all give the same error: status byte 1
  // followed by the code text.
  for (std::int32_t argument : {0, 1, -1, 0x7fffffff}) {
    const auto port = fresh_port();
    state::WireWriter out;
    out.i32(argument);
    call(23, port, out.take());
    Bytes error{1};
    const Bytes code = text_bytes("selection.unsupported_platform");
    error.insert(error.end(), code.begin(), code.end());
    EXPECT_EQ(single(port), error) << argument;
  }

  const auto qr = fresh_port();
  call(24, qr, {});
  Bytes not_started{1};
  const Bytes code = text_bytes("dashboard.not_initialized");
  not_started.insert(not_started.end(), code.begin(), code.end());
  EXPECT_EQ(single(qr), not_started);

  const auto init = fresh_port();
  call(16, init, {});
  EXPECT_EQ(single(init), Bytes{0});
  // Checked after the answer has been read, so the call has finished its work by then.
  EXPECT_TRUE(stack_capture_enabled());
}

TEST_F(Dispatch, FunctionsWithoutEngineCodeAnswerUnavailable) {
  // Every id has its code in this build: take one away for the call.
  const auto port = fresh_port();
  // The entry must stay empty until the report has been read below. Putting it back right after
  // call() could let a worker still find the function and answer normally.
  auto taken = std::exchange(engine_functions().refresh_dashboard, nullptr);
  call(20, port, {});
  EXPECT_EQ(report_text(single(port)), "engine.function_unavailable");
  engine_functions().refresh_dashboard = std::move(taken);

}

TEST_F(Dispatch, LandedTransferCommandsAnswerWithoutAnEngine) {
  // start_send with an empty selection: no device is listed without an engine.
  const auto send = fresh_port();
  call(34, send, from_hex("000000000000000001"));
  const auto frame = single(send);
  // Guards the reads below: end() - 5 and frame[0] need a frame longer than the five-byte tail.
  ASSERT_GT(frame.size(), 5u);
  EXPECT_EQ(frame[0], 0);
  // The tail is a presence byte and a four-byte little-endian index, so 01 01 00 00 00 means that
  // a code is present and its index is 1.
  EXPECT_EQ(Bytes(frame.end() - 5, frame.end()), from_hex("0101000000"));
}

TEST_F(Dispatch, RelayCommandsAnswerRelayUnavailableWithoutAnEngine) {
  struct Case {
    std::int32_t id;
    Bytes arguments;
  };
  // Each id gets arguments it can decode, so the answer comes from the command itself and not from
  // the argument checks.
  const Case cases[] = {{17, text_bytes("127.0.0.1:9")},
                        {21, {}},
                        {28, text_bytes(std::string(64, 'a'))},
                        {31, text_bytes(std::string(64, 'a'))}};
  for (const Case& c : cases) {
    const auto port = fresh_port();
    call(c.id, port, c.arguments);
    const auto frame = single(port);
    ASSERT_GT(frame.size(), 5u) << c.id;
    EXPECT_EQ(frame[0], 0) << c.id;
    // Hex 15 is 21, so the tail reads as "present, index 21" for all four commands.
    EXPECT_EQ(Bytes(frame.end() - 5, frame.end()), from_hex("0115000000")) << c.id;  // relayUnavailable
  }
}

TEST_F(Dispatch, UnsafeCallsReadNothingAndAnswerOneReport) {
  struct Case {
    const char* name;
    std::int32_t id;
    std::int32_t size;
    std::int32_t length;
    bool null_buffer;
  };
  // Ids 0 and 43 lie directly outside the range 1 to 42 that other tests here use. The remaining
  // cases keep a valid id and spoil one property of the buffer: its size, its data length or the
  // pointer.
  const Case cases[] = {
      {"id 0", 0, 4, 0, false},         {"id 43", 43, 4, 0, false},
      {"negative size", 11, -1, 0, false}, {"negative length", 11, 4, -1, false},
      {"length past the buffer", 11, 4, 5, false}, {"no buffer", 11, 0, 0, true},
  };
  for (const auto& c : cases) {
    const auto port = fresh_port();
    auto* buffer = c.null_buffer ? nullptr : static_cast<std::uint8_t*>(std::calloc(8, 1));
    // Goes to dispatch directly because call() would replace a negative length with the real one
    // and never passes a null buffer.
    dispatch(c.id, port, buffer, c.size, c.length);
    const auto frames = test_host().frames(port);
    // A refused call must still answer, and exactly once, or the caller would wait forever or see
    // a second reply.
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0][0], kFrameFailure) << c.name;
  }
}

TEST_F(Dispatch, EndCheckRefusesSurplusAndArgumentsPastTheDataLength) {
  int runs = 0;
  // The replacement counts its runs, which shows at the end whether a refused call reached the
  // engine function after all.
  Swap<std::function<void(std::string)>> swap(&EngineFunctions::record_receive_diagnostic,
                                              [&](std::string) { ++runs; });
  Bytes surplus = text_bytes("x");
  // The text "x" takes five bytes, so this zero is a sixth byte that decoding leaves over.
  surplus.push_back(0);
  const auto a = fresh_port();
  call(19, a, surplus);
  EXPECT_EQ(single(a)[0], kFrameFailure);

  // The text lies inside the buffer but ends past the data length.
  const auto b = fresh_port();
  // "abc" encodes to seven bytes, but the data length says five, so the text would end two bytes
  // past it.
  call(19, b, text_bytes("abc"), 0, 5);
  EXPECT_EQ(single(b)[0], kFrameFailure);

  // A buffer shorter than the text it announces.
  const auto c = fresh_port();
  Bytes cut = text_bytes("abcdef");
  // The ten encoded bytes are cut to six: the prefix still announces six characters and two are
  // left.
  cut.resize(6);
  call(19, c, cut);
  EXPECT_EQ(single(c)[0], kFrameFailure);

  const auto ok = fresh_port();
  call(19, ok, text_bytes("fine"));
  EXPECT_EQ(single(ok), Bytes{0});
  // Four calls were made and one was well formed, so a higher count would mean that a refused call
  // ran the function.
  EXPECT_EQ(runs, 1);
}

TEST_F(Dispatch, EnumerationOutOfRangeReportsItsNameAndSignedIndex) {
  // The -1 case shows that the index is read and printed as signed; read as unsigned it would
  // appear as 4294967295.
  const std::pair<std::int32_t, std::string> cases[] = {
      {3, "internal error: entered unreachable code: Invalid variant for DashboardTransferAction: 3"},
      {-1, "internal error: entered unreachable code: Invalid variant for DashboardTransferAction: -1"},
  };
  for (const auto& [index, text] : cases) {
    const auto port = fresh_port();
    state::WireWriter out;
    out.text("t-1");
    out.i32(index);
    call(5, port, out.take());
    EXPECT_EQ(report_text(single(port)), text);
  }
  const auto direction = fresh_port();
  // The four bytes are little-endian, so this is index 2.
  call(3, direction, from_hex("02000000"));
  EXPECT_EQ(report_text(single(direction)),
            "internal error: entered unreachable code: Invalid variant for TransferDirection: 2");
  const auto status = fresh_port();
  call(33, status, from_hex("04000000"));
  EXPECT_EQ(report_text(single(status)),
            "internal error: entered unreachable code: Invalid variant for DiscoveryStatus: 4");
}

TEST_F(Dispatch, StreamPortTexts) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> port;
  };
  // One leading sign is accepted but needs digits after it, and blanks or trailing letters refuse
  // the whole text. The last values sit on the limits: 9223372036854775808 is one too large, while
  // the same digits with a minus are exactly INT64_MIN, so negating a parsed positive value would
  // not do.
  const Case cases[] = {{"+17", 17},         {"17", 17},  {"-5", -5}, {"", std::nullopt}, {"17a", std::nullopt},
                        {"+", std::nullopt}, {" 17", std::nullopt},     {"9223372036854775807", INT64_MAX},
                        {"9223372036854775808", std::nullopt},          {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(parse_stream_port(c.text), c.port) << c.text;

  // Refused texts start no stream: the port never hears of it.
  for (const char* text : {"", "17a"}) {
    const auto reply = fresh_port();
    call(39, reply, text_bytes(text));
    EXPECT_EQ(single(reply)[0], kFrameFailure) << text;
  }
}

TEST_F(Dispatch, SurplusByteAfterStreamArgumentEndsTheStream) {
  const auto reply = fresh_port();
  const auto stream = fresh_port();
  Bytes arguments = text_bytes(std::to_string(stream));
  // The port text itself is valid, so the stream already exists when the surplus byte is found.
  // The refused call must then end that stream as well as report the failure.
  arguments.push_back(7);
  call(39, reply, arguments);
  EXPECT_EQ(single(reply)[0], kFrameFailure);
  // Comparing the whole list shows that no snapshot was posted before the end frame.
  EXPECT_EQ(test_host().frames(stream), std::vector<Bytes>{Bytes{kFrameStreamEnd}});
}

TEST_F(Dispatch, CommandStreamPostsBothEventsAndItsEndBeforeTheAnswer) {
  const auto reply = fresh_port();
  const auto stream = fresh_port();
  Bytes arguments = text_bytes("dashboard_snapshot");
  // The stream port follows the command name as a second text, here with a plus sign, which the
  // parser accepts.
  const Bytes port_text = text_bytes("+" + std::to_string(stream));
  arguments.insert(arguments.end(), port_text.begin(), port_text.end());
  call(12, reply, arguments);
  // The answer is the last of the four frames, so once it has arrived the stream's frames must be
  // there too.
  ASSERT_EQ(single(reply), Bytes{0});
  std::vector<Bytes> order;
  // Frames listed per port cannot show the order between two ports. The common list can, after
  // frames left by other calls are filtered out.
  for (const auto& frame : test_host().all_frames()) {
    if (frame.port == stream || frame.port == reply) order.push_back(frame.bytes);
  }
  ASSERT_EQ(order.size(), 4u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    state::WireWriter out;
    out.u8(0);
    // The first two fields both equal the loop index: the first event has index 0 and kind 0, the
    // second has index 1 and kind 1.
    encode(out, state::EngineCommandEvent{i, static_cast<state::EngineCommandEventKind>(i), "dashboard_snapshot",
                                          "0.1.0", 1, 125});
    EXPECT_EQ(order[i], out.bytes());
  }
  EXPECT_EQ(order[2], Bytes{kFrameStreamEnd});
  EXPECT_EQ(order[3], Bytes{0});

  // A closed stream port: nothing arrives there, the call still answers 0.
  const auto closed = fresh_port();
  // Closed before the call is made, so the stream's very first post already meets a closed port.
  test_host().close_port(closed);
  const auto second = fresh_port();
  Bytes again = text_bytes("");
  const Bytes closed_text = text_bytes(std::to_string(closed));
  again.insert(again.end(), closed_text.begin(), closed_text.end());
  call(12, second, again);
  EXPECT_EQ(single(second), Bytes{0});
}

TEST_F(Dispatch, FailingJobDoesNotStopTheNext) {
  // The exception is thrown inside the job. It must become a report on that call's port and leave
  // the worker able to take the next job.
  Swap<std::function<TextResult<void>()>> swap(&EngineFunctions::native_network_changed,
                                               []() -> TextResult<void> { throw std::runtime_error("boom"); });
  std::vector<std::int64_t> ports;
  for (int i = 0; i < 12; ++i) {
    ports.push_back(fresh_port());
    // Even turns call the throwing function and odd turns the one that works, so each failing job
    // is followed by one that has to succeed.
    call(i % 2 == 0 ? 18 : 11, ports.back(), {});
  }
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const auto frames = test_host().frames(ports[i]);
    ASSERT_EQ(frames.size(), 1u);
    if (i % 2 == 0) {
      // Compares the beginning of the report alone, which allows more text after the message.
      EXPECT_TRUE(report_text(frames[0]).starts_with("engine.job_failed: boom")) << report_text(frames[0]);
    } else {
      EXPECT_EQ(frames[0][0], 0);
    }
  }
}

// A stream item has the same shape as a successful answer: the status byte, then the encoded
// snapshot.
Bytes details_item(const state::TransferDetailSnapshot& snapshot) {
  state::WireWriter out;
  out.u8(kFrameSuccess);
  encode(out, snapshot);
  return out.take();
}

// Call 42 takes the transfer id first and the stream port second, both as texts.
Bytes watch_details_arguments(std::string_view transfer_id, std::int64_t stream) {
  Bytes arguments = text_bytes(transfer_id);
  const Bytes port = text_bytes(std::to_string(stream));
  arguments.insert(arguments.end(), port.begin(), port.end());
  return arguments;
}

TEST_F(Dispatch, TransferDetailsWatchChecksTheIdAndEndsWithTheTransfer) {
  // The third id needs its explicit length of 4, because a string made from the bare literal would
  // stop at the zero byte and be the valid-looking "ab". A refused id is no error for the caller:
  // the call answers 0 and the stream simply ends.
  for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("ab\0c", 4)}) {
    const auto reply = fresh_port();
    const auto stream = fresh_port();
    call(42, reply, watch_details_arguments(bad, stream));
    EXPECT_EQ(single(reply), Bytes{0}) << bad.size();
    EXPECT_EQ(test_host().frames(stream), std::vector<Bytes>{Bytes{kFrameStreamEnd}}) << bad.size();
  }

  struct Case {
    const char* id;
    std::optional<state::TransferDetailSnapshot> final_snapshot;  // none: cancelled
  };
  state::TransferDetailSnapshot finished;
  finished.transfer_id = "dispatch-details-done";
  finished.peer_platform = "linux";
  finished.item_count = 1;
  const std::vector<Case> cases = {{"dispatch-details-done", finished}, {"dispatch-details-cancelled", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto reply = fresh_port();
    const auto stream = fresh_port();
    call(42, reply, watch_details_arguments(c.id, stream));
    EXPECT_EQ(single(reply), Bytes{0});
    // A transfer without stored details starts with a snapshot that holds its id and otherwise
    // default values.
    state::TransferDetailSnapshot first;
    first.transfer_id = c.id;
    // Waiting for the first item before publishing matters: it shows that the watcher is in place,
    // so the published change has someone to reach.
    ASSERT_EQ(test_host().frames(stream), std::vector<Bytes>{details_item(first)});
    commands::transfer_details_registry().publish_transfer_details(c.id, c.final_snapshot);
    std::vector<Bytes> expected{details_item(first)};
    if (c.final_snapshot) expected.push_back(details_item(*c.final_snapshot));
    expected.push_back(Bytes{kFrameStreamEnd});
    // The finished transfer gives three frames (first, final, end) and the cancelled one two
    // (first, end), since it has no final snapshot to send.
    EXPECT_EQ(test_host().frames(stream, expected.size()), expected);
  }
}

TEST_F(Dispatch, SeventeenthDashboardWatcherGetsOneSnapshotAndTheEnd) {
  std::vector<std::int64_t> streams;
  // Goes one past the limit. That last watcher is still answered with success, and its stream
  // shows the difference.
  for (std::size_t i = 0; i < state::kMaxDashboardWatchers + 1; ++i) {
    streams.push_back(fresh_port());
    const auto reply = fresh_port();
    // The first port text carries a sign, which is accepted.
    call(39, reply, text_bytes((i == 0 ? "+" : "") + std::to_string(streams.back())));
    ASSERT_EQ(single(reply), Bytes{0});
  }
  const auto last = test_host().frames(streams.back(), 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0][0], 0);
  EXPECT_EQ(last[1], Bytes{kFrameStreamEnd});
  EXPECT_EQ(state::dashboard_watcher_count(), state::kMaxDashboardWatchers);

  // The listed ones see the next change; once their ports close the next
  // change drops them and ends each stream exactly once.
  state::run_state_command([](state::EngineState&) { return state::CommandChange{true}; });
  EXPECT_EQ(test_host().frames(streams.front(), 2).size(), 2u);
  // Leaves out the last stream, which has already had its end frame. Closing a port does not
  // shorten the watcher list by itself; the next change does that when its posts are refused.
  for (std::size_t i = 0; i + 1 < streams.size(); ++i) test_host().close_port(streams[i]);
  state::run_state_command([](state::EngineState&) { return state::CommandChange{true}; });
  EXPECT_EQ(state::dashboard_watcher_count(), 0u);
  // Still the two snapshots from before the port closed, so nothing was added by the later change.
  EXPECT_EQ(test_host().frames(streams.front()).size(), 2u);
}

TEST_F(Dispatch, DashboardEngineConfigDecodesIntoTheStartupRecord) {
  runtime::DashboardEngineConfig seen;
  Swap<std::function<TextResult<runtime::DashboardEngineInitialization>(runtime::DashboardEngineConfig)>> swap(
      &EngineFunctions::initialize_dashboard_engine,
      [&](runtime::DashboardEngineConfig config) -> TextResult<runtime::DashboardEngineInitialization> {
        seen = config;
        return runtime::DashboardEngineInitialization{"00112233445566778899aabbccddeeff", "Desk", 53317};
      });
  const auto port = fresh_port();
  // Decodes as "a", "b" and an empty text, then the flag bytes 02 and 01. Both flags are expected
  // to be true below, so a nonzero byte other than 1 also counts as true.
  call(15, port, from_hex("01000000610100000062000000000201"));
  // Status 0, the 32-character text with length 20 hex, "Desk" with length 4, then 53317 as two
  // little-endian bytes: 53317 is D045 hex, written 45 d0.
  EXPECT_EQ(single(port), from_hex("00200000003030313132323333343435353636373738383939616162626363646465656666040000"
                                   "004465736b45d0"));
  EXPECT_EQ(seen.support_directory, "a");
  EXPECT_EQ(seen.receive_directory, "b");
  EXPECT_EQ(seen.default_display_name, "");
  EXPECT_TRUE(seen.native_discovery);
  EXPECT_TRUE(seen.prefer_relay);
}

TEST_F(Dispatch, CommandResultFamilyAnswersSuccessWithTheCode) {
  Swap<std::function<CommandResult(state::StartSendCommand)>> swap(
      &EngineFunctions::start_send, [](state::StartSendCommand command) {
        EXPECT_TRUE(command.items.empty());
        // The function returns a failed command, yet the frame still has status 0: the code
        // travels inside the result and not as a failure report.
        return *state::not_initialized_result("start_send");
      });
  const auto port = fresh_port();
  call(34, port, from_hex("000000000000000001"));
  const auto frame = single(port);
  ASSERT_GT(frame.size(), 5u);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(Bytes(frame.end() - 5, frame.end()), from_hex("0101000000"));
}

// The device commands are installed: before start-up each answers its own
// code (or, for the connection details, its error text).
TEST_F(Dispatch, DeviceCommandsAnswerBeforeStartUp) {
  // A 64-character text followed by one byte, the two arguments of call 32.
  Bytes rule = text_bytes(std::string(64, 'a'));
  rule.push_back(1);
  const struct {
    std::int32_t id;
    Bytes arguments;
    const char* code;  // presence byte and index
  } cases[] = {
      {1, text_bytes("192.168.1.20:40123"), "0107000000"},
      {32, rule, "010f000000"},
      {37, text_bytes(std::string(64, 'a')), "0100000000"},
      {38, text_bytes("Desk"), "010c000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto port = fresh_port();
    call(c.id, port, c.arguments);
    const auto frame = single(port);
    ASSERT_GT(frame.size(), 5u);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(Bytes(frame.end() - 5, frame.end()), from_hex(c.code));
  }
  const auto details = fresh_port();
  call(13, details, {});
  Bytes not_started{1};
  const Bytes code = text_bytes("dashboard.not_initialized");
  not_started.insert(not_started.end(), code.begin(), code.end());
  EXPECT_EQ(single(details), not_started);
}

class Callbacks : public Dispatch {};

TEST_F(Callbacks, RoundTripThroughTheLentOpener) {
  const auto register_port = fresh_port();
  state::WireWriter handles;
  handles.u64(701);
  handles.u64(702);
  call(40, register_port, handles.take());
  ASSERT_EQ(single(register_port), Bytes{0});

  // The file code asks the opener; the UI answers with an error, which the
  // opener's caller sees as a refused permission.
  const auto before = test_host().invocations(0).size();
  // Opening blocks until the UI has answered, and this test plays the UI, so the opener needs a
  // thread of its own.
  std::thread opener([] {
    auto result = files::open_leased_source("content://media/1");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "file.source_permission");
  });
  const auto invocations = test_host().invocations(before + 1);
  ASSERT_EQ(invocations.size(), before + 1);
  EXPECT_EQ(invocations.back().handle, 701u);
  EXPECT_EQ(invocations.back().arguments, text_bytes("content://media/1"));
  Bytes answer{1};
  const Bytes failure = text_bytes("ui failed");
  answer.insert(answer.end(), failure.begin(), failure.end());
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(answer.size()));
  std::memcpy(buffer, answer.data(), answer.size());
  // The call id ties the answer to the waiting opener. The buffer comes from malloc and is handed
  // over, so it is not freed here.
  deliver_callback_output(invocations.back().call_id, buffer, static_cast<std::int32_t>(answer.size()),
                          static_cast<std::int32_t>(answer.size()));
  opener.join();

  // A second registration releases the first pair.
  const auto again = fresh_port();
  state::WireWriter second;
  second.u64(703);
  second.u64(704);
  call(40, again, second.take());
  ASSERT_EQ(single(again), Bytes{0});
  const auto released = test_host().released();
  // Searched for and not compared as a list, because the host may also have recorded releases of
  // other handles.
  EXPECT_NE(std::find(released.begin(), released.end(), 701u), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), 702u), released.end());
}

TEST_F(Callbacks, AnswersAreDecodedOrTurnedIntoTheFallback) {
  struct Case {
    const char* name;
    Bytes answer;
    std::int32_t data_length;  // -1: the answer's size
    std::string expected;
  };
  Bytes good{0};
  const Bytes token = text_bytes("native-fd:v1:5");
  good.insert(good.end(), token.begin(), token.end());
  // One byte more than the value needs. The whole answer is then refused, although the text in it
  // could be read.
  Bytes padded = good;
  padded.push_back(0);
  const Case cases[] = {
      {"value", good, -1, "native-fd:v1:5"},
      {"longer data length than the value", padded, -1, "fallback"},
      {"error answer", Bytes{1, 0, 0, 0, 0}, -1, "fallback"},
      {"cut answer", Bytes{0, 9, 0}, -1, "fallback"},
      {"length past the buffer", good, static_cast<std::int32_t>(good.size() + 1), "fallback"},
  };
  auto callback = std::make_shared<UiCallback>(900);
  for (const auto& c : cases) {
    // Taken anew for each case, so invocations.back() is the one this turn has just caused.
    const auto before = test_host().invocations(0).size();
    auto answer = invoke_text_callback(callback, text_bytes("x"), "fallback");
    const auto invocations = test_host().invocations(before + 1);
    ASSERT_EQ(invocations.size(), before + 1) << c.name;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(c.answer.size()));
    std::memcpy(buffer, c.answer.data(), c.answer.size());
    deliver_callback_output(invocations.back().call_id, buffer, static_cast<std::int32_t>(c.answer.size()),
                            c.data_length < 0 ? static_cast<std::int32_t>(c.answer.size()) : c.data_length);
    // The time limit turns a lost answer into a test failure; a plain get() would hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_EQ(answer.get(), c.expected) << c.name;
  }

  // A refused invocation fails at once and leaves nothing pending.
  test_host().refuse_invocations(true);
  auto refused = invoke_bool_callback(callback, text_bytes("lease"), false);
  // Switched back before the assertions, since a failed ASSERT would leave the shared host
  // refusing invocations in later tests.
  test_host().refuse_invocations(false);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(pending_callback_count(), 0u);

  // An answer nobody waits for is freed (the leak checker watches).
  auto* stray = static_cast<std::uint8_t*>(std::malloc(4));
  // No invocation has this call id, so the library has to take the buffer without completing
  // anything.
  deliver_callback_output(123456789, stray, 4, 4);
}

// Several host threads at once, as the interface calls from its isolates;
// run under ThreadSanitizer by `make tsan`.
class Concurrent : public Dispatch {};

TEST_F(Concurrent, HostThreadsDispatchAtOnceAndEveryCallAnswersOnce) {
  struct Call {
    std::int32_t id;
    std::int64_t reply;
    std::int64_t stream;  // 0: none
  };
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 40;
  // The outer vector has its full size before the threads start and each thread appends to its own
  // inner vector, so no lock is needed. The main thread reads them after the joins.
  std::vector<std::vector<Call>> calls(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&calls, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        Call c{0, fresh_port(), 0};
        // Forty turns over five kinds give each thread eight calls of each, among them id 0, which
        // must be refused without disturbing its neighbours.
        switch (i % 5) {
          case 0: c.id = 11; call(c.id, c.reply, {}); break;
          case 1: c.id = 7; call(c.id, c.reply, {}); break;
          case 2: {
            c.id = 12;
            c.stream = fresh_port();
            Bytes arguments = text_bytes("cmd-" + std::to_string(t));
            const Bytes port_text = text_bytes(std::to_string(c.stream));
            arguments.insert(arguments.end(), port_text.begin(), port_text.end());
            call(c.id, c.reply, arguments);
            break;
          }
          case 3: c.id = 19; call(c.id, c.reply, text_bytes("event")); break;
          case 4: c.id = 0; call(c.id, c.reply, {}); break;
        }
        calls[static_cast<std::size_t>(t)].push_back(c);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& mine : calls) {
    for (const Call& c : mine) {
      const auto frames = test_host().frames(c.reply);
      ASSERT_EQ(frames.size(), 1u) << "id " << c.id;
      const std::uint8_t expected = c.id == 0 ? kFrameFailure : kFrameSuccess;
      EXPECT_EQ(frames[0][0], expected) << "id " << c.id;
      if (c.stream != 0) {
        // Three frames are due on each command stream: two events and the end.
        const auto items = test_host().frames(c.stream, 3);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0][0], kFrameSuccess);
        EXPECT_EQ(items[1][0], kFrameSuccess);
        EXPECT_EQ(items[2], Bytes{kFrameStreamEnd});
      }
    }
  }
  // Nothing arrives late on a port that already had its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& mine : calls) {
    for (const Call& c : mine) EXPECT_EQ(test_host().frames(c.reply).size(), 1u) << "id " << c.id;
  }
}

TEST_F(Concurrent, HostInstalledAgainWhileFramesArePosted) {
  // Posts running on workers keep reading the host they loaded; installing
  // the same functions again frees nothing under them and loses no frame.
  constexpr int kCalls = 200;
  std::atomic<bool> posting{true};
  std::thread installer([&posting] {
    while (posting.load()) {
      test_host().reinstall();
      std::this_thread::yield();
    }
  });
  std::vector<std::int64_t> ports;
  for (int i = 0; i < kCalls; ++i) {
    ports.push_back(fresh_port());
    call(11, ports.back(), {});
  }
  // Waits for all frames while the installer is still running, so that posts and installations
  // overlap. The flag has to be cleared before the join, or the installer would never return.
  for (const auto port : ports) EXPECT_EQ(test_host().frames(port).size(), 1u) << port;
  posting.store(false);
  installer.join();
  EXPECT_TRUE(host_installed());
}

TEST_F(Concurrent, CallbacksInvokedFromManyThreadsGetTheirOwnAnswers) {
  constexpr std::uint64_t kHandle = 950;
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 25;
  constexpr std::size_t kTotal = kThreads * kCallsPerThread;
  const std::size_t before = test_host().invocations(0).size();
  auto callback = std::make_shared<UiCallback>(kHandle);

  // The interface side: answers each invocation with its own argument and a
  // mark, in whatever order the invocations arrive.
  std::thread ui([before] {
    std::size_t next = before;
    std::size_t answered = 0;
    // Without a deadline a lost invocation would keep this thread looping and the final join would
    // never return.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < kTotal && std::chrono::steady_clock::now() < deadline) {
      const auto invocations = test_host().invocations(next + 1);
      // The index moves past each entry once it has been looked at, also one for another handle,
      // so no invocation is answered twice.
      for (; next < invocations.size(); ++next) {
        const auto& invocation = invocations[next];
        if (invocation.handle != kHandle) continue;
        state::WireReader in(invocation.arguments);
        Bytes answer{kFrameSuccess};
        // The added mark tells a delivered answer from the fallback, and the echoed argument tells
        // it from another caller's answer: "2-17" must come back as "2-17!".
        const Bytes text = text_bytes(in.text() + "!");
        answer.insert(answer.end(), text.begin(), text.end());
        auto* buffer = static_cast<std::uint8_t*>(std::malloc(answer.size()));
        std::memcpy(buffer, answer.data(), answer.size());
        deliver_callback_output(invocation.call_id, buffer, static_cast<std::int32_t>(answer.size()),
                                static_cast<std::int32_t>(answer.size()));
        ++answered;
      }
    }
  });

  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&right, callback, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string argument = std::to_string(t) + "-" + std::to_string(i);
        auto answer = invoke_text_callback(callback, text_bytes(argument), "fallback");
        // The first lost or crossed answer ends this caller.
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready || answer.get() != argument + "!") {
          break;
        }
        right.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  ui.join();
  // Four callers with 25 calls each give 100. A caller that stops early lowers the count and shows
  // up here.
  EXPECT_EQ(right.load(), static_cast<int>(kTotal));
  EXPECT_EQ(pending_callback_count(), 0u);
}

TEST_F(Concurrent, DashboardWatchersComeAndGoWhileTheStateChanges) {
  ASSERT_EQ(state::dashboard_watcher_count(), 0u);
  constexpr int kWatchers = 24;  // more than fit in the list
  std::vector<std::int64_t> streams(kWatchers);
  for (auto& stream : streams) stream = fresh_port();

  std::atomic<bool> watching{true};
  std::thread changer([&watching] {
    while (watching.load()) {
      state::run_state_command([](state::EngineState&) { return state::CommandChange{true}; });
      std::this_thread::yield();
    }
  });
  std::thread watcher([&streams] {
    for (const auto stream : streams) {
      const auto reply = fresh_port();
      // Streams are added one at a time, since the next call waits for this reply.
      call(39, reply, text_bytes(std::to_string(stream)));
      test_host().frames(reply);
    }
  });
  std::thread closer([&streams] {
    // Closes every other port while watchers are still being added.
    for (std::size_t i = 0; i < streams.size(); i += 2) {
      // Waits for a first frame before closing, because the check below requires at least one
      // frame on each stream, closed early or not.
      test_host().frames(streams[i]);
      test_host().close_port(streams[i]);
    }
  });
  watcher.join();
  closer.join();
  // Closes the odd-numbered ports that the closer left open, and repeats the close for the others.
  for (const auto stream : streams) test_host().close_port(stream);
  watching.store(false);
  changer.join();
  // One more change finds every port closed and empties the list.
  state::run_state_command([](state::EngineState&) { return state::CommandChange{true}; });
  EXPECT_EQ(state::dashboard_watcher_count(), 0u);

  for (const auto stream : streams) {
    const auto frames = test_host().frames(stream);
    ASSERT_FALSE(frames.empty()) << stream;
    std::uint64_t last_revision = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] == Bytes{kFrameStreamEnd}) {
        // An end frame may be absent, as on a stream whose port closed first, but if it comes
        // nothing may follow it.
        EXPECT_EQ(i + 1, frames.size()) << "the end is the last frame of " << stream;
        continue;
      }
      ASSERT_EQ(frames[i][0], kFrameSuccess);
      // Snapshots arrive with rising revisions, never an older one after a newer.
      state::WireReader in(std::span<const std::uint8_t>(frames[i]).subspan(1));
      // The revision is the first field of the snapshot, directly after the status byte. Equal
      // revisions in a row are accepted; a falling one is not.
      const std::uint64_t revision = in.u64();
      EXPECT_GE(revision, last_revision) << stream;
      last_revision = revision;
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ffi
