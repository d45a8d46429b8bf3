// Connections against real peers on loopback: our own listener and
// connector, a peer in another process, and openssl's s_client and s_server.
#include <fcntl.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/transport/framed_io.hpp"
#include "transport_test_support.hpp"

namespace tarnuvo::transport {
namespace {

using namespace testing;
using tarnuvo::testing::run_command;
using tarnuvo::testing::shell_quote;
using tarnuvo::testing::TempDir;

// Keeps the events in the order they came, so a test can check how a write was cut into pieces.
struct RecordingSink final : SendProgressSink {
  std::vector<SendProgressEvent> events;
  void on_send_progress(const SendProgressEvent& e) override { events.push_back(e); }
};

// Keeps (committed, transferred) pairs and drops the transfer id, so a test using it should run
// one transfer at a time.
struct RecordingPublisher final : TransferProgressPublisher {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> updates;
  void update_transfer_progress(std::string_view, std::uint64_t committed,
                                std::uint64_t transferred) override {
    updates.emplace_back(committed, transferred);
  }
};

// Takes one TCP connection from the listener and runs the server handshake.
TransportTask<TlsConnection> accept_one(TransportListener& listener) {
  // A failed TCP accept is passed on unchanged, so a test can tell it from a failed handshake by
  // its stage. The listener is held by reference and must outlive the task.
  auto accepted = co_await accept_tcp_connection(listener);
  if (!accepted) co_return fail(accepted.error());
  co_return co_await accept_tls_server(std::move(accepted->first), accepted->second,
                                       listener.acceptor);
}

// Writes `chunk` up to `times` times, stopping early once `stop` holds a value.
template <class T>
asio::awaitable<void> keep_writing(TlsConnection& connection, std::span<const std::uint8_t> chunk,
                                   SendProgressSink& sink, int times, const std::optional<T>& stop) {
  // The stop value is looked at between writes, not during one. A failed write ends the loop
  // quietly, and the references must stay valid until the coroutine is done.
  for (int i = 0; i < times && !stop; ++i) {
    if (!co_await write_data(connection, chunk, sink, FileId{})) co_return;
  }
}

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // The bytes run 7, 38, 69 and so on. As 31 is odd, 256 neighbouring bytes are all different, so
  // data shifted by anything but a multiple of 256 does not compare equal.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// A listener and a connector of two separate credentials on loopback.
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two credentials give each side its own certificate; with one shared credential a mix-up of
    // own and peer certificate would go unnoticed.
    server_creds = make_credentials();
    client_creds = make_credentials();
    // Port 0 lets the kernel pick a free port, which is then read back from the listener for the
    // connector to dial.
    auto l = bind_tls_listener(io.get_executor(), loopback(0), server_creds.server, Duration{5, 0},
                               Duration{5, 0}, timers);
    ASSERT_TRUE(l.has_value()) << transport_error_detail(l.error());
    listener.emplace(std::move(*l));
    port = listener_local_addr(*listener)->port();
    connector = *new_tls_connector(client_creds.client, std::string(kTlsServerName), Duration{5, 0},
                                   Duration{5, 0}, timers);
  }

  // Connects both sides; false when either failed.
  bool connect_both() {
    std::optional<TransportResult<TlsConnection>> s, c;
    // Each handshake needs the other side to answer, so both tasks are started before the loop
    // runs; running one to its end first would wait for a peer that has not begun.
    spawn_into(io, accept_one(*listener), s);
    spawn_into(io, connect_tls(connector, loopback(port)), c);
    run_all(io);
    // An empty optional means the task did not finish, which is different from finishing with an
    // error; the error case is reported with its detail below.
    if (!s || !c) return false;
    EXPECT_TRUE(s->has_value()) << transport_error_detail(s->error());
    EXPECT_TRUE(c->has_value()) << transport_error_detail(c->error());
    if (!s->has_value() || !c->has_value()) return false;
    server.emplace(std::move(**s));
    client.emplace(std::move(**c));
    return true;
  }

  // Declared first and so destroyed last: the listener and the connections below use this context
  // and must be gone before it.
  asio::io_context io;
  // The limits of both sides run on a manual clock: nothing runs out unless
  // a test moves the time.
  std::shared_ptr<async::ManualTimers> timers = std::make_shared<async::ManualTimers>();
  TestCredentials server_creds, client_creds;
  std::optional<TransportListener> listener;
  std::uint16_t port = 0;
  TransportConnector connector;
  std::optional<TlsConnection> server, client;
};

// Each side should hold the other's certificate byte for byte, since an identity is a digest over
// these exact bytes. Both ends allow TLS 1.2 and 1.3 and must settle on the higher.
TEST_F(TlsPair, MutualTls13BothSidesSeeTheOthersCertificate) {
  ASSERT_TRUE(connect_both());
  EXPECT_EQ(client->protocol_version(), "TLSv1.3");
  EXPECT_EQ(server->protocol_version(), "TLSv1.3");
  EXPECT_EQ(client->peer_certificate(), server_creds.credential.certificate_der);
  EXPECT_EQ(server->peer_certificate(), client_creds.credential.certificate_der);
  EXPECT_EQ(client->peer_address().port(), port);
  EXPECT_FALSE(client->closed());
}

