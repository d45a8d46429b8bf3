#pragma once
// The session listener: the supervisor that owns the engine's one listening
// port, and the task that leads each accepted connection to its owner.
//
// `run_listener` admits connections under a pool of 64 handshake permits
// per listener generation, accepts them and spawns one detached
// `handle_listener_connection` task each. Between generations it serves
// port requests: it closes the current socket and binds the requested port,
// else the old one, else any free port, records and publishes the port and
// replies. It completes when the request channel closes.
//
// A connection task looks at the first byte: a TLS handshake goes through
// the TLS server handshake, the hello and authentication exchange and the
// first message, which is dispatched to the relay client session
// (RelayRegister) or the incoming session (everything else); a rendezvous
// record goes to the relay's tunnel pairing. Each of those owners is a seam
// (`ConnectionServices`, kept in the engine's services) whose default closes
// the connection.
//
// A slow or silent source cannot starve the listener: connections that have
// not yet been dispatched are capped per source address, and an accept that
// fails for want of descriptors pauses briefly instead of spinning.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/relay.hpp"

namespace tarnuvo::connections {

inline constexpr std::size_t kHandshakePermits = 64;
// Connections from one source address between accept and dispatch.
inline constexpr std::size_t kUndispatchedPerSource = 16;
// The pause after an accept that failed for want of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptExhaustedPause{250};

// An authenticated direct (or relayed) connection whose first message was
// not RelayRegister.
struct IncomingSession {
  std::shared_ptr<state::EngineContext> context;
  transport::TlsConnection connection;
  HandshakeOutcome session;
  protocol::Envelope first;
  bool via_relay = false;
};

// An authenticated connection whose first message is RelayRegister.
struct RelayClientSession {
  std::shared_ptr<state::EngineContext> context;
  transport::TlsConnection connection;
  HandshakeOutcome session;
  protocol::Envelope first;
};

// A tunnel half whose rendezvous record has been read.
struct RelayTunnelHalf {
  std::shared_ptr<state::EngineContext> context;
  transport::TcpStream stream;
  transport::SocketAddress peer;
  transport::TunnelToken token{};
};

// The owners of dispatched connections. Each default closes the connection.
struct ConnectionServices {
  // The receiving session; its failure is logged as "RECV session_failed".
  std::function<asio::awaitable<Result<void, StageError>>(IncomingSession)> handle_incoming_session;
  std::function<asio::awaitable<void>(RelayClientSession)> serve_relay_client_session;
  std::function<asio::awaitable<void>(RelayTunnelHalf)> handle_relay_rendezvous;
  // A peer that closed right after authenticating: remembered as a manual
  // device at its observed address.
  std::function<void(state::EngineContext&, const HandshakeOutcome&, const transport::SocketAddress&)>
      remember_reverse_manual_device;
};

// The connection services kept in `services` (its `connections` member),
// made empty when it holds none yet; installers fill theirs through it before
// start-up.
ConnectionServices& connection_services_in(runtime::EngineServices& services);
// The connection services of the context's engine services, else one fixed
// empty record that nobody can change (every connection then closes).
const ConnectionServices& connection_services_of(const state::EngineContext& context);

// Counts the connections of each source address that are accepted but not
// yet dispatched. Thread-safe.
class SourceGate : public std::enable_shared_from_this<SourceGate> {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : gate_(std::move(other.gate_)), source_(other.source_) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class SourceGate;
    Slot(std::shared_ptr<SourceGate> gate, asio::ip::address source) : gate_(std::move(gate)), source_(source) {}
    std::shared_ptr<SourceGate> gate_;
    asio::ip::address source_;
  };

  static std::shared_ptr<SourceGate> create(std::size_t per_source);
  explicit SourceGate(std::size_t per_source) : per_source_(per_source) {}
  // A slot for `source`, or an empty one when it holds `per_source` already.
  Slot try_enter(const asio::ip::address& source);
  std::size_t held(const asio::ip::address& source) const;

 private:
  void leave(const asio::ip::address& source);
  const std::size_t per_source_;
  mutable std::mutex mutex_;
  std::map<asio::ip::address, std::size_t> counts_;
};

// What a connection holds until it is dispatched: its handshake permit and
// its source's slot.
struct HandshakeAdmission {
  async::Permit permit;
  SourceGate::Slot slot;
  void release() {
    permit.release();
    slot.release();
  }
};

// Everything the supervisor hands to one connection task.
struct ListenerConnection {
  transport::TcpStream stream;
  transport::SocketAddress peer;
  transport::TransportAcceptor acceptor;
  HandshakeAdmission admission;
  std::shared_ptr<state::EngineContext> context;
  std::shared_ptr<async::Semaphore> session_permits;
};

// The body of one connection task; logs every outcome, returns nothing.
asio::awaitable<void> handle_listener_connection(ListenerConnection connection);

// The supervisor; completes when the request channel closes or the permit
// pool of the running generation is closed.
asio::awaitable<void> run_listener(runtime::ListenerSupervisorStart start);

// Plugs the supervisor into the session thread and the route table's device
// lookup into start-up.
void install_connection_services(runtime::EngineServices& services);

}  // namespace tarnuvo::connections
