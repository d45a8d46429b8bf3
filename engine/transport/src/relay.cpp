// Relay rendezvous and splice over plain TCP.
#include "tarnuvo/transport/relay.hpp"

#include <unistd.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>

#include "socket_io.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/transport/timeouts.hpp"

namespace tarnuvo::transport {

namespace {

using detail::Deadline;
using detail::RawOutcome;

// A timeout is checked first because such an outcome carries no I/O error. The stage names the
// step that failed, and `limit` is there for the report, not to time anything.
TransportError raw_error(const char* stage, const RawOutcome& r, Duration limit) {
  if (r.timed_out) return TransportError::timed_out(stage, limit);
  return TransportError::io_failure(stage, r.error.value_or(IoError::of_kind({}, IoErrorKind::Other)));
}

// Stops at the maximum instead of wrapping to a small total.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// An empty handle becomes the system timers, because the splice reads the clock through it without
// a further check.
async::Timers or_system(async::Timers timers) {
  return timers ? std::move(timers) : async::TimerSource::system();
}

// Reads the record inside a running limit.
asio::awaitable<TransportResult<TunnelToken>> read_record(TcpStream& stream, Deadline& deadline,
                                                          Duration limit, const char* timeout_stage) {
  // Magic and token share the caller's deadline, so a slow peer can't gain time by splitting the
  // record. Running out in either read is reported under the same `timeout_stage`, while other
  // errors name the part being read.
  std::array<std::uint8_t, 4> magic{};
  auto r = co_await detail::raw_read_exact(stream, magic.data(), magic.size(), deadline);
  if (r.timed_out) co_return fail(TransportError::timed_out(timeout_stage, limit));
  if (!r.ok()) co_return fail(raw_error("relay_read_magic", r, limit));
  // Checked before the token is read, so a foreign prefix fails after four bytes instead of
  // waiting for a token that may not come.
  if (magic != kRendezvousMagic) co_return fail(TransportError::of(TransportErrorKind::invalid_prefix));
  TunnelToken token{};
  r = co_await detail::raw_read_exact(stream, token.data(), token.size(), deadline);
  if (r.timed_out) co_return fail(TransportError::timed_out(timeout_stage, limit));
  if (!r.ok()) co_return fail(raw_error("relay_read_token", r, limit));
  co_return token;
}

// When either direction of a splice last moved a byte, on the timers' clock.
// The two directions run on different strands.
class SpliceActivity {
 public:
  explicit SpliceActivity(Clock::SteadyTime start) : last_(start.time_since_epoch().count()) {}
  void touch(Clock::SteadyTime now) { last_.store(now.time_since_epoch().count()); }
  Clock::SteadyTime last() const { return Clock::SteadyTime(Clock::SteadyTime::duration(last_.load())); }