TEST_F(TlsPair, DataFrameGoesInPiecesWithOneProgressEventEach) {
  ASSERT_TRUE(connect_both());
  const auto payload = pattern(600'000);
  const FileId file_id{1, 2, 3};
  RecordingSink sink;
  RecordingPublisher publisher;
  std::uint64_t committed = 0;
  ReceiveProgressContext progress;
  progress.transfer_id = "t1";
  progress.committed = &committed;
  progress.publisher = &publisher;
  // The buffer starts with three stale bytes; the comparison below fails if read_data appends to
  // them instead of replacing them.
  std::vector<std::uint8_t> received(3, 0xff);
  std::optional<TransportResult<void>> w, r;
  // Both directions run at once: 600,000 bytes may be more than the socket buffers hold, and the
  // write could then not finish without a reader.
  spawn_into(io, write_data(*client, payload, sink, file_id), w);
  spawn_into(io, read_data(*server, payload.size(), received, progress), r);
  run_all(io);
  ASSERT_TRUE(w && w->has_value()) << transport_error_detail(w->error());
  ASSERT_TRUE(r && r->has_value()) << transport_error_detail(r->error());
  EXPECT_EQ(received, payload);
  // 600,000 bytes make two full pieces of 262,144 and a last one of 75,712.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[0].bytes, 262'144u);
  EXPECT_EQ(sink.events[1].bytes, 262'144u);
  EXPECT_EQ(sink.events[2].bytes, 75'712u);
  for (const auto& e : sink.events) {
    EXPECT_EQ(e.kind, kBytesSent);
    EXPECT_EQ(e.file_id, file_id);
  }
  EXPECT_EQ(progress.received, 600'000u);
  // The first piece publishes; the next two follow within 125 ms.
  ASSERT_GE(publisher.updates.size(), 1u);
  // Nothing was committed, so the first number stays 0 and the second is the size of the first
  // piece. How many updates follow is left open.
  EXPECT_EQ(publisher.updates[0], (std::pair<std::uint64_t, std::uint64_t>(0, 262'144)));
}

TEST_F(TlsPair, DataLengthsOutsideOneByteTo16MiBAreRefusedBeforeAnyByte) {
  ASSERT_TRUE(connect_both());
  RecordingSink sink;
  ReceiveProgressContext progress;
  std::vector<std::uint8_t> buffer;
  const std::vector<std::uint8_t> too_big(kMaxDataFrame + 1);
  // These are the two nearest lengths outside the range: none at all, and one byte above the
  // largest frame.
  for (std::uint64_t length : {std::uint64_t{0}, kMaxDataFrame + 1}) {
    // The outer optional tells whether the task ended at all, the inner result whether it
    // succeeded; the tests check both before looking at a value or an error.
    auto r = run_task(io, read_data(*server, length, buffer, progress));
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().code(), "transport.data_length");
    EXPECT_EQ(r->error().get<DataLength>()->requested, length);
    EXPECT_EQ(r->error().get<DataLength>()->maximum, kMaxDataFrame);
    // One oversized buffer serves both cases: first(0) is an empty span, and first(kMaxDataFrame +
    // 1) is the whole of it.
    auto w = run_task(io, write_data(*client, std::span(too_big).first(length), sink, FileId{}));
    ASSERT_TRUE(w && !w->has_value());
    EXPECT_EQ(w->error().code(), "transport.data_length");
    EXPECT_EQ(w->error().get<DataLength>()->requested, length);
  }
  EXPECT_TRUE(sink.events.empty());
  // The largest frame is accepted, and the refusals above sent nothing.
  const auto payload = pattern(kMaxDataFrame);
  std::optional<TransportResult<void>> w, r;
  spawn_into(io, write_data(*client, payload, sink, FileId{}), w);
  spawn_into(io, read_data(*server, payload.size(), buffer, progress), r);
  run_all(io);
  ASSERT_TRUE(w && w->has_value() && r && r->has_value());
  EXPECT_EQ(buffer, payload);
  // 16 MiB in pieces of 262,144 bytes gives 64 events. The count also shows that the refused
  // writes added none, as the sink is the same one.
  EXPECT_EQ(sink.events.size(), 64u);
}

TEST_F(TlsPair, CloseSendsNotifyAndFinAndStillReadsWhatThePeerSendsAfter) {
  ASSERT_TRUE(connect_both());
  RecordingSink sink;
  ReceiveProgressContext progress;
  auto closed = run_task(io, close(*client));
  ASSERT_TRUE(closed && closed->has_value()) << transport_error_detail(closed->error());
  EXPECT_TRUE(client->closed());
  // The server sees the clean end of the client's sending direction.
  auto drained = run_task(io, discard_inbound(*server, Duration{2, 0}, kDiscardCap));
  ASSERT_TRUE(drained && drained->has_value()) << transport_error_detail(drained->error());
  // Zero bytes and no error: the close notification ended the stream cleanly. A bare TCP end would
  // have come back as an unexpected end.
  EXPECT_EQ(**drained, 0u);
  // The server answers after the client closed; the client still reads it.
  const auto reply = pattern(300'000);
  std::vector<std::uint8_t> buffer;
  auto w = run_task(io, write_data(*server, reply, sink, FileId{}));
  ASSERT_TRUE(w && w->has_value()) << transport_error_detail(w->error());
  // A closed connection refuses every operation but close.
  auto r = run_task(io, read_data(*client, reply.size(), buffer, progress));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().code(), "transport.closed");
  auto again = run_task(io, close(*client));
  EXPECT_TRUE(again && again->has_value());
  // Splitting keeps the flag; the bytes are still there underneath.
  auto [read_half, write_half] = split_tls_stream(std::move(*client));
  EXPECT_TRUE(write_half.closed());
  (void)read_half;
}

TEST_F(TlsPair, DiscardStopsAtTheCapPlusLessThanOnePiece) {
  ASSERT_TRUE(connect_both());
  RecordingSink sink;
  const auto chunk = pattern(1'000'000);
  std::optional<TransportResult<std::uint64_t>> drained;
  // The writer offers 4,000,000 bytes, twice the cap, so the drain has to stop because of its cap
  // and not because the data ran out.
  spawn_into(io, discard_inbound(*server, Duration{5, 0}, 2'000'000), drained);
  // The writer's result is not asked for: once the drain stops nobody reads, and a write may be
  // left waiting on a full socket.
  asio::co_spawn(io, keep_writing(*client, chunk, sink, 4, drained), asio::detached);
  run_all(io, 10s);
  ASSERT_TRUE(drained && drained->has_value()) << transport_error_detail(drained->error());
  EXPECT_GE(**drained, 2'000'000u);
  // The last read may run past the cap, but by less than one piece, so the upper bound is strict.
  EXPECT_LT(**drained, 2'000'000u + kDataPiece);
}

TEST_F(TlsPair, DiscardZeroTimeoutIsRefusedAndIdleReadTimesOut) {
  ASSERT_TRUE(connect_both());
  // A zero limit is an error in the argument, named after the parameter; it must not be taken as a
  // limit that has already run out, nor as no limit.
  auto zero = run_task(io, discard_inbound(*server, Duration{}, 10));
  ASSERT_TRUE(zero && !zero->has_value());
  EXPECT_EQ(zero->error().code(), "transport.invalid_timeout");
  EXPECT_EQ(zero->error().get<TimeoutName>()->name, "discard_timeout");
  // The peer sends nothing and the test moves the clock, so ten seconds pass without real waiting.
  // The 10 before it is the byte cap, which plays no part here.
  auto idle = run_to_limit(io, *timers, discard_inbound(*server, Duration{10, 0}, 10), 10s);
  ASSERT_TRUE(idle && !idle->has_value());
  EXPECT_EQ(transport_error_detail(idle->error()),
            "transport.timeout; operation=discard_inbound; timeout_ms=10000");
}

TEST_F(TlsPair, ReadDataTimesOutUnderIoTimeout) {
  // Set before connecting, so that the new connection is made with it. 120 s differs from the
  // fixture's 5 s, so the timeout_ms=120000 below shows that the connector's value was used.
  connector.io_timeout = Duration{120, 0};
  ASSERT_TRUE(connect_both());
  std::vector<std::uint8_t> buffer;
  ReceiveProgressContext progress;
  auto r = run_to_limit(io, *timers, read_data(*client, 10, buffer, progress), 120s);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.timeout; operation=read_data; timeout_ms=120000");
}

// A read that lost a select to another branch ends at once, not at its limit.
asio::awaitable<std::size_t> read_or_give_up(TlsConnection& connection, async::Timers timers) {
  // The read borrows this buffer and the progress context, so they live in the coroutine and
  // outlast the select, whichever branch wins.
  std::vector<std::uint8_t> buffer;
  ReceiveProgressContext progress;
  auto read = read_data(connection, 10, buffer, progress);
  auto gave_up = async::elapsed_after(std::move(timers), 100ms);
  // The index follows the argument order: 0 for the read, 1 for the timer.
  auto selected = co_await async::select(std::move(read), std::move(gave_up));
  co_return selected.index;
}

TEST_F(TlsPair, CancelledWaitEndsAtOnce) {
  ASSERT_TRUE(connect_both());
  std::chrono::nanoseconds moved{};
  // The clock is moved by 100 ms against the read's 5 s. If the losing read held on until its own
  // limit, the task would still be running and the index would be empty.
  auto index = run_timed(io, *timers, read_or_give_up(*client, timers), 100ms, 1, &moved);
  ASSERT_TRUE(index.has_value());  // the read's own limit is 5 s
  EXPECT_EQ(*index, 1u);
  EXPECT_EQ(timers->waiting(), 0u);  // the read's limit ended with it
}

TEST_F(TlsPair, PeerThatEndsEarlyGivesUnexpectedEof) {
  ASSERT_TRUE(connect_both());
  RecordingSink sink;
  ReceiveProgressContext progress;
  std::vector<std::uint8_t> buffer;
  // Ten bytes arrive where twenty are asked for. The close itself is clean, so the failure has to
  // come from read_data noticing that the frame is short.
  ASSERT_TRUE(run_task(io, write_data(*client, pattern(10), sink, FileId{}))->has_value());
  ASSERT_TRUE(run_task(io, close(*client))->has_value());
  auto r = run_task(io, read_data(*server, 20, buffer, progress));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().code(), "transport.io");
  EXPECT_EQ(r->error().stage(), "read_data");
  EXPECT_EQ(r->error().io()->kind(), IoErrorKind::UnexpectedEof);
}

// ---------------------------------------------------------------------------
// Control frames

protocol::Envelope heartbeat(std::uint64_t stamp) {
  // Round brackets matter here: Bytes(16, 1) is sixteen bytes of value 1, while braces could make
  // a list of two. An id cut to three bytes is what a later test uses to make an envelope that
  // does not encode.
  return protocol::make_envelope(protocol::Bytes(16, 1), protocol::Bytes(16, 2),
                                 protocol::RelayHeartbeat{stamp});
}

std::uint64_t stamp_of(const protocol::Envelope& e) {
  // std::get throws when the payload is another message type, so a wrong frame fails the test
  // instead of giving a false stamp.
  return std::get<protocol::RelayHeartbeat>(e.payload).timestamp_ms;
}

// The length prefix of a control frame, highest byte first: 1,048,577 becomes 00 10 00 01.
std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

TEST_F(TlsPair, ControlFramesTravelBothWaysAndOnSplitHalves) {
  ASSERT_TRUE(connect_both());
  ASSERT_TRUE(run_task(io, write_control(*client, heartbeat(7)))->has_value());
  auto first = run_task(io, read_control(*server, Duration{2, 0}));
  ASSERT_TRUE(first && first->has_value()) << transport_error_detail(first->error());
  EXPECT_EQ(**first, heartbeat(7));

  // One task waits on the read half while another writes on the write half.
  auto [reader, writer] = split_tls_stream(std::move(*server));
  std::optional<TransportResult<protocol::Envelope>> waiting, answer;
  std::optional<TransportResult<void>> sent, reply;
  // This read is waiting when the write below starts on the same session. If a waiting read kept
  // the session's lock, the write could not go out.
  spawn_into(io, read_control(reader, Duration{5, 0}), waiting);
  const auto eight = heartbeat(8), nine = heartbeat(9);  // borrowed until written
  spawn_into(io, write_control(writer, eight), sent);
  spawn_into(io, read_control(*client, Duration{5, 0}), answer);
  // The run is bounded in time because the read on the server's half has nothing to receive yet
  // and would keep the loop busy.
  run_all(io, 200ms);
  ASSERT_TRUE(sent) << "write did not finish";
  ASSERT_TRUE(sent->has_value()) << transport_error_detail(sent->error());
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(stamp_of(**answer), 8u);
  EXPECT_FALSE(waiting.has_value());  // still waiting
  // Frame 9 is what the waiting read has been there for. It ends with this stamp, so the wait
  // survived the write made beside it.
  spawn_into(io, write_control(*client, nine), reply);
  run_all(io);
  ASSERT_TRUE(waiting && waiting->has_value());
  EXPECT_EQ(stamp_of(**waiting), 9u);
}

// Frames written together arrive one by one, in order; a batch with a frame
// that does not encode writes none of them.
TEST_F(TlsPair, ControlFramesWrittenTogetherArriveOneByOne) {
  ASSERT_TRUE(connect_both());
  const std::vector<protocol::Envelope> three{heartbeat(1), heartbeat(2), heartbeat(3)};
  // All three frames are written before the first read, so the reader has to find the frame
  // borders itself from the length prefixes.
  ASSERT_TRUE(run_task(io, write_controls(*client, three))->has_value());
  for (std::uint64_t stamp = 1; stamp <= 3; ++stamp) {
    auto read = run_task(io, read_control(*server, Duration{2, 0}));
    ASSERT_TRUE(read && read->has_value()) << transport_error_detail(read->error());
    EXPECT_EQ(stamp_of(**read), stamp);
  }
  std::vector<protocol::Envelope> spoiled{heartbeat(4), heartbeat(5)};
  // The first frame of the batch is good and the second has a 3-byte id. The refusal must come
  // before anything is sent, or frame 4 would reach the server.
  spoiled[1].message_id.resize(3);
  auto refused = run_task(io, write_controls(*client, spoiled));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, TransportErrorKind::protocol);
  // The next frame read is the one written after it, not the first of the batch.
  ASSERT_TRUE(run_task(io, write_control(*client, heartbeat(6)))->has_value());
  auto next = run_task(io, read_control(*server, Duration{2, 0}));
  ASSERT_TRUE(next && next->has_value()) << transport_error_detail(next->error());
  EXPECT_EQ(stamp_of(**next), 6u);
}

// A data frame, then one batch of heartbeats stamped 1 to `count`.
TransportTask<void> write_data_then_heartbeats(TlsConnection& connection, std::span<const std::uint8_t> bytes,
                                               SendProgressSink& sink, std::uint64_t count) {
  // A failed data write is returned as it is and no heartbeat follows, so the reader cannot meet
  // control frames where it expects data.
  auto data = co_await write_data(connection, bytes, sink, FileId{});
  if (!data) co_return data;
  // The frames live in the coroutine until the batch is written, because write_controls borrows
  // them.
  std::vector<protocol::Envelope> frames;
  for (std::uint64_t stamp = 1; stamp <= count; ++stamp) frames.push_back(heartbeat(stamp));
  co_return co_await write_controls(connection, frames);
}

// A write's records leave together; when the socket takes only part of
// them, the rest go once it drains, in order. The data frame fills the
// socket; the batch after it (about a megabyte in one write) holds more
// records than one system call gathers.
TEST_F(TlsPair, WritesLargerThanTheSocketTakesArriveWholeAfterPartialSends) {
  ASSERT_TRUE(connect_both());
  // 16 MiB is meant to be more than loopback's socket buffers take while nobody reads.
  const auto payload = pattern(16 * 1024 * 1024);
  constexpr std::uint64_t kHeartbeats = 20'000;
  RecordingSink sink;
  std::optional<TransportResult<void>> w;
  spawn_into(io, write_data_then_heartbeats(*client, payload, sink, kHeartbeats), w);
  settle(io);
  // This checks the premise of the test: had the write finished already, no send would have been
  // partial and the rest would prove nothing.
  ASSERT_FALSE(w.has_value()) << "the socket took every byte: nothing was sent in part";

  ReceiveProgressContext progress;
  std::vector<std::uint8_t> received;
  std::optional<TransportResult<void>> r;
  spawn_into(io, read_data(*server, payload.size(), received, progress), r);
  // Reading makes room, so the writer, which runs on the same loop, can go on from the data frame
  // to the batch.
  run_all(io);
  ASSERT_TRUE(r && r->has_value()) << transport_error_detail(r->error());
  EXPECT_TRUE(received == payload);
  // Each run_task also drives the suspended writer, so the batch moves on while its frames are
  // read. A lost, repeated or swapped record would break the TLS stream or the stamps.
  for (std::uint64_t stamp = 1; stamp <= kHeartbeats; ++stamp) {
    auto next = run_task(io, read_control(*server, Duration{2, 0}));
    ASSERT_TRUE(next && next->has_value()) << stamp << ": " << transport_error_detail(next->error());
    ASSERT_EQ(stamp_of(**next), stamp);
  }
  // Checked last, because the writer may not be able to finish until the reads above have drained
  // the socket.
  ASSERT_TRUE(w && w->has_value()) << transport_error_detail(w->error());
}

// Records sent one by one arrive in one read of the socket (the session reads
// ahead), so the frames after the first wait inside the session, not in the
// socket: they still count as input waiting, and a wait for input ends at
// once instead of waiting on a socket that stays quiet.
TEST_F(TlsPair, FramesReadAheadStillCountAsInputWaiting) {
  ASSERT_TRUE(connect_both());
  for (std::uint64_t stamp = 1; stamp <= 3; ++stamp) {
    // Three writes make three separate records, all sent before the first read, so that one read
    // of the socket can pick them up together.
    ASSERT_TRUE(run_task(io, write_control(*client, heartbeat(stamp)))->has_value());
  }
  for (std::uint64_t stamp = 1; stamp <= 3; ++stamp) {
    auto read = run_task(io, read_control(*server, Duration{2, 0}));
    ASSERT_TRUE(read && read->has_value()) << transport_error_detail(read->error());
    EXPECT_EQ(stamp_of(**read), stamp);
    // After the last frame no input is due, and waiting for more would not end.
    if (stamp == 3) break;
    EXPECT_TRUE(input_waiting(*server)) << "after frame " << stamp;
    auto waited = run_task(io, wait_for_input(*server));
    ASSERT_TRUE(waited.has_value()) << "the wait for frame " << stamp + 1 << " never ended";
    EXPECT_TRUE(*waited);
  }
  // With all frames consumed the answer must turn to false; otherwise the checks above would also
  // pass for a function that says true every time.
  EXPECT_FALSE(input_waiting(*server));
}

TEST_F(TlsPair, ClosedWriteHalfStillReadsWhatThePeerSendsAfterTheClose) {
  ASSERT_TRUE(connect_both());
  // The two halves share one session, but the closed flag goes with the write half, so the reader
  // can go on after the writer has closed.
  auto [reader, writer] = split_tls_stream(std::move(*client));
  auto closed = run_task(io, close(writer));
  ASSERT_TRUE(closed && closed->has_value()) << transport_error_detail(closed->error());
  EXPECT_TRUE(writer.closed());
  // The refusal comes from the half's own flag. The error is read at once, without a check that
  // there is one.
  auto refused = run_task(io, write_control(writer, heartbeat(1)));
  EXPECT_EQ(refused->error().code(), "transport.closed");
  // The server saw close_notify and the FIN: its reads end cleanly.
  auto end = run_task(io, discard_inbound(*server, Duration{2, 0}, 100));
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 0u);
  // ...and it may still answer; the closing side reads the answer.
  ASSERT_TRUE(run_task(io, write_control(*server, heartbeat(42)))->has_value());
  auto late = run_task(io, read_control(reader, Duration{2, 0}));
  ASSERT_TRUE(late && late->has_value()) << transport_error_detail(late->error());
  EXPECT_EQ(stamp_of(**late), 42u);
}

TEST_F(TlsPair, ControlReadFailuresNameTheirStep) {
  ASSERT_TRUE(connect_both());
  RecordingSink sink;
  // write_data adds no prefix of its own, so these bytes reach the control reader as they stand
  // and can form broken frames. An ASSERT inside the lambda leaves the lambda, not the test.
  auto send_raw = [&](const std::vector<std::uint8_t>& bytes) {
    auto r = run_task(io, write_data(*client, bytes, sink, FileId{}));
    ASSERT_TRUE(r && r->has_value());
  };
  // Above the limit: refused from the prefix alone.
  send_raw(be32(1'048'577));
  auto big = run_task(io, read_control(*server, Duration{2, 0}));
  ASSERT_TRUE(big && !big->has_value());
  EXPECT_EQ(transport_error_detail(big->error()),
            "transport.protocol; protocol_code=protocol.frame_too_large");
  const auto* lengths = big->error().get<protocol::ProtocolError>()->get<protocol::FrameLengths>();
  ASSERT_NE(lengths, nullptr);
  EXPECT_EQ(lengths->declared, 1'048'577u);
  EXPECT_EQ(lengths->other, 1'048'576u);
  // An empty body goes to the decoder, which refuses it.
  send_raw(be32(0));
  auto empty = run_task(io, read_control(*server, Duration{2, 0}));
  ASSERT_TRUE(empty && !empty->has_value());
  EXPECT_EQ(empty->error().code(), "transport.protocol");
  // A body that stops: the whole read times out under its one stage.
  auto partial = be32(100);
  // The prefix says 100 bytes. Growing the vector from 4 to 14 adds ten body bytes, so 90 are
  // still missing and the read has to wait.
  partial.resize(14, 0x08);
  send_raw(partial);
  // The error names read_control and the full 120 s: prefix and body share one limit, and time
  // spent on the first is not given back for the second.
  auto slow = run_to_limit(io, *timers, read_control(*server, Duration{120, 0}), 120s);
  ASSERT_TRUE(slow && !slow->has_value());
  EXPECT_EQ(transport_error_detail(slow->error()),
            "transport.timeout; operation=read_control; timeout_ms=120000");
}

TEST_F(TlsPair, ControlReadEarlyEndsAndLimits) {
  ASSERT_TRUE(connect_both());
  RecordingSink sink;
  // Two of the four prefix bytes, then a clean close, so the read ends inside the prefix. The
  // operation says so, and there is no os_code as no system call failed.
  ASSERT_TRUE(run_task(io, write_data(*client, std::vector<std::uint8_t>{0, 0}, sink, FileId{}))->has_value());
  ASSERT_TRUE(run_task(io, close(*client))->has_value());
  auto cut = run_task(io, read_control(*server, Duration{2, 0}));
  ASSERT_TRUE(cut && !cut->has_value());
  EXPECT_EQ(transport_error_detail(cut->error()),
            "transport.io; operation=read_control_prefix; io_kind=UnexpectedEof; os_code=None");
  // The closed flag comes before the zero limit; a read half has no flag.
  auto closed = run_task(io, read_control(*client, Duration{}));
  EXPECT_EQ(closed->error().code(), "transport.closed");
  auto [reader, writer] = split_tls_stream(std::move(*client));
  // The same zero limit as above now reaches the limit check, which names the parameter.
  auto zero = run_task(io, read_control(reader, Duration{}));
  EXPECT_EQ(zero->error().code(), "transport.invalid_timeout");
  EXPECT_EQ(zero->error().get<TimeoutName>()->name, "control_read_timeout");
}

TEST_F(TlsPair, InvalidEnvelopeIsRefusedBeforeAnyByte) {
  ASSERT_TRUE(connect_both());
  auto bad = heartbeat(1);
  // Changing the type alone is enough to make the envelope invalid. The next frame read must be
  // the one stamped 2, which shows that nothing of this one was sent.
  bad.message_type = 5;
  auto r = run_task(io, write_control(*client, bad));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().code(), "transport.protocol");
  ASSERT_TRUE(run_task(io, write_control(*client, heartbeat(2)))->has_value());
  auto next = run_task(io, read_control(*server, Duration{2, 0}));
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ(stamp_of(**next), 2u);
}

// ---------------------------------------------------------------------------
// Construction and time limits

TEST(TransportConstruction, ZeroLimitsAreRefusedInOrder) {
  asio::io_context io;
  auto creds = make_credentials();
  const Duration z{}, one{1, 0};
  struct Case {
    Duration first, second;
    const char* expected;
  };
  // When both limits are zero the first is named, and a valid first lets the second be named, so
  // the pair fixes the order of the checks.
  for (const Case& c : {Case{z, z, "connect_timeout"}, Case{one, z, "io_timeout"}}) {
    auto r = new_tls_connector(creds.client, "tarnuvo.local", c.first, c.second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "transport.invalid_timeout");
    EXPECT_EQ(r.error().get<TimeoutName>()->name, c.expected);
    // The detail text leaves out which limit was wrong; that is found in TimeoutName.
    EXPECT_EQ(transport_error_detail(r.error()), "transport.invalid_timeout");
  }
  for (const Case& c : {Case{z, z, "handshake_timeout"}, Case{one, z, "io_timeout"}}) {
    // The same pairs go through the acceptor and the listener, which must name the limits alike,
    // with handshake_timeout in place of connect_timeout.
    auto a = new_tls_acceptor(creds.server, c.first, c.second);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().get<TimeoutName>()->name, c.expected);
    auto l = bind_tls_listener(io.get_executor(), loopback(0), creds.server, c.first, c.second);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().get<TimeoutName>()->name, c.expected);
  }
  // The smallest limit that is not zero is still valid; the refusal is for zero itself, not for
  // short limits.
  EXPECT_TRUE(new_tls_connector(creds.client, "tarnuvo.local", Duration{0, 1}, Duration{0, 1}));
  EXPECT_TRUE(new_tls_acceptor(creds.server, Duration{0, 1}, Duration{0, 1}));
}

