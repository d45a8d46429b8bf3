/*
 * Lets a second start of the program pass its paths to the instance already running.
 * acquireSingleInstance tries a lock file; when another process holds it, handOver connects to the
 * local socket and sends a paths frame, then an activate frame. HandoverServer gathers the bytes
 * of each connection, cuts frames from them and runs the callbacks, ending the connection at the
 * activate frame. Both ends compare the peer's user id with their own before a path is sent or
 * read.
 */
#include "tarnuvo/host/handover.hpp"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/send_arguments.hpp"

namespace tarnuvo::host {

namespace {

// Two starts find each other only through the same folder and this same name.
constexpr const char* kInstanceName = "Tarnuvo-5D3C1A77-9B0E-4F62-8E14-C2A9F7B3D068";
// A connection that sends nothing more for this long is dropped.
constexpr std::int64_t kConnectionIdleMs = 10'000;

// The user a connected local socket's peer runs as, or none.
std::optional<uid_t> peerUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace

InstancePaths InstancePaths::in(const std::filesystem::path& folder) {
  const std::string base = kInstanceName;
  return {folder / (base + "-SingleInstance.lock"), folder / (base + "-Running.lock"),
          folder / (base + "-MainWindow")};
}

std::filesystem::path InstancePaths::defaultFolder() {
  // Qt makes this folder user-only (0700) or refuses one that is not.
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll would take a negative time as "wait forever", while 0 after the deadline
// still makes one check.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True also when poll reports only an error or hang-up; the send, recv or getsockopt that follows
// then finds it. An interrupted wait goes on with the time left, not the full time.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error; without it SIGPIPE would end the process.
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

// no_server is returned only before anything is sent, so the caller may try again without the
// paths arriving twice. The limit applies separately to connecting, sending and waiting for the
// answer: with 500 ms the call can take about 1.5 s.
HandoverOutcome handOver(const std::filesystem::path& socket, const std::vector<std::string>& paths,
                         int sendLimitMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = socket.string();
  // An equal length is refused too, which keeps one zero byte after the name as its terminator.
  if (name.size() >= sizeof address.sun_path) return HandoverOutcome::no_server;
  std::memcpy(address.sun_path, name.data(), name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return HandoverOutcome::no_server;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return HandoverOutcome::no_server;
    if (!waitFor(fd.get(), POLLOUT, Clock::now() + std::chrono::milliseconds(sendLimitMs))) {
      return HandoverOutcome::no_server;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return HandoverOutcome::no_server;
    }
  }
  // Paths go only to an instance of this same user.
  auto owner = peerUser(fd.get());
  if (!owner || *owner != ::getuid()) return HandoverOutcome::no_server;

  std::string frames;
  if (!paths.empty()) {
    // Paths that cannot be encoded are left out, yet the running instance is still activated.
    if (auto record = encodePathsRecord(paths)) frames += encodeFrame(kPathsRecordTag, *record);
  }
  frames += encodeFrame(kActivateTag, {});
  // Like a message sent with a time-out: a receiver that stops answering
  // still counts as reached, and the paths are lost.
  if (!writeAll(fd.get(), frames, Clock::now() + std::chrono::milliseconds(sendLimitMs))) {
    return HandoverOutcome::delivered;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(sendLimitMs);
  // Any byte, a closed connection or the time-out ends the wait; the outcome is the same for all
  // three.
  while (waitFor(fd.get(), POLLIN, deadline)) {
    char answer = 0;
    ssize_t got = ::recv(fd.get(), &answer, 1, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  return HandoverOutcome::delivered;
}

// One accepted sender. The buffer keeps bytes that do not form a whole frame yet; the socket is a
// plain pointer, released with deleteLater in drop and close.
struct HandoverServer::Connection {
  QLocalSocket* socket = nullptr;
  std::string buffer;
  std::unique_ptr<ui::UiTimer> idle;
};

HandoverServer::HandoverServer(Callbacks callbacks, QObject* parent)
    : QObject(parent), callbacks_(std::move(callbacks)) {}

HandoverServer::~HandoverServer() { close(); }

bool HandoverServer::listen(const std::filesystem::path& socket) {
  // Makes a repeated listen start afresh, with the earlier server and its connections gone.
  close();
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = QString::fromStdString(socket.string());
  // This unlinks the socket file even if another process still listens on it, so it belongs after
  // the single-instance lock is won.
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &HandoverServer::accept);
  return true;
}

void HandoverServer::close() {
  for (auto& connection : connections_) {
    // Comes before abort, whose disconnected signal would otherwise call drop and erase from
    // connections_ during this loop.
    connection->socket->disconnect(this);
    connection->socket->abort();
    connection->socket->deleteLater();
  }
  connections_.clear();
  if (server_) {
    server_->close();
    server_.reset();
  }
}

void HandoverServer::accept() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    if (socket == nullptr) break;
    auto user = peerUser(static_cast<int>(socket->socketDescriptor()));
    if (!user || *user != ::getuid()) {
      // Another user's process: nothing it sends is read.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    // The Connection lives on the heap, so this pointer holds while connections_ grows or shrinks,
    // until drop or close removes the entry.
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    connect(socket, &QLocalSocket::readyRead, this, [this, raw] { read(*raw); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
    raw->idle = ui::UiClock::current().singleShot(kConnectionIdleMs, [this, socket] { drop(socket); });
    // Bytes that came before readyRead was connected give no new signal, so they are read here.
    read(*raw);
  }
}

// Runs for each arrival and handles as many whole frames as the buffer holds; a partial one waits
// for more bytes. Once drop has run, `connection` is destroyed, so the method returns at once.
void HandoverServer::read(Connection& connection) {
  QLocalSocket* socket = connection.socket;
  connection.buffer += socket->readAll().toStdString();
  connection.idle = ui::UiClock::current().singleShot(kConnectionIdleMs, [this, socket] { drop(socket); });
  for (;;) {
    const FrameCut cut = cutFrame(connection.buffer);
    if (cut.kind == FrameCut::Kind::too_long) {
      drop(socket);
      return;
    }
    if (cut.kind == FrameCut::Kind::incomplete) return;
    const std::uint64_t tag = cut.tag;
    // A copy, because cut.payload points into the buffer that the next line erases from.
    std::string payload(cut.payload);
    connection.buffer.erase(0, cut.consumed);
    if (tag == kActivateTag) {
      // Answered before the callback, so the sender does not wait while the window is brought up.
      socket->write("1", 1);
      socket->flush();
      if (callbacks_.activate) callbacks_.activate();
      socket->disconnectFromServer();
      return;
    }
    // Frames with an unknown tag are skipped and the loop goes on with the next one.
    if (tag == kPathsRecordTag && callbacks_.paths) callbacks_.paths(parsePathsRecord(tag, payload));
  }
}

// Does nothing for a socket that is no longer listed, so a second call is harmless.
void HandoverServer::drop(QLocalSocket* socket) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if ((*it)->socket != socket) continue;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    connections_.erase(it);
    return;
  }
}

namespace {

// Holds the lock for as long as the object lives, since QLockFile unlocks when destroyed. A null
// lock stands for going on without one.
class HeldLock final : public InstanceLock {
 public:
  explicit HeldLock(std::unique_ptr<QLockFile> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<QLockFile> lock_;
};

std::unique_ptr<QLockFile> lockFile(const std::filesystem::path& path) {
  auto lock = std::make_unique<QLockFile>(QString::fromStdString(path.string()));
  // Only a dead owner frees the lock, never its age.
  lock->setStaleLockTime(0);
  return lock;
}

}  // namespace

// Ends in one of three ways: `primary` set (go on as the instance), `handedOver` set (the running
// one was reached), or neither, when all attempts failed.
InstanceDecision acquireSingleInstance(const InstanceOptions& options, const std::vector<std::string>& paths) {
  InstanceDecision decision;
  auto lock = lockFile(options.paths.singleInstanceLock);
  if (lock->tryLock(0)) {
    decision.primary = std::make_unique<HeldLock>(std::move(lock));
    return decision;
  }
  // LockFailedError means another process holds the lock; other errors mean the file itself could
  // not be used.
  if (lock->error() != QLockFile::LockFailedError) {
    // The lock cannot be made at all: go on alone; the running lock decides.
    decision.primary = std::make_unique<HeldLock>(nullptr);
    return decision;
  }
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (handOver(options.paths.socket, paths, options.sendLimitMs) == HandoverOutcome::delivered) {
      decision.handedOver = true;
      return decision;
    }
    // The holder may be quitting and no longer listening, so each round also waits for its lock.
    // With 3 attempts of 200 ms these waits add up to at most 600 ms.
    if (lock->tryLock(options.attemptWaitMs)) {
      decision.primary = std::make_unique<HeldLock>(std::move(lock));
      return decision;
    }
  }
  return decision;
}

// Null for every failure, also when the lock file cannot be created, unlike acquireSingleInstance.
std::unique_ptr<InstanceLock> holdRunningLock(const InstancePaths& paths) {
  auto lock = lockFile(paths.runningLock);
  if (!lock->tryLock(0)) return nullptr;
  return std::make_unique<HeldLock>(std::move(lock));
}

}  // namespace tarnuvo::host
