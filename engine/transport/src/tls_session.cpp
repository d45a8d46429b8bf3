// The OpenSSL session over a non-blocking TCP socket, through a small BIO of
// our own so that writes never raise SIGPIPE and the socket's own error
// numbers are kept.
#include "tls_session.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarnuvo::transport::detail {

namespace {

// A TLS record carries at most 16 KiB of data, so this holds about 15 full records with their
// overhead.
constexpr std::size_t kReadAheadBytes = 256 * 1024;

// The buffer of gathered records is kept between writes up to this size.
constexpr std::size_t kGatheredKeptBytes = 1024 * 1024;

// Sends what was gathered, as much as the socket takes: 0 once all is sent,
// else the error number (EAGAIN when the socket is full).
int send_gathered_now(TlsSession& s) {
  // The caller must hold the session's step lock: bio_write runs inside run_step, which has it,
  // and TlsSession::send_gathered takes it itself.
  std::vector<std::uint8_t>& held = s.gathered;
  std::size_t sent = 0;
  int error = 0;
  while (sent < held.size()) {
    const ssize_t n = ::send(s.socket.native_handle(), held.data() + sent, held.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  // What was not sent moves to the front for the next call: with 100,000 bytes held and 60,000
  // taken, 40,000 stay and EAGAIN is returned.
  held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(sent));
  // A large batch's buffer is not kept for the connection's whole life.
  if (held.empty() && held.capacity() > kGatheredKeptBytes) std::vector<std::uint8_t>().swap(held);
  return error;
}

int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // While gathering, the bytes are copied and reported as written, so SSL_write_ex does not see a
  // full socket. Sending them is left to send_gathered.
  if (s->gathering) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);  // one copy, not a loop over chars
    s->gathered.insert(s->gathered.end(), bytes, bytes + size);
    *written = size;
    return 1;
  }
  // Anything else written goes after what a write gathered.
  if (const int error = send_gathered_now(*s); error != 0) {
    // The retry flag makes OpenSSL report WANT_WRITE, on which drive waits. Other error numbers
    // are put aside, since later calls may change errno.
    if (error == EAGAIN || error == EWOULDBLOCK) BIO_set_retry_write(bio);
    else s->last_errno = error;
    return 0;
  }
  for (;;) {
    const ssize_t n = ::send(s->socket.native_handle(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    else s->last_errno = errno;
    return 0;
  }
}

int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(s->socket.native_handle(), data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    // An orderly end of the TCP stream sets no retry flag, so OpenSSL does not ask to wait for
    // more; bio_ctrl passes saw_eof on when OpenSSL asks about it.
    if (n == 0) {
      s->saw_eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    else s->last_errno = errno;
    return 0;
  }
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(bio));
  switch (cmd) {
    // OpenSSL flushes after handshake messages and takes zero for a failure, so flush must answer
    // 1 though it has nothing to do here.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return s && s->saw_eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Made once, on first use, and kept until the program ends, because every session's BIO points
  // at it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnuvo socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// What one OpenSSL call left behind, copied while the lock is still held; the other half's next
// call may overwrite last_errno.
struct StepResult {
  int ret = 0;
  int error = SSL_ERROR_NONE;
  std::size_t bytes = 0;
  unsigned long reason = 0;
  int os_errno = 0;
  bool eof = false;
  std::string message;
};

template <class Fn>
StepResult run_step(TlsSession& s, Fn&& call) {
  std::lock_guard lock(s.step);
  // SSL_get_error also looks at the thread's error queue, so an old entry could turn a plain
  // WANT_READ into SSL_ERROR_SSL.
  ERR_clear_error();
  s.last_errno = 0;
  StepResult r;
  r.ret = call(s.ssl, &r.bytes);
  if (r.ret <= 0) {
    r.error = SSL_get_error(s.ssl, r.ret);
    if (r.error == SSL_ERROR_SSL || r.error == SSL_ERROR_SYSCALL) {
      r.reason = ERR_peek_last_error();
      r.os_errno = s.last_errno;
      r.eof = s.saw_eof;
      char text[256];
      ERR_error_string_n(r.reason, text, sizeof(text));
      r.message = r.reason ? text : "tls stream failed";
    }
  }
  ERR_clear_error();
  return r;
}

SslOutcome failed(IoError error) { return SslOutcome{SslStatus::failed, std::move(error), 0}; }

// Drives one OpenSSL call until it completes, waiting for whatever readiness
// it asks for.
template <class Fn>
asio::awaitable<SslOutcome> drive(TlsSession& s, Deadline& deadline, Fn call) {
  // The lock is held inside run_step and not during the wait, so one half can write while the
  // other waits to read. The same call is repeated after each wait, and all turns share one
  // deadline.
  for (;;) {
    if (deadline.expired()) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    StepResult r = run_step(s, call);
    asio::socket_base::wait_type wait_for;
    switch (r.error) {
      case SSL_ERROR_NONE:
        co_return SslOutcome{SslStatus::ok, {}, r.bytes};
      case SSL_ERROR_ZERO_RETURN:
        co_return SslOutcome{SslStatus::eof, {}, 0};
      case SSL_ERROR_WANT_READ:
        wait_for = asio::socket_base::wait_read;
        break;
      case SSL_ERROR_WANT_WRITE:
        wait_for = asio::socket_base::wait_write;
        break;
      case SSL_ERROR_SYSCALL:
        if (r.os_errno != 0) co_return failed(IoError::from_errno({}, r.os_errno));
        co_return failed(unexpected_eof());
      case SSL_ERROR_SSL:
        // A socket error comes first, so a reset during the handshake is reported as a reset. An
        // end without a close notification becomes UnexpectedEof, and other TLS failures become
        // InvalidData.
        if (r.os_errno != 0) co_return failed(IoError::from_errno({}, r.os_errno));
        if (ERR_GET_REASON(r.reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          co_return failed(unexpected_eof());
        }
        co_return failed(IoError::of_kind({}, IoErrorKind::InvalidData));
      default:
        co_return failed(IoError::of_kind({}, IoErrorKind::Other));
    }
    auto w = co_await wait_ready(s.socket, wait_for, deadline);
    if (w.timed_out) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    if (w.error) co_return failed(*w.error);
  }
}

}  // namespace

TlsSession::~TlsSession() {
  // SSL_free also frees the BIO. This runs before the socket member is destroyed.
  if (ssl) SSL_free(ssl);
}

bool TlsSession::start(const TlsConfig& config, const std::string* server_name) {
  ssl = SSL_new(config.native());
  if (!ssl) return false;
  BIO* bio = BIO_new(socket_bio_method());
  if (!bio) return false;
  // The BIO keeps this address, so the session must stay where it is. After a false return the
  // destructor still frees what was made.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  // Read whole runs of records per system call: without read-ahead every
  // record costs two reads (its header, then its body).
  SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
  // Records read ahead can wait inside OpenSSL while the socket is quiet, so waiting on the socket
  // alone can miss input that has already arrived.
  SSL_set_read_ahead(ssl, 1);
  if (config.side() == TlsSide::client) {
    SSL_set_connect_state(ssl);
    if (server_name && !server_name->empty()) {
      std::error_code ec;
      asio::ip::make_address(*server_name, ec);
      // An address literal is never sent as a server name.
      if (ec && SSL_set_tlsext_host_name(ssl, server_name->c_str()) != 1) return false;
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  return true;
}

asio::awaitable<SslOutcome> TlsSession::handshake(Deadline& deadline) {
  co_return co_await drive(*this, deadline, [](SSL* ssl, std::size_t*) { return SSL_do_handshake(ssl); });
}

asio::awaitable<SslOutcome> TlsSession::read_some(std::uint8_t* data, std::size_t size,
                                                  Deadline& deadline) {
  co_return co_await drive(*this, deadline, [data, size](SSL* ssl, std::size_t* n) {
    return SSL_read_ex(ssl, data, size, n);
  });
}

asio::awaitable<SslOutcome> TlsSession::read_exact(std::uint8_t* data, std::size_t size,
                                                   Deadline& deadline) {
  std::size_t done = 0;
  // The reads share one deadline, and an end that read_some reports as clean is a failure here,
  // even before the first byte. A size of zero succeeds at once.
  while (done < size) {
    auto r = co_await read_some(data + done, size - done, deadline);
    if (r.status == SslStatus::eof) co_return failed(unexpected_eof());
    if (r.status != SslStatus::ok) co_return r;
    done += r.bytes;
  }
  co_return SslOutcome{SslStatus::ok, {}, done};
}

asio::awaitable<SslOutcome> TlsSession::write_all(const std::uint8_t* data, std::size_t size,
                                                  Deadline& deadline) {
  // The records of one write are gathered and leave together once it has
  // made them all: a record sent on its own costs a send, a push of the
  // socket and a wake-up of the reader on the other end.
  std::size_t done = 0;
  while (done < size) {
    // The flag is raised and lowered under the step lock, so records made by the other half are
    // not gathered. A call may stop after one record: 100,000 bytes can take seven turns, six of
    // 16,384 and a last one of 1,696.
    auto r = co_await drive(*this, deadline, [this, data, size, done](SSL* ssl, std::size_t* n) {
      gathering = true;
      const int rc = SSL_write_ex(ssl, data + done, size - done, n);
      gathering = false;
      return rc;
    });
    if (r.status == SslStatus::eof) {
      co_return failed(IoError::of_kind({}, IoErrorKind::BrokenPipe));
    }
    if (r.status != SslStatus::ok) co_return r;
    done += r.bytes;
  }
  // If this times out, the unsent records stay in gathered and go out ahead of whatever is written
  // next.
  auto flushed = co_await send_gathered(deadline);
  if (flushed.status != SslStatus::ok) co_return flushed;
  co_return SslOutcome{SslStatus::ok, {}, done};
}

asio::awaitable<SslOutcome> TlsSession::send_gathered(Deadline& deadline) {
  for (;;) {
    if (deadline.expired()) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    int error = 0;
    {
      std::lock_guard lock(step);
      error = send_gathered_now(*this);
    }
    if (error == 0) co_return SslOutcome{};
    if (error != EAGAIN && error != EWOULDBLOCK) co_return failed(IoError::from_errno({}, error));
    auto w = co_await wait_ready(socket, asio::socket_base::wait_write, deadline);
    if (w.timed_out) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    if (w.error) co_return failed(*w.error);
  }
}

asio::awaitable<SslOutcome> TlsSession::shutdown_send(Deadline& deadline) {
  for (;;) {
    if (deadline.expired()) co_return SslOutcome{SslStatus::timed_out, {}, 0};
    StepResult r = run_step(*this, [this](SSL* s, std::size_t*) {
      if (close_notify_sent) return SSL_shutdown(s) < 0 ? -1 : 1;  // flush only
      // Zero means our notification went out and the peer's has not come, which is enough here
      // because only the sending direction closes.
      int rc = SSL_shutdown(s);
      close_notify_sent = true;
      return rc < 0 ? rc : 1;
    });
    if (r.error == SSL_ERROR_NONE) break;
    if (r.error == SSL_ERROR_WANT_WRITE || r.error == SSL_ERROR_WANT_READ) {
      const auto wait_for = r.error == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write
                                                             : asio::socket_base::wait_read;
      auto w = co_await wait_ready(socket, wait_for, deadline);
      if (w.timed_out) co_return SslOutcome{SslStatus::timed_out, {}, 0};
      if (w.error) co_return failed(*w.error);
      continue;
    }
    if (r.os_errno != 0) co_return failed(IoError::from_errno({}, r.os_errno));
    co_return failed(IoError::of_kind({}, IoErrorKind::Other));
  }
  // The TCP half-close follows the notification and leaves receiving open. ENOTCONN means the
  // connection is already gone, so there is nothing left to close.
  if (::shutdown(socket.native_handle(), SHUT_WR) != 0 && errno != ENOTCONN) {
    co_return failed(IoError::from_errno({}, errno));
  }
  co_return SslOutcome{};
}

}  // namespace tarnuvo::transport::detail