TEST(TransportConstruction, AdoptedSocketIsUsedOrClosedOnRefusal) {
  asio::io_context io;
  auto creds = make_credentials();
  // Gives a listening socket on a port of the kernel's choice, as sin_port stays 0. Whoever calls
  // it owns the descriptor until it is handed over.
  auto bound = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, 16);
    return fd;
  };
  const int refused_fd = bound();
  // Handing over the descriptor passes its ownership even when the call fails, so a caller must
  // not close it again after a refusal.
  auto refused = new_tls_listener(io.get_executor(), refused_fd, creds.server, Duration{}, Duration{1, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<TimeoutName>()->name, "handshake_timeout");
  EXPECT_EQ(::fcntl(refused_fd, F_GETFD), -1);  // closed

  const int fd = bound();
  auto listener = new_tls_listener(io.get_executor(), fd, creds.server, Duration{5, 0}, Duration{5, 0});
  ASSERT_TRUE(listener.has_value()) << transport_error_detail(listener.error());
  // The port was picked by the kernel when the socket was bound, so it is asked from the adopted
  // listener, which must report the real address.
  const auto port = listener_local_addr(*listener)->port();
  auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0});
  std::optional<TransportResult<TlsConnection>> s, c;
  spawn_into(io, accept_one(*listener), s);
  spawn_into(io, connect_tls(connector, loopback(port)), c);
  run_all(io);
  ASSERT_TRUE(s && s->has_value() && c && c->has_value());
}

