// Relay rendezvous and splice over plain TCP.
#include "tarnuvo/transport/relay.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "socket_io.hpp"
#include "tarnuvo/transport/timeouts.hpp"

namespace tarnuvo::transport {

namespace {

using detail::Deadline;
using detail::RawOutcome;

bool is_zero(Duration d) { return d.seconds == 0 && d.nanos == 0; }

TransportError raw_error(const char* stage, const RawOutcome& r, Duration limit) {
  if (r.timed_out) return TransportError::timed_out(stage, limit);
  return TransportError::io_failure(stage, r.error.value_or(IoError::of_kind({}, IoErrorKind::Other)));
}

std::uint64_t saturating_millis(Duration d) {
  const std::uint64_t extra = d.nanos / 1'000'000u;
  if (d.seconds > (UINT64_MAX - extra) / 1000u) return UINT64_MAX;
  return d.seconds * 1000u + extra;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Reads the record inside a running limit.
asio::awaitable<TransportResult<TunnelToken>> read_record(TcpStream& stream, Deadline& deadline,
                                                          const char* timeout_stage) {
  std::array<std::uint8_t, 4> magic{};
  auto r = co_await detail::raw_read_exact(stream, magic.data(), magic.size(), deadline);
  if (r.timed_out) co_return fail(TransportError::timed_out(timeout_stage, deadline.limit()));
  if (!r.ok()) co_return fail(raw_error("relay_read_magic", r, deadline.limit()));
  if (magic != kRendezvousMagic) co_return fail(TransportError::of(TransportErrorKind::invalid_prefix));
  TunnelToken token{};
  r = co_await detail::raw_read_exact(stream, token.data(), token.size(), deadline);
  if (r.timed_out) co_return fail(TransportError::timed_out(timeout_stage, deadline.limit()));
  if (!r.ok()) co_return fail(raw_error("relay_read_token", r, deadline.limit()));
  co_return token;
}

// State shared by the two directions of one splice. Both run on the
// caller's executor, one after the other, so plain fields suffice.
struct Splice {
  Splice(TcpStream a_in, TcpStream c_in, const asio::any_io_executor& executor)
      : a(std::move(a_in)), c(std::move(c_in)), notify(executor) {}
  TcpStream a;
  TcpStream c;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t idle_ms = 0;
  std::uint64_t last_activity_ms = 0;
  asio::steady_timer notify;
  std::optional<Result<std::uint64_t, IoError>> a_to_c;
  std::optional<Result<std::uint64_t, IoError>> c_to_a;

  std::uint64_t now_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
  }
  void close_all() {
    std::error_code ignored;
    a.close(ignored);
    c.close(ignored);
  }
};

IoError splice_idle() { return IoError::of_kind({}, IoErrorKind::TimedOut); }

// One direction: read up to one buffer, write it all, until the source ends;
// then half-close the destination.
asio::awaitable<Result<std::uint64_t, IoError>> relay_splice_copy(std::shared_ptr<Splice> s,
                                                                    TcpStream& from, TcpStream& to,
                                                                    Duration idle_timeout) {
  std::vector<std::uint8_t> buffer(kDataPiece);
  std::uint64_t copied = 0;
  Deadline deadline(co_await asio::this_coro::executor, idle_timeout);
  for (;;) {
    RawOutcome r;
    for (;;) {
      r = co_await detail::raw_read_some(from, buffer.data(), buffer.size(), deadline);
      if (!r.timed_out) break;
      const std::uint64_t now = s->now_ms();
      const std::uint64_t idle = now > s->last_activity_ms ? now - s->last_activity_ms : 0;
      if (idle >= s->idle_ms) co_return fail(splice_idle());
      deadline.rearm();  // the other direction moved data recently
    }
    if (r.error) co_return fail(*r.error);
    if (r.bytes == 0) {
      // A destination that is already gone has nothing left to receive.
      if (::shutdown(to.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN) {
        co_return fail(IoError::from_errno({}, errno));
      }
      co_return copied;
    }
    deadline.rearm();
    auto w = co_await detail::raw_write_all(to, buffer.data(), r.bytes, deadline);
    if (w.timed_out) co_return fail(splice_idle());
    if (w.error) co_return fail(*w.error);
    copied = add_saturating(copied, r.bytes);
    s->last_activity_ms = s->now_ms();
    deadline.rearm();
  }
}

}  // namespace

RendezvousRecord encode_relay_rendezvous(const TunnelToken& token) {
  RendezvousRecord record{};
  std::copy(kRendezvousMagic.begin(), kRendezvousMagic.end(), record.begin());
  std::copy(token.begin(), token.end(), record.begin() + kRendezvousMagic.size());
  return record;
}

TransportTask<void> write_relay_rendezvous(TcpStream& stream, RendezvousRecord record,
                                           Duration limit) {
  Deadline deadline(co_await asio::this_coro::executor, limit);
  auto r = co_await detail::raw_write_all(stream, record.data(), record.size(), deadline);
  if (!r.ok()) co_return fail(raw_error("relay_write_rendezvous", r, limit));
  co_return TransportResult<void>{};
}

TransportTask<TcpStream> connect_relay_rendezvous(SocketAddress relay, TunnelToken token,
                                                  Duration connect_timeout, Duration ack_timeout) {
  if (is_zero(connect_timeout)) co_return fail(TransportError::invalid_timeout_named("connect_timeout"));
  if (is_zero(ack_timeout)) co_return fail(TransportError::invalid_timeout_named("ack_timeout"));
  auto executor = co_await asio::this_coro::executor;
  TcpStream stream(executor);
  {
    Deadline deadline(executor, connect_timeout);
    auto r = co_await detail::raw_connect(stream, relay, deadline);
    if (!r.ok()) co_return fail(raw_error("relay_tcp_connect", r, connect_timeout));
  }
  std::error_code ec;
  stream.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return fail(TransportError::io_failure("tcp_set_nodelay", detail::io_error_of(ec)));
  auto written = co_await write_relay_rendezvous(stream, encode_relay_rendezvous(token), connect_timeout);
  if (!written) co_return fail(written.error());
  std::uint8_t answer = 0;
  {
    Deadline deadline(executor, ack_timeout);
    auto r = co_await detail::raw_read_exact(stream, &answer, 1, deadline);
    if (!r.ok()) co_return fail(raw_error("relay_read_ack", r, ack_timeout));
  }
  if (answer != kRendezvousAccepted) co_return fail(TransportError::of(TransportErrorKind::relay_rendezvous_rejected));
  co_return std::move(stream);
}

TransportTask<InboundConnection> classify_inbound(TcpStream& stream, Duration handshake_timeout) {
  if (is_zero(handshake_timeout)) co_return fail(TransportError::invalid_timeout_named("handshake_timeout"));
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  stream.non_blocking(true, ec);
  std::uint8_t first = 0;
  {
    Deadline deadline(executor, handshake_timeout);
    auto r = co_await detail::raw_read_some(stream, &first, 1, deadline, /*peek=*/true);
    if (!r.ok()) co_return fail(raw_error("tcp_peek_prefix", r, handshake_timeout));
    if (r.bytes == 0) co_return fail(TransportError::io_failure("tcp_peek_prefix", detail::unexpected_eof()));
  }
  if (first == kTlsHandshakeRecord) co_return InboundConnection{InboundKind::tls, {}};
  if (first != kRendezvousMagic[0]) co_return fail(TransportError::of(TransportErrorKind::invalid_prefix));
  Deadline deadline(executor, handshake_timeout);
  auto token = co_await read_record(stream, deadline, "relay_read_rendezvous");
  if (!token) co_return fail(token.error());
  co_return InboundConnection{InboundKind::rendezvous, *token};
}

TransportTask<TunnelToken> read_relay_rendezvous(TcpStream& stream, Duration limit) {
  if (is_zero(limit)) co_return fail(TransportError::invalid_timeout_named("handshake_timeout"));
  std::error_code ec;
  stream.non_blocking(true, ec);
  Deadline deadline(co_await asio::this_coro::executor, limit);
  co_return co_await read_record(stream, deadline, "relay_read_rendezvous");
}

TransportTask<void> write_relay_ack(TcpStream& stream, Duration io_timeout, std::uint8_t answer) {
  if (is_zero(io_timeout)) co_return fail(TransportError::invalid_timeout_named("io_timeout"));
  std::error_code ec;
  stream.non_blocking(true, ec);
  Deadline deadline(co_await asio::this_coro::executor, io_timeout);
  auto r = co_await detail::raw_write_all(stream, &answer, 1, deadline);
  if (!r.ok()) co_return fail(raw_error("relay_write_ack", r, io_timeout));
  co_return TransportResult<void>{};
}

TransportTask<SpliceTotals> relay_splice(TcpStream a, TcpStream c, Duration idle_timeout,
                                         Duration half_close_grace) {
  if (is_zero(idle_timeout)) co_return fail(TransportError::invalid_timeout_named("idle_timeout"));
  if (is_zero(half_close_grace)) co_return fail(TransportError::invalid_timeout_named("half_close_grace"));
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  a.non_blocking(true, ec);
  c.non_blocking(true, ec);
  auto s = std::make_shared<Splice>(std::move(a), std::move(c), executor);
  s->idle_ms = saturating_millis(idle_timeout);
  s->notify.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(executor, relay_splice_copy(s, s->a, s->c, idle_timeout),
                 [s](std::exception_ptr, Result<std::uint64_t, IoError> r) {
                   s->a_to_c = std::move(r);
                   s->notify.cancel();
                 });
  asio::co_spawn(executor, relay_splice_copy(s, s->c, s->a, idle_timeout),
                 [s](std::exception_ptr, Result<std::uint64_t, IoError> r) {
                   s->c_to_a = std::move(r);
                   s->notify.cancel();
                 });
  // However the splice ends (also when its task is cancelled), both
  // connections close and the copies finish.
  struct CloseOnExit {
    std::shared_ptr<Splice> splice;
    ~CloseOnExit() { splice->close_all(); }
  } close_on_exit{s};
  const auto task_state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&] { return task_state.cancelled() != asio::cancellation_type::none; };
  while (!s->a_to_c && !s->c_to_a) {
    co_await s->notify.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (!s->a_to_c && !s->c_to_a && cancelled()) {
      co_return fail(TransportError::io_failure("relay_splice", IoError::of_kind({}, IoErrorKind::Interrupted)));
    }
  }
  auto& first = s->a_to_c ? s->a_to_c : s->c_to_a;
  auto& second = s->a_to_c ? s->c_to_a : s->a_to_c;
  if (!*first) {
    co_return fail(TransportError::io_failure("relay_splice", first->error()));
  }
  s->notify.expires_after(half_close_grace.to_chrono() < std::chrono::hours(24 * 365 * 100)
                              ? std::chrono::duration_cast<asio::steady_timer::duration>(
                                    half_close_grace.to_chrono())
                              : std::chrono::hours(24 * 365 * 100));
  while (!second) {
    auto [wait_ec] = co_await s->notify.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (second) break;
    if (!wait_ec) {
      co_return fail(TransportError::timed_out("relay_splice_half_close", half_close_grace));
    }
    if (cancelled()) {
      co_return fail(TransportError::io_failure("relay_splice", IoError::of_kind({}, IoErrorKind::Interrupted)));
    }
  }
  if (!*second) co_return fail(TransportError::io_failure("relay_splice", second->error()));
  SpliceTotals totals;
  totals.a_to_c = *s->a_to_c.value();
  totals.c_to_a = *s->c_to_a.value();
  co_return totals;
}

}  // namespace tarnuvo::transport
