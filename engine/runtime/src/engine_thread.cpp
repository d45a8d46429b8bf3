#include "tarnuvo/runtime/engine_thread.hpp"

#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/runtime/listener_port.hpp"
#include "tarnuvo/runtime/startup_recovery.hpp"
#include "tarnuvo/async/thread_name.hpp"
#include "tarnuvo/transport/connection.hpp"

#include <asio/this_coro.hpp>

#include "answer_wait.hpp"

namespace tarnuvo::runtime {
namespace {

std::mutex body_mutex;
SessionThreadBody& installed_body() {
  static SessionThreadBody* body = new SessionThreadBody(default_session_thread);
  return *body;
}

// The listener registers with the runtime's I/O driver, so it is made on the
// runtime. The socket travels in the task: a task that never runs still
// closes it.
using Adoption = std::optional<transport::TransportResult<transport::TransportListener>>;

asio::awaitable<Adoption> adopt_listener(files::UniqueFd socket, transport::TlsConfigPtr config) {
  const auto executor = co_await asio::this_coro::executor;
  co_return transport::new_tls_listener(executor, socket.release(), std::move(config),
                                        Duration::from_chrono(kListenerHandshakeTimeout),
                                        Duration::from_chrono(kListenerIoTimeout));
}

// The adoption within the start limit, on the runtime's timers (the
// environment's), like every other wait of the engine; nothing when the limit
// passed or the task was dropped.
asio::awaitable<Adoption> adopt_listener_within_limit(files::UniqueFd socket, transport::TlsConfigPtr config,
                                                      async::Timers timers) {
  auto adopting = adopt_listener(std::move(socket), std::move(config));
  auto bounded = async::timeout(std::move(timers), kSessionStartLimit, std::move(adopting));
  auto adopted = co_await std::move(bounded);
  if (!adopted) co_return std::nullopt;
  co_return std::move(*adopted);
}

}  // namespace

void install_session_thread_body(SessionThreadBody body) {
  std::lock_guard<std::mutex> guard(body_mutex);
  installed_body() = body ? std::move(body) : SessionThreadBody(default_session_thread);
}

void default_session_thread(SessionThreadStart start) {
  async::RuntimeOptions options;
  options.worker_threads = 2;
  options.max_blocking_threads = 8;
  options.thread_name = "tarnuvo";
  options.timers = session_timers_of(*start.context);
  auto runtime = async::Runtime::start(std::move(options));
  if (!runtime) {
    (void)start.bootstrap.send(fail(EngineError::of(EngineErrorKind::session_runtime_start)));
    return;  // the socket closes with the package
  }
  std::optional<transport::TransportListener> listener;
  EngineError failure = EngineError::of(EngineErrorKind::session_runtime_start);
  {
    // Everything that refers to the runtime's executor, the moved-from
    // listener included, is gone before the runtime is shut down.
    // The task ends within the limit on the runtime's timers; a stopped
    // runtime answers at once.
    const async::RuntimeHandle handle = (*runtime)->handle();
    auto adopted =
        handle.block_on(adopt_listener_within_limit(std::move(start.socket), start.tls_config, handle.timers()));
    if (adopted && *adopted) {
      if (**adopted) {
        listener.emplace(std::move(***adopted));
      } else {
        failure = EngineError::from_transport((*adopted)->error());
      }
    }
  }
  if (!listener) {
    // new_tls_listener closed the socket; a task that did not run dropped it.
    (void)start.bootstrap.send(fail(std::move(failure)));
    (*runtime)->shutdown();
    return;
  }
  const auto address = transport::listener_local_addr(*listener);
  start.context->listener_running.store(true);
  state::log_engine_event("LISTENER accept_loop_started transport=tls listener_port=" +
                   (address ? std::to_string(address->port()) : std::string("unavailable")));
  if (!start.bootstrap.send(EngineBootstrap((*runtime)->handle()))) {
    start.context->listener_running.store(false);
    state::log_engine_event_text("LISTENER accept_loop_exited reason=bootstrap_receiver_dropped");
    listener.reset();
    (*runtime)->shutdown();
    return;
  }
  if (auto supervisor = services_of(*start.context).run_listener) {
    // The supervisor owns the listener from here; it completes when the
    // request channel closes (or its permit pool does).
    auto handle = (*runtime)->handle();
    auto supervised = supervisor(ListenerSupervisorStart{handle, std::move(*listener), start.tls_config,
                                                         start.context, std::move(start.requests)});
    auto task = handle.spawn(std::move(supervised), "listener_supervisor");
    // The engine's stop aborts the supervisor; the runtime's shutdown below
    // then ends every other task.
    std::stop_callback stop(start.context->threads->stop_token(),
                            [abort = task.abort_handle()] { abort.abort(); });
    (void)task.wait();
  } else {
    // Serves the request channel until every sender is gone, keeping the
    // listener open. Replies are dropped unanswered.
    for (;;) {
      auto request = start.requests.receive_blocking(std::nullopt);
      if (!request) break;
    }
  }
  start.context->listener_running.store(false);
  state::log_engine_event_text("LISTENER accept_loop_exited reason=runtime_stopped");
  listener.reset();  // closed before the runtime its socket is registered with
  (*runtime)->shutdown();
}

Result<void, EngineError> start_engine_thread(std::shared_ptr<state::EngineContext> context, files::UniqueFd socket,
                                              transport::TlsConfigPtr tls_config) {
  auto bootstrap = async::make_oneshot<EngineBootstrap>();
  auto requests = async::make_channel<ListenerPortRequest>(1);
  SessionThreadBody body;
  {
    std::lock_guard<std::mutex> guard(body_mutex);
    body = installed_body();
  }
  auto package = std::make_shared<SessionThreadStart>(SessionThreadStart{
      std::move(bootstrap.sender), std::move(socket), std::move(tls_config), context, std::move(requests.receiver)});
  // The context's thread group owns the session thread: the engine's stop
  // ends and joins it.
  const bool started = context->threads->start([package, body]() mutable {
    (void)async::set_current_thread_name(kSessionThreadName);
    SessionThreadStart start = std::move(*package);
    package.reset();
    body(std::move(start));
  });
  // Without the thread the package and its socket go with `package`.
  package.reset();
  if (!started) return fail(EngineError::of(EngineErrorKind::session_thread_start));

  // The limit runs on the session runtime's timers, which exist before the
  // runtime does.
  auto report = detail::wait_for_answer(std::move(bootstrap.receiver), session_timers_of(*context),
                                        kSessionStartLimit);
  if (!report) return fail(EngineError::of(EngineErrorKind::session_runtime_timeout));
  if (!*report) return fail(std::move(report->error()));
  async::RuntimeHandle handle = std::move(**report);

  context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(handle));
  context->listener_port_requests.set(
      std::make_shared<state::ListenerPortRequestSender>(state::ListenerPortRequestSender{std::move(requests.sender)}));
  handle.spawn(discovery_lease_timer(context), "discovery_lease_timer");
  return {};
}