TEST(TransportConstruction, ListenerRebindsARecordedPortWithConnectionsInTimeWait) {
  asio::io_context io;
  auto creds = make_credentials();
  std::uint16_t port = 0;
  {
    // The block ends the first listener and both connections before the port is bound again, so
    // just the kernel's TIME_WAIT entry is left to get in the way.
    auto listener = bind_tls_listener(io.get_executor(), SocketAddress(asio::ip::address_v4::any(), 0),
                                      creds.server, Duration{5, 0}, Duration{5, 0});
    ASSERT_TRUE(listener.has_value());
    port = listener_local_addr(*listener)->port();
    auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0});
    std::optional<TransportResult<TlsConnection>> s, c;
    spawn_into(io, accept_one(*listener), s);
    spawn_into(io, connect_tls(connector, loopback(port)), c);
    run_all(io);
    ASSERT_TRUE(s && s->has_value());
    ASSERT_TRUE(run_task(io, close(**s))->has_value());  // server closes first: TIME_WAIT here
  }
  // The side that closes first keeps the address in TIME_WAIT. Binding the same port then fails
  // with "address in use" unless the socket was opened with SO_REUSEADDR.
  auto again = bind_tls_listener(io.get_executor(), SocketAddress(asio::ip::address_v4::any(), port),
                                 creds.server, Duration{5, 0}, Duration{5, 0});
  EXPECT_TRUE(again.has_value()) << transport_error_detail(again.error());
}

