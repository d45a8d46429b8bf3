#pragma once
// How a later start of the program hands its paths to the running one.
//
// The running instance listens on a user-only local socket in Qt's
// user-only runtime folder. A later start connects, checks that the server
// runs under its own user, and writes frames: the paths record (when it has
// paths), then the activation request. Every frame is a header of the tag
// (64-bit, little-endian) and the payload's byte length (32-bit,
// little-endian), then the payload. The server checks each peer's user
// (SO_PEERCRED) and drops any connection from another user before reading a
// byte, answers the activation with one byte and closes.
//
// The paths record's payload is UTF-16LE code units, every path followed by
// one NUL unit and nothing after the last NUL; 2 to 4,194,304 bytes.
#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/host/handover_frames.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"

class QLocalServer;
class QLocalSocket;

namespace tarnuvo::host {

// The fixed names of one user's instance: the two lock files and the socket.
struct InstancePaths {
  std::filesystem::path singleInstanceLock;
  std::filesystem::path runningLock;
  std::filesystem::path socket;

  // In `folder`; by default Qt's user-only runtime folder.
  static InstancePaths in(const std::filesystem::path& folder);
  static std::filesystem::path defaultFolder();
};

enum class HandoverOutcome {
  delivered,  // a server of this user took the frames (or stopped answering)
  no_server,  // nobody of this user listens yet
};

// Connects to the running instance and sends `paths` (when any) and the
// activation request; each write and the final answer wait at most
// `sendLimitMs`.
HandoverOutcome handOver(const std::filesystem::path& socket, const std::vector<std::string>& paths,
                         int sendLimitMs = 5000);

// The running instance's end: paths and activations from this user's later
// starts, reported on the UI thread.
class HandoverServer : public QObject {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void(std::vector<std::string>)> paths;
    std::function<void()> activate;
  };
  HandoverServer(Callbacks callbacks, QObject* parent = nullptr);
  ~HandoverServer() override;

  // Listens on `socket`, replacing a file a dead instance left there (the
  // caller holds the single-instance lock). False when listening fails.
  bool listen(const std::filesystem::path& socket);
  void close();

 private:
  struct Connection;
  void accept();
  void read(Connection& connection);
  void drop(QLocalSocket* socket);

  Callbacks callbacks_;
  std::unique_ptr<QLocalServer> server_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

struct InstanceOptions {
  InstancePaths paths;
  int attempts = 100;
  int attemptWaitMs = 100;
  int sendLimitMs = 5000;
};

// The primary instance's hold on the single-instance lock (kept for the
// process's life).
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct InstanceDecision {
  std::unique_ptr<InstanceLock> primary;  // set when this process goes on
  bool handedOver = false;                // the running instance took over
};

// Makes this process the primary instance, or hands `paths` to the running
// one: up to `attempts` times, look for its socket, and when nobody listens
// wait up to `attemptWaitMs` for the lock (free once the running instance has
// ended).
InstanceDecision acquireSingleInstance(const InstanceOptions& options, const std::vector<std::string>& paths);

// The running lock, held for the process's life; none when it cannot be taken.
std::unique_ptr<InstanceLock> holdRunningLock(const InstancePaths& paths);

}  // namespace tarnuvo::host
