// Reading and writing frames on an established TLS connection.
#include "tarnuvo/transport/framed_io.hpp"

#include <sys/socket.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <openssl/ssl.h>

#include "connection_access.hpp"
#include "tarnuvo/protocol/codec.hpp"
#include "tarnuvo/transport/timeouts.hpp"

namespace tarnuvo::transport {

using async::Deadline;
using detail::outcome_error;
using detail::SslStatus;
using detail::TlsSession;

namespace {

TransportError data_length_error(std::uint64_t length) {
  return TransportError::data_too_long(length, kMaxDataFrame);
}

asio::awaitable<TransportResult<void>> close_session(TlsSession& session, bool& closed,
                                                     Duration io_timeout) {
  if (closed) co_return TransportResult<void>{};
  // Set before the shutdown is awaited, so a second close that comes in meanwhile, or after a
  // failed one, returns success without sending again.
  closed = true;
  Deadline deadline(co_await asio::this_coro::executor, session.timers, io_timeout.to_chrono());
  auto r = co_await session.shutdown_send(deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("close", r, io_timeout));
  co_return TransportResult<void>{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Control frames

namespace {

// Reads one whole frame (prefix and body in one buffer) inside a running
// limit and decodes it.
asio::awaitable<TransportResult<protocol::Envelope>> read_control_frame(TlsSession& session,
                                                                        Deadline& deadline,
                                                                        Duration limit) {
  std::array<std::uint8_t, protocol::kFramePrefixLength> prefix{};
  auto r = co_await session.read_exact(prefix.data(), prefix.size(), deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("read_control_prefix", r, limit));
  const std::uint32_t length = protocol::frame_body_length(prefix);
  // The length comes from the peer, so it is checked before it sizes the buffer. The refused body
  // stays unread and the next read would take its bytes for a prefix, so no further frame can be
  // read from this connection.
  if (length > protocol::kMaxFrameBodyLength) {
    co_return fail(TransportError::protocol_error(
        protocol::ProtocolError::frame_too_large(length, protocol::kMaxFrameBodyLength)));
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(length) + prefix.size());
  std::copy(prefix.begin(), prefix.end(), frame.begin());
  // An empty body needs no read; the prefix alone goes to the decoder, which decides whether such
  // a frame is valid.
  if (length > 0) {
    r = co_await session.read_exact(frame.data() + prefix.size(), length, deadline);
    if (r.status != SslStatus::ok) co_return fail(outcome_error("read_control_body", r, limit));
  }
  auto envelope = protocol::decode_control_frame(frame);
  if (!envelope) co_return fail(TransportError::protocol_error(std::move(envelope.error())));
  co_return std::move(*envelope);
}

asio::awaitable<TransportResult<protocol::Envelope>> read_control_on(TlsSession& session,
                                                                     Duration limit) {
  if (limit.is_zero()) co_return fail(TransportError::invalid_timeout_named("control_read_timeout"));
  // One deadline spans prefix and body, so a peer that sends slowly gains no extra time. When it
  // runs out mid-frame, the bytes read so far are lost with the local buffers and a later read
  // would start inside the frame.
  Deadline deadline(co_await asio::this_coro::executor, session.timers, limit.to_chrono());
  auto result = co_await read_control_frame(session, deadline, limit);
  // Running out of time anywhere in the frame is the one stage of the read.
  if (!result && result.error().kind == TransportErrorKind::timeout) {
    co_return fail(TransportError::timed_out("read_control", limit));
  }
  co_return result;
}

// closed is a copy taken at the call, so a close during the write is not noticed here. Encoding
// comes first, so an envelope that does not encode sends nothing. session and envelope are
// references and must outlive the task.
asio::awaitable<TransportResult<void>> write_control_on(TlsSession& session, bool closed,
                                                        Duration io_timeout,
                                                        const protocol::Envelope& envelope) {
  if (closed) co_return fail(TransportError::of(TransportErrorKind::closed));
  auto frame = protocol::encode_control_frame(envelope);
  if (!frame) co_return fail(TransportError::protocol_error(std::move(frame.error())));
  Deadline deadline(co_await asio::this_coro::executor, session.timers, io_timeout.to_chrono());
  auto r = co_await session.write_all(frame->data(), frame->size(), deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("write_control", r, io_timeout));
  co_return TransportResult<void>{};
}

// Encodes the whole batch into one buffer before sending, so one envelope that fails to encode
// keeps the others back too. The frames share a single write and a single io_timeout, and a write
// failure does not tell which of them went out.
asio::awaitable<TransportResult<void>> write_controls_on(TlsSession& session, bool closed, Duration io_timeout,
                                                         std::span<const protocol::Envelope> envelopes) {
  if (closed) co_return fail(TransportError::of(TransportErrorKind::closed));
  std::vector<std::uint8_t> frames;
  for (const protocol::Envelope& envelope : envelopes) {
    auto frame = protocol::encode_control_frame(envelope);
    if (!frame) co_return fail(TransportError::protocol_error(std::move(frame.error())));
    frames.insert(frames.end(), frame->begin(), frame->end());
  }
  // An empty batch succeeds without a write, except on a closed connection, which the check above
  // has already refused.
  if (frames.empty()) co_return TransportResult<void>{};
  Deadline deadline(co_await asio::this_coro::executor, session.timers, io_timeout.to_chrono());
  auto r = co_await session.write_all(frames.data(), frames.size(), deadline);
  if (r.status != SslStatus::ok) co_return fail(outcome_error("write_control", r, io_timeout));
  co_return TransportResult<void>{};
}

}  // namespace

TransportTask<void> write_controls(TlsConnection& connection, std::span<const protocol::Envelope> envelopes) {
  co_return co_await write_controls_on(ConnectionAccess::session(connection), connection.closed(),
                                       connection.io_timeout(), envelopes);
}

TransportTask<protocol::Envelope> read_control(TlsConnection& connection,
                                               Duration control_read_timeout) {
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  co_return co_await read_control_on(ConnectionAccess::session(connection), control_read_timeout);
}

// The read half carries no closed flag, so unlike the overload above this one makes no closed
// test.
TransportTask<protocol::Envelope> read_control(TlsReadHalf& half, Duration control_read_timeout) {
  co_return co_await read_control_on(ConnectionAccess::session(half), control_read_timeout);
}

TransportTask<void> write_control(TlsConnection& connection, const protocol::Envelope& envelope) {
  co_return co_await write_control_on(ConnectionAccess::session(connection), connection.closed(),
                                      connection.io_timeout(), envelope);
}

TransportTask<void> write_control(TlsWriteHalf& half, const protocol::Envelope& envelope) {
  co_return co_await write_control_on(ConnectionAccess::session(half), half.closed(),
                                      half.io_timeout(), envelope);
}

// Input can sit in two places, inside OpenSSL after it was taken from the socket or still in the
// kernel's queue, so both are asked. False does not mean that the peer is still there: an ended
// stream has no queued bytes either.
bool input_waiting(TlsConnection& connection) {
  if (connection.closed()) return false;
  auto& session = ConnectionAccess::session(connection);
  std::lock_guard guard(session.step);
  if (session.ssl && ::SSL_has_pending(session.ssl) == 1) return true;
  std::error_code ec;
  const std::size_t queued = session.socket.available(ec);
  return !ec && queued > 0;
}

// True means that the next read has something to take or a failure to report; false means a closed
// connection, a limit that ran out or a cancelled task. Bytes held by OpenSSL do not make the
// socket readable, so they are looked for before the first wait.
asio::awaitable<bool> wait_for_input(TlsConnection& connection) {
  if (connection.closed()) co_return false;
  if (input_waiting(connection)) co_return true;
  auto& session = ConnectionAccess::session(connection);
  // One deadline covers the whole loop, so stray wake-ups do not stretch the wait beyond
  // io_timeout.
  Deadline deadline(co_await asio::this_coro::executor, session.timers, connection.io_timeout().to_chrono());
  for (;;) {
    auto ready = co_await detail::wait_ready(session.socket, asio::socket_base::wait_read, deadline);
    if (ready.timed_out || connection.closed()) co_return false;
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return false;
    // A failed wait is reported by the next read.
    if (ready.error || input_waiting(connection)) co_return true;
    // Readable with nothing buffered: the end of the stream or a socket
    // failure, which the next read reports; or a readiness left over from
    // bytes read before, after which the wait goes on. A caller that took
    // it for input would block in a read the peer is not going to answer.
    std::uint8_t byte = 0;
    // MSG_PEEK leaves the byte queued for OpenSSL, which would lose its place in the TLS record if
    // it were taken here. A result of 0 is the end of the stream and 1 a byte that came after
    // input_waiting looked; EAGAIN, EWOULDBLOCK and EINTR go round again.
    const ssize_t peeked = ::recv(session.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return true;
  }
}

// Sends the bytes without a length, so the receiver has to know the size beforehand to pass it to
// read_data. One deadline covers the frame, time spent in the sink included. A failure part way
// can leave the peer with a partial frame.
TransportTask<void> write_data(TlsConnection& connection, std::span<const std::uint8_t> bytes,
                               SendProgressSink& sink, FileId file_id) {
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  if (bytes.empty() || bytes.size() > kMaxDataFrame) co_return fail(data_length_error(bytes.size()));
  auto& session = ConnectionAccess::session(connection);
  const Duration limit = connection.io_timeout();
  Deadline deadline(co_await asio::this_coro::executor, session.timers, limit.to_chrono());
  for (std::size_t offset = 0; offset < bytes.size(); offset += kDataPiece) {
    // For 600,000 bytes the pieces are 262,144, 262,144 and 75,712; progress is reported after
    // each is written, so on success the reports add up to the frame's size.
    const std::size_t piece = std::min(kDataPiece, bytes.size() - offset);
    auto r = co_await session.write_all(bytes.data() + offset, piece, deadline);
    if (r.status != SslStatus::ok) co_return fail(outcome_error("write_data", r, limit));
    sink.on_send_progress(SendProgressEvent{kBytesSent, piece, file_id});
  }
  co_return TransportResult<void>{};
}

TransportTask<void> read_data(TlsConnection& connection, std::uint64_t length,
                              std::vector<std::uint8_t>& buffer,
                              ReceiveProgressContext& progress) {
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  if (length == 0 || length > kMaxDataFrame) co_return fail(data_length_error(length));
  // The check above caps this at 16 MiB, whatever length was announced. The buffer keeps its full
  // size even if a later piece fails, so its contents count just when the read succeeded.
  buffer.resize(static_cast<std::size_t>(length));
  auto& session = ConnectionAccess::session(connection);
  const Duration limit = connection.io_timeout();
  Deadline deadline(co_await asio::this_coro::executor, session.timers, limit.to_chrono());
  for (std::size_t offset = 0; offset < buffer.size(); offset += kDataPiece) {
    const std::size_t piece = std::min(kDataPiece, buffer.size() - offset);
    auto r = co_await session.read_exact(buffer.data() + offset, piece, deadline);
    if (r.status != SslStatus::ok) co_return fail(outcome_error("read_data", r, limit));
    // Recorded once the piece is complete: of 300,000 bytes, first 262,144 and then 37,856.
    record_received_piece(progress, piece);
  }
  co_return TransportResult<void>{};
}

// Reads and drops input until the cap, the end of the stream or a read of no bytes, and returns
// the count. The limit covers the whole drain, not each read; when it runs out the result is an
// error and the count is lost. A cap of 0 reads nothing.
TransportTask<std::uint64_t> discard_inbound(TlsConnection& connection, Duration discard_timeout,
                                             std::uint64_t cap) {
  if (discard_timeout.is_zero()) co_return fail(TransportError::invalid_timeout_named("discard_timeout"));
  if (connection.closed()) co_return fail(TransportError::of(TransportErrorKind::closed));
  auto& session = ConnectionAccess::session(connection);
  std::vector<std::uint8_t> buffer(kDataPiece);
  Deadline deadline(co_await asio::this_coro::executor, session.timers, discard_timeout.to_chrono());
  std::uint64_t discarded = 0;
  while (discarded < cap) {
    auto r = co_await session.read_some(buffer.data(), buffer.size(), deadline);
    // A sender that hangs up is a normal end here, while the frame reads report it as an
    // unexpected end of stream.
    if (r.status == SslStatus::eof) break;
    if (r.status != SslStatus::ok) co_return fail(outcome_error("discard_inbound", r, discard_timeout));
    if (r.bytes == 0) break;
    discarded += r.bytes;
  }
  co_return discarded;
}

// The flag goes by reference, so later reads and writes on this connection are refused even when
// the close itself failed.
TransportTask<void> close(TlsConnection& connection) {
  co_return co_await close_session(ConnectionAccess::session(connection),
                                   ConnectionAccess::closed(connection), connection.io_timeout());
}

// Marks the write half closed; the read half has no such flag and is not told.
TransportTask<void> close(TlsWriteHalf& half) {
  co_return co_await close_session(ConnectionAccess::session(half), ConnectionAccess::closed(half),
                                   half.io_timeout());
}

}  // namespace tarnuvo::transport