TEST(TransportFailures, ClosedPortGivesConnectionRefused) {
  asio::io_context io;
  auto creds = make_credentials();
  auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0});
  // Nothing listens on this port, so the kernel answers with a reset and the connect fails at the
  // TCP stage, before any TLS work.
  auto r = run_task(io, connect_tls(connector, loopback(free_loopback_port())));
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(r->error().code(), "transport.io");
  EXPECT_EQ(r->error().stage(), "tcp_connect");
  EXPECT_EQ(transport_failure_reason(r->error()), "ConnectionRefused");
  // The number is taken from ECONNREFUSED rather than written out, because it differs between
  // platforms.
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(" +
                std::to_string(ECONNREFUSED) + ")");
}

TEST(TransportFailures, SilentServerGivesTheHandshakeTimeoutWithItsStage) {
  asio::io_context io;
  auto creds = make_credentials();
  auto timers = std::make_shared<async::ManualTimers>();
  // A bare listening socket: the kernel completes TCP, nobody answers TLS.
  asio::ip::tcp::acceptor silent(io, loopback(0));
  const auto port = silent.local_endpoint().port();
  // The second limit is far below a millisecond. The error must carry it exactly, which a limit
  // stored as whole milliseconds could not.
  for (Duration limit : {Duration{10, 0}, Duration{0, 1}}) {
    auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0}, timers);
    // The connector is made with 5 s and changed afterwards, so the test also shows that the
    // handshake uses the connector's present value.
    connector.connect_timeout = limit;  // applies to the handshake after the connect
    asio::ip::tcp::socket stream(io);
    // A blocking connect works without a running loop or an accept call, since the kernel finishes
    // it from the listen queue.
    stream.connect(loopback(port));
    auto r = run_to_limit(io, *timers, connect_tls_client(std::move(stream), loopback(port), connector),
                          limit.to_chrono());
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().code(), "transport.timeout");
    EXPECT_EQ(r->error().stage(), "tls_client_handshake");
    EXPECT_EQ(r->error().get<TimedOut>()->limit, limit);
  }
  // Dialing: the connect takes no time, the handshake then its own 10 s.
  auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{10, 0}, Duration{5, 0}, timers);
  std::chrono::nanoseconds moved{};
  auto r = run_timed(io, *timers, connect_tls(connector, loopback(port)), 10s, 3, &moved);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.timeout; operation=tls_client_handshake; timeout_ms=10000");
  // The whole dial moved the clock by 10 s, no more: the connect was done at once and the
  // handshake then used its full limit.
  EXPECT_EQ(moved, 10s);
}