std::optional<async::RuntimeHandle> engine_runtime(state::EngineContext& context) {
  auto holder = context.runtime_handle.get();
  if (!holder) return std::nullopt;
  return *holder;
}

std::optional<std::pair<std::uint16_t, bool>> request_listener_port(state::EngineContext& context,
                                                                    std::uint16_t requested_port) {
  std::optional<async::Sender<ListenerPortRequest>> sender = context.listener_port_requests.with(
      [](const std::shared_ptr<state::ListenerPortRequestSender>& held) -> std::optional<async::Sender<ListenerPortRequest>> {
        if (!held) return std::nullopt;
        return held->sender;
      });
  if (!sender) return std::nullopt;
  auto reply = async::make_oneshot<ListenerPortReply>();
  if (!sender->try_send(ListenerPortRequest{requested_port, std::move(reply.sender)})) return std::nullopt;
  auto answer = detail::wait_for_answer(std::move(reply.receiver), session_timers_of(context),
                                        kListenerRequestLimit);
  if (!answer || !answer->ok) return std::nullopt;
  return std::make_pair(answer->port, answer->conflict);
}

asio::awaitable<void> discovery_lease_timer(std::shared_ptr<state::EngineContext> context) {
  // The runtime's own timers, so that a test that gave the session runtime
  // manual timers moves this loop's second as well.
  const auto runtime = engine_runtime(*context);
  const async::Timers timers = runtime ? runtime->timers() : async::TimerSource::system();
  for (;;) {
    const async::WakeSignal::Ticket ticket = context->wake_signal->listen();
    if (auto& expire = services_of(*context).expire_discovery_leases) expire(context);
    resume_pending_recovered_sends(context);
    (void)co_await async::timeout(timers, kMaintenanceInterval, ticket.wait());
  }
}

}  // namespace tarnuvo::runtime