 private:
  // Holds the raw tick count of the time point, which lets both directions update and read it
  // without a lock.
  std::atomic<Clock::SteadyTime::rep> last_;
};

using DirectionResult = Result<std::uint64_t, IoError>;

// An idle splice ends as an I/O error of kind TimedOut, which reaches the caller under the stage
// "relay_splice". That keeps it apart from the half-close limit, which is reported as a transport
// timeout.
IoError splice_idle() { return IoError::of_kind({}, IoErrorKind::TimedOut); }

// One direction of a splice, as a task of its own: read up to one buffer,
// write it all, until the source ends; then half-close the destination. The
// task owns the descriptor it reads and a duplicate of the one it writes, so
// it shares no socket object with the other direction.
asio::awaitable<DirectionResult> splice_direction(UniqueFd from_fd, UniqueFd to_fd,
                                                  asio::ip::tcp protocol,
                                                  std::shared_ptr<SpliceActivity> activity,
                                                  async::Timers timers, std::chrono::nanoseconds idle) {
  auto executor = co_await asio::this_coro::executor;
  // Both sockets are built on this task's own executor, so their operations and the deadline run
  // there and not where the original streams were made.
  TcpStream from(executor);
  TcpStream to(executor);
  std::error_code ec;
  from.assign(protocol, from_fd.release(), ec);
  if (!ec) to.assign(protocol, to_fd.release(), ec);
  if (ec) co_return fail(detail::io_error_of(ec));
  std::vector<std::uint8_t> buffer(kDataPiece);
  std::uint64_t copied = 0;
  // One deadline serves reads and writes in turn, so it has to be rearmed at each change between
  // them.
  Deadline deadline(executor, timers, idle);
  for (;;) {
    RawOutcome r;
    for (;;) {
      r = co_await detail::raw_read_some(from, buffer.data(), buffer.size(), deadline);
      if (!r.timed_out) break;
      // Waiting is fine while the other direction moved data recently.
      if (timers->clock().steady_now() - activity->last() >= idle) co_return fail(splice_idle());
      // With an idle limit of 30 s, a read that times out at 30 s while the other direction last
      // moved data at 20 s sees a gap of 10 s and waits again. If nothing has moved by 60 s, the
      // gap is 40 s and the splice ends. Silence can thus last longer than the limit before it is
      // noticed.
      deadline.rearm();
    }
    if (r.error) co_return fail(*r.error);
    if (r.bytes == 0) {
      // A destination that is already gone has nothing left to receive.
      std::error_code shut;
      // The shutdown is needed to pass the end of the stream on: the other direction holds another
      // descriptor of the same connection, so closing this one alone would not tell the peer.
      // Receiving stays open, and the other direction can go on.
      to.shutdown(asio::socket_base::shutdown_send, shut);
      if (shut && shut != asio::error::not_connected) co_return fail(detail::io_error_of(shut));
      co_return copied;
    }
    // Gives the write a full idle period. If the read had waited 25 of 30 s, the write would
    // otherwise have 5 s left.
    deadline.rearm();
    auto w = co_await detail::raw_write_all(to, buffer.data(), r.bytes, deadline);
    // Unlike a read, a stalled write ends the splice without looking at the activity of the other
    // direction.
    if (w.timed_out) co_return fail(splice_idle());
    if (w.error) co_return fail(*w.error);
    // Bytes are counted and activity is marked after the whole write, so data that was read but
    // not passed on appears in neither.
    copied = add_capped(copied, r.bytes);
    activity->touch(timers->clock().steady_now());
    deadline.rearm();
  }
}

// The error of a direction that ended badly: its I/O error, or the task's
// own end (aborted, or an escaped exception that the failure sink saw).
std::optional<TransportError> direction_failure(const Result<DirectionResult, async::RuntimeError>& end) {
  // There are two layers: the outer result tells how the task ended, the inner one how the copying
  // ended. An empty return means that both hold values, which the totals rely on.
  if (!end) {
    const auto kind = end.error().kind == async::RuntimeErrorKind::cancelled ? IoErrorKind::Interrupted
                                                                            : IoErrorKind::Other;
    return TransportError::io_failure("relay_splice", IoError::of_kind({}, kind));
  }
  if (!*end) return TransportError::io_failure("relay_splice", end->error());
  return std::nullopt;
}

}  // namespace

RendezvousRecord encode_relay_rendezvous(const TunnelToken& token) {
  RendezvousRecord record{};
  // Magic first, then the token, the order in which `read_record` takes them apart.
  std::copy(kRendezvousMagic.begin(), kRendezvousMagic.end(), record.begin());
  std::copy(token.begin(), token.end(), record.begin() + kRendezvousMagic.size());
  return record;
}

TransportTask<void> write_relay_rendezvous(TcpStream& stream, RendezvousRecord record,
                                           Duration limit, async::Timers timers) {
  // A zero limit is not rejected here; `connect_relay_rendezvous` checks its timeouts before it
  // calls this.
  Deadline deadline(co_await asio::this_coro::executor, std::move(timers), limit.to_chrono());
  auto r = co_await detail::raw_write_all(stream, record.data(), record.size(), deadline);
  if (!r.ok()) co_return fail(raw_error("relay_write_rendezvous", r, limit));
  co_return TransportResult<void>{};
}

// Connects, sends the record and waits for a one-byte answer. The connect timeout is applied
// twice, once to connecting and once to writing, so with 5 s for it and 10 s for the answer the
// call may take about 20 s.
TransportTask<TcpStream> connect_relay_rendezvous(SocketAddress relay, TunnelToken token,
                                                  Duration connect_timeout, Duration ack_timeout,
                                                  async::Timers timers) {
  if (connect_timeout.is_zero()) co_return fail(TransportError::invalid_timeout_named("connect_timeout"));
  if (ack_timeout.is_zero()) co_return fail(TransportError::invalid_timeout_named("ack_timeout"));
  auto executor = co_await asio::this_coro::executor;
  TcpStream stream(executor);
  {
    Deadline deadline(executor, timers, connect_timeout.to_chrono());
    auto r = co_await detail::raw_connect(stream, relay, deadline);
    if (!r.ok()) co_return fail(raw_error("relay_tcp_connect", r, connect_timeout));
  }
  std::error_code ec;
  // Has to follow the connect, which opens the socket; an option can't be set on a closed one.
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(TransportError::io_failure("tcp_set_nodelay", detail::io_error_of(ec)));
  const auto record = encode_relay_rendezvous(token);
  auto written = co_await write_relay_rendezvous(stream, record, connect_timeout, timers);
  if (!written) co_return fail(written.error());
  std::uint8_t answer = 0;
  {
    Deadline deadline(executor, timers, ack_timeout.to_chrono());
    // Reads exactly one byte, so whatever the relay sends after its answer stays in the socket for
    // the caller.
    auto r = co_await detail::raw_read_exact(stream, &answer, 1, deadline);
    if (!r.ok()) co_return fail(raw_error("relay_read_ack", r, ack_timeout));
  }
  if (answer != kRendezvousAccepted) co_return fail(TransportError::of(TransportErrorKind::relay_rendezvous_rejected));
  co_return std::move(stream);
}

TransportTask<InboundConnection> classify_inbound(TcpStream& stream, Duration handshake_timeout,
                                                  async::Timers timers) {
  if (handshake_timeout.is_zero()) co_return fail(TransportError::invalid_timeout_named("handshake_timeout"));
  auto executor = co_await asio::this_coro::executor;
  std::uint8_t first = 0;
  {
    Deadline deadline(executor, timers, handshake_timeout.to_chrono());
    // Peeking leaves the byte in place, so a TLS handshake or `read_record` still sees the stream
    // from its start.
    auto r = co_await detail::raw_read_some(stream, &first, 1, deadline, /*peek=*/true);
    if (!r.ok()) co_return fail(raw_error("tcp_peek_prefix", r, handshake_timeout));
    if (r.bytes == 0) co_return fail(TransportError::io_failure("tcp_peek_prefix", detail::unexpected_eof()));
  }
  // The token stays empty for TLS, so callers must look at the kind before they use it.
  if (first == kTlsHandshakeRecord) co_return InboundConnection{InboundKind::tls, {}};
  if (first != kRendezvousMagic[0]) co_return fail(TransportError::of(TransportErrorKind::invalid_prefix));
  // The record gets a new limit: with a 10 s handshake timeout, the first byte may take up to 10 s
  // and the record another 10 s.
  Deadline deadline(executor, std::move(timers), handshake_timeout.to_chrono());
  auto token = co_await read_record(stream, deadline, handshake_timeout, "relay_read_rendezvous");
  if (!token) co_return fail(token.error());
  co_return InboundConnection{InboundKind::rendezvous, *token};
}

TransportTask<TunnelToken> read_relay_rendezvous(TcpStream& stream, Duration limit, async::Timers timers) {
  // The error names "handshake_timeout", although the parameter here is called `limit`.
  if (limit.is_zero()) co_return fail(TransportError::invalid_timeout_named("handshake_timeout"));
  Deadline deadline(co_await asio::this_coro::executor, std::move(timers), limit.to_chrono());
  co_return co_await read_record(stream, deadline, limit, "relay_read_rendezvous");
}

TransportTask<void> write_relay_ack(TcpStream& stream, Duration io_timeout, std::uint8_t answer,
                                    async::Timers timers) {
  if (io_timeout.is_zero()) co_return fail(TransportError::invalid_timeout_named("io_timeout"));
  Deadline deadline(co_await asio::this_coro::executor, std::move(timers), io_timeout.to_chrono());
  // `answer` is a by-value parameter kept in the coroutine's frame, so its address stays valid
  // while the write is suspended.
  auto r = co_await detail::raw_write_all(stream, &answer, 1, deadline);
  if (!r.ok()) co_return fail(raw_error("relay_write_ack", r, io_timeout));
  co_return TransportResult<void>{};
}

TransportTask<SpliceTotals> relay_splice(async::TaskScope scope, TcpStream a, TcpStream c,
                                         Duration idle_timeout, Duration half_close_grace) {
  if (idle_timeout.is_zero()) co_return fail(TransportError::invalid_timeout_named("idle_timeout"));
  if (half_close_grace.is_zero()) co_return fail(TransportError::invalid_timeout_named("half_close_grace"));
  auto timers = or_system(scope.runtime().timers());
  std::error_code ec;
  // The protocols are read before the release, since a released socket has no endpoint to ask, and
  // `assign` needs them later.
  const auto a_protocol = a.local_endpoint(ec).protocol();
  const auto c_protocol = c.local_endpoint(ec).protocol();
  if (ec) co_return fail(TransportError::io_failure("relay_splice", detail::io_error_of(ec)));
  // Taking the descriptors out of the streams lets each task wrap them in sockets of its own.
  UniqueFd a_fd(a.release(ec));
  if (ec) co_return fail(TransportError::io_failure("relay_splice", detail::io_error_of(ec)));
  UniqueFd c_fd(c.release(ec));
  if (ec) co_return fail(TransportError::io_failure("relay_splice", detail::io_error_of(ec)));
  // Each connection is read by one task and written by the other, so it needs two descriptors,
  // each with a single owner.
  UniqueFd a_out(::dup(a_fd.get()));
  if (!a_out) co_return fail(TransportError::io_errno("relay_splice", errno));
  UniqueFd c_out(::dup(c_fd.get()));
  if (!c_out) co_return fail(TransportError::io_errno("relay_splice", errno));

  // Each direction is a task of the caller's scope: aborted with it, and an
  // exception that escapes one reaches the runtime's failure sink.
  auto activity = std::make_shared<SpliceActivity>(timers->clock().steady_now());
  const auto idle = idle_timeout.to_chrono();
  auto a_to_c_body = splice_direction(std::move(a_fd), std::move(c_out), c_protocol, activity, timers, idle);
  auto a_to_c = scope.spawn(std::move(a_to_c_body), "relay_splice_a_to_c");
  auto c_to_a_body = splice_direction(std::move(c_fd), std::move(a_out), a_protocol, activity, timers, idle);
  auto c_to_a = scope.spawn(std::move(c_to_a_body), "relay_splice_c_to_a");

  using End = Result<DirectionResult, async::RuntimeError>;
  // Same order as `ends`: index 0 is a to c, index 1 is c to a.
  std::array<async::Task<DirectionResult>*, 2> tasks{&a_to_c, &c_to_a};
  std::array<std::optional<End>, 2> ends;
  {
    auto a_end = a_to_c.join();
    auto c_end = c_to_a.join();
    auto ended = co_await async::select(std::move(a_end), std::move(c_end));
    if (ended.has<0>()) ends[0] = std::move(ended.get<0>());
    if (ended.has<1>()) ends[1] = std::move(ended.get<1>());
  }
  // If c to a ends first, `ends[0]` is empty, so `first` is 1 and `second` is 0.
  const std::size_t first = ends[0] ? 0 : 1;
  const std::size_t second = 1 - first;
  // Both directions have ended when the splice returns: their descriptors,
  // and so both connections, are closed.
  auto stop_second = [&]() -> asio::awaitable<void> {
    tasks[second]->abort();
    // The outcome of the aborted task is dropped; the caller gets the error that led to the stop.
    auto end = tasks[second]->join();
    co_await std::move(end);
  };
  // After a failure the other direction is stopped at once, with no grace period.
  if (auto failure = direction_failure(*ends[first])) {
    co_await stop_second();
    co_return fail(*failure);
  }
  // The first direction ended cleanly, so the other may finish its data. The grace runs from this
  // point and is not extended by traffic: with 10 s, a direction still copying after 10 s is
  // aborted.
  if (!ends[second]) {
    auto end = tasks[second]->join();
    auto grace = half_close_grace.to_chrono();
    auto waited = co_await async::timeout(timers, grace, std::move(end));
    if (!waited) {
      co_await stop_second();
      co_return fail(TransportError::timed_out("relay_splice_half_close", half_close_grace));
    }
    ends[second] = std::move(*waited);
  }
  if (auto failure = direction_failure(*ends[second])) co_return fail(*failure);
  SpliceTotals totals;
  // Both ends have passed `direction_failure` by now, so the two nested values exist.
  totals.a_to_c = ends[0]->value().value();
  totals.c_to_a = ends[1]->value().value();
  co_return totals;
}

}  // namespace tarnuvo::transport