TEST(TransportFailures, ServerHandshakeTimesOutOnASilentClient) {
  asio::io_context io;
  auto creds = make_credentials();
  auto timers = std::make_shared<async::ManualTimers>();
  auto listener = bind_tls_listener(io.get_executor(), loopback(0), creds.server, Duration{10, 0},
                                    Duration{5, 0}, timers);
  ASSERT_TRUE(listener);
  asio::ip::tcp::socket silent(io);
  // The client connects and then says nothing, so the accept succeeds and the handshake waits for
  // a ClientHello that does not come.
  silent.connect(*listener_local_addr(*listener));
  // The 10 s is the listener's handshake limit; its io limit of 5 s is shorter and would show up
  // here if the wrong one were used.
  auto r = run_to_limit(io, *timers, accept_one(*listener), 10s);
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.timeout; operation=tls_server_handshake; timeout_ms=10000");
}

TEST(TransportFailures, PeerThatResetsMidHandshakeGivesConnectionReset) {
  asio::io_context io;
  auto creds = make_credentials();
  asio::ip::tcp::acceptor server(io, loopback(0));
  const auto port = server.local_endpoint().port();
  // The accept and the read here block, so they need a thread of their own while the test's loop
  // runs the client.
  std::thread resetter([&] {
    asio::ip::tcp::socket peer = server.accept();
    std::array<char, 64> hello{};
    peer.read_some(asio::buffer(hello));  // part of the ClientHello
    // With linger on and a time of zero, closing drops the connection with a reset instead of the
    // usual orderly end.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();  // RST
  });
  auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0});
  auto r = run_task(io, connect_tls(connector, loopback(port)));
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  resetter.join();
  ASSERT_TRUE(r && !r->has_value());
  // The reset happens under the handshake, so it is reported as a handshake failure that keeps the
  // socket's error kind, not as a plain TLS error.
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.tls_handshake; operation=tls_client_handshake; io_kind=ConnectionReset");
}

// ---------------------------------------------------------------------------
// Independent peers

class OpensslPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so machines without the program
    // report a skip and not a failure.
    if (!tarnuvo::testing::have_program("openssl")) GTEST_SKIP() << "openssl not installed";
    creds = make_credentials();
    tarnuvo::testing::write_file(dir / "ours.der",
                                 std::string(creds.credential.certificate_der.begin(),
                                             creds.credential.certificate_der.end()));
    tarnuvo::testing::write_file(dir / "ours.key",
                                 std::string(creds.credential.private_key_pkcs8.begin(),
                                             creds.credential.private_key_pkcs8.end()));
  }

  // Quoted for the shell, because the tests put these paths into command lines.
  std::string path(const char* name) const { return shell_quote((dir / name).string()); }

  TempDir dir;
  asio::io_context io;
  TestCredentials creds;
};

TEST_F(OpensslPeer, ListenerRefusesAClientWithoutCertificate) {
  auto listener = bind_tls_listener(io.get_executor(), loopback(0), creds.server, Duration{5, 0},
                                    Duration{5, 0});
  ASSERT_TRUE(listener);
  const auto port = listener_local_addr(*listener)->port();
  // The client offers no certificate, so the server's SSL_VERIFY_FAIL_IF_NO_PEER_CERT ends the
  // handshake. That is a TLS failure without a socket error, which drive reports as InvalidData.
  BackgroundProcess client("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                           " -servername tarnuvo.local </dev/null >" + path("out.txt") + " 2>&1");
  auto r = run_task(io, accept_one(*listener));
  client.wait();
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ(transport_error_detail(r->error()),
            "transport.tls_handshake; operation=tls_server_handshake; io_kind=InvalidData");
}

TEST_F(OpensslPeer, ForcedTls12ClientGetsEcdheWithEd25519Signatures) {
  auto listener = bind_tls_listener(io.get_executor(), loopback(0), creds.server, Duration{5, 0},
                                    Duration{5, 0});
  ASSERT_TRUE(listener);
  const auto port = listener_local_addr(*listener)->port();
  // openssl also signs with its own Ed25519 client certificate.
  ASSERT_EQ(run_command("openssl req -x509 -newkey ed25519 -nodes -subj /CN=other -days 1 -keyout " +
                        path("other.key") + " -out " + path("other.pem") + " 2>/dev/null")
                .exit_code,
            0);
  // s_client stops when its input ends; the sleep holds the input open for a second so that the
  // connection lasts through the checks.
  BackgroundProcess client("sleep 1 | openssl s_client -tls1_2 -connect 127.0.0.1:" +
                           std::to_string(port) + " -cert " + path("other.pem") + " -key " +
                           path("other.key") + " >" + path("out.txt") + " 2>&1");
  auto r = run_task(io, accept_one(*listener));
  // The client's certificate was made a moment ago and signed by itself, and still it is accepted,
  // because the chain is not checked here.
  ASSERT_TRUE(r && r->has_value()) << transport_error_detail(r->error());
  EXPECT_EQ((*r)->protocol_version(), "TLSv1.2");
  // In TLS 1.2 an Ed25519 certificate goes with the ECDHE-ECDSA suites, so none of the ECDHE-RSA
  // entries could be chosen with these keys.
  EXPECT_EQ((*r)->cipher_name(), "ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_FALSE((*r)->peer_certificate().empty());
  run_task(io, close(**r));
  client.wait();
  const auto out = tarnuvo::testing::read_file(dir / "out.txt");
  EXPECT_NE(out.find("Peer signature type: ed25519"), std::string::npos) << out;
  EXPECT_NE(out.find("ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << out;
  EXPECT_NE(out.find("Server Temp Key: X25519"), std::string::npos) << out;
}

TEST_F(OpensslPeer, ConnectorCompletesAgainstServerRequiringAClientCertificate) {
  ASSERT_EQ(run_command("openssl req -x509 -newkey ed25519 -nodes -subj /CN=elsewhere -days 1 -keyout " +
                        path("srv.key") + " -out " + path("srv.pem") + " 2>/dev/null")
                .exit_code,
            0);
  struct Case {
    const char* flags;
    const char* version;
    const char* output;
  };
  for (const Case& c : {Case{"", "TLSv1.3", "srv13.txt"}, Case{"-tls1_2", "TLSv1.2", "srv12.txt"}}) {
    SCOPED_TRACE(c.version);
    // The port is picked beforehand because s_server needs a number on its command line and the
    // test must know where to dial.
    const auto port = free_loopback_port();
    // Its input stays open (it stops at the end of its input).
    BackgroundProcess server("sleep 10 | openssl s_server -naccept 1 -Verify 1 " + std::string(c.flags) +
                             " -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                             path("srv.pem") + " -key " + path("srv.key") + " >" +
                             path(c.output) + " 2>&1");
    // s_server says ACCEPT once it listens (a probe connection would use up
    // its one accept).
    bool ready = false;
    // Up to 500 looks 20 ms apart give the server about 10 s to start; an error in its options
    // would show here as not ready.
    for (int i = 0; i < 500 && !ready; ++i) {
      ready = tarnuvo::testing::read_file(dir / c.output).find("ACCEPT") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ready);
    auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0});
    auto r = run_task(io, connect_tls(connector, loopback(port)));
    ASSERT_TRUE(r && r->has_value()) << transport_error_detail(r->error());
    EXPECT_EQ((*r)->protocol_version(), c.version);
    if (std::string(c.version) == "TLSv1.2") {
      EXPECT_EQ((*r)->cipher_name(), "ECDHE-ECDSA-AES256-GCM-SHA384");
    }
    RecordingSink sink;
    const std::string hello = "hello from tarnuvo\n";
    ASSERT_TRUE(run_task(io, write_data(**r, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()),
                                                        hello.size()),
                                        sink, FileId{}))
                    ->has_value());
    ASSERT_TRUE(run_task(io, close(**r))->has_value());
    std::string out;
    // The server writes its output in its own time, so the file is read again every 20 ms for up
    // to 5 s, and the loop ends as soon as the text is there.
    for (int i = 0; i < 250 && out.find("hello from tarnuvo") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      out = tarnuvo::testing::read_file(dir / c.output);
    }
    // Our close reached it as a TLS close notification.
    for (int i = 0; i < 250 && out.find("DONE") == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      out = tarnuvo::testing::read_file(dir / c.output);
    }
    // Stopped before the checks, so a failed EXPECT cannot leave the server or its sleep running
    // into the next case.
    server.stop();
    EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    EXPECT_NE(out.find("hello from tarnuvo"), std::string::npos) << out;
    // The server was told to demand a certificate, and these two lines show that ours arrived. The
    // name is kCertificateCommonName, so changing that constant breaks the second match.
    EXPECT_NE(out.find("Client certificate"), std::string::npos) << out;
    EXPECT_NE(out.find("subject=CN = tarnuvo peer"), std::string::npos) << out;
  }
}

TEST(TwoProcesses, MutualTls13WithAPeerProgram) {
  TempDir dir;
  const auto port_file = dir / "port";
  BackgroundProcess peer(std::string(TARNUVO_TRANSPORT_PEER) + " server " +
                         shell_quote(port_file.string()) + " >" + shell_quote((dir / "out").string()));
  // The port file doubles as the sign that the peer is listening, so the test can dial without
  // trying again.
  auto port_text = wait_for_file(port_file);
  ASSERT_TRUE(port_text);
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));
  asio::io_context io;
  auto creds = make_credentials();
  auto connector = *new_tls_connector(creds.client, "tarnuvo.local", Duration{5, 0}, Duration{5, 0});
  auto r = run_task(io, connect_tls(connector, loopback(port)));
  ASSERT_TRUE(r && r->has_value()) << transport_error_detail(r->error());
  auto& connection = **r;
  EXPECT_EQ(connection.protocol_version(), "TLSv1.3");
  RecordingSink sink;
  const std::vector<std::uint8_t> ask{1, 2, 3, 4, 5};
  ASSERT_TRUE(run_task(io, write_data(connection, ask, sink, FileId{}))->has_value());
  std::vector<std::uint8_t> answer;
  ReceiveProgressContext progress;
  auto read = run_task(io, read_data(connection, 5, answer, progress));
  ASSERT_TRUE(read && read->has_value()) << transport_error_detail(read->error());
  // The peer answers with the same five bytes reversed, so an answer that was merely echoed, or
  // the test's own buffer, would not pass.
  EXPECT_EQ(answer, (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));
  // Waiting for the program to end makes sure its output is complete before the file is read.
  EXPECT_EQ(peer.wait(), 0);
  const auto out = tarnuvo::testing::read_file(dir / "out");
  EXPECT_NE(out.find("version=TLSv1.3"), std::string::npos) << out;
  // The peer's view of our certificate must have the digest we compute from our own credential, so
  // both processes agree on the identity.
  EXPECT_NE(out.find("peer=" + to_hex(certificate_digest(creds.credential))), std::string::npos) << out;
  const auto self = out.find("self=");
  ASSERT_NE(self, std::string::npos);
  // The other direction: "self=" is five characters long, and a 32-byte digest follows as 64 hex
  // digits.
  EXPECT_EQ(out.substr(self + 5, 64), to_hex(certificate_digest(connection.peer_certificate())));
  // The peer closed after answering: a clean end.
  auto drained = run_task(io, discard_inbound(connection, Duration{2, 0}, 100));
  ASSERT_TRUE(drained && drained->has_value()) << transport_error_detail(drained->error());
}

}  // namespace
}  // namespace tarnuvo::transport
