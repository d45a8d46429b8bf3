// The listener with no descriptor left, in a process of its own: the limit
// on descriptors is the whole process's.
//
// Under the sanitizers one check needs descriptors of its own: the runtime's
// vptr check tests that a vtable is readable by writing it through a pipe,
// and with no descriptor left every such test fails, so every virtual call
// would be reported as type confusion. While descriptors are exhausted this
// program answers those checks itself (as passed); before and after, each
// goes to the runtime as usual. Every other check stays on throughout.
//
//   tarnuvo_descriptor_child accept
//       the accept loop pauses while descriptors run out and accepts again
//       once they are free; prints "accepts resumed"
//   tarnuvo_descriptor_child bind
//       a restart with no descriptor left fails and the next one recovers;
//       prints "restart recovered"
//
// A failed check prints "failed: <check> (line <n>)" and exits with 1.
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "listener_support.hpp"

namespace {

// Whether descriptors are exhausted right now (see the top of this file).
std::atomic<bool> descriptors_exhausted{false};
// Vptr checks handed to the runtime and not yet back: the limit is lowered
// only once none is left, or a check that began just before would find no
// descriptor for its pipe and report a sound object as type confusion.
std::atomic<int> runtime_checks_in_flight{0};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The runtime's handlers of a vptr cache miss, recovering and aborting (the
// sanitized build has both sanitizers). The instrumented code calls these
// names; defining them here binds those calls to this program, which hands
// each to the runtime's own handler while descriptors remain.
extern "C" {
using VptrHandler = void (*)(void*, void*, void*);

static VptrHandler runtime_vptr_handler(const char* name) {
  return reinterpret_cast<VptrHandler>(::dlsym(RTLD_NEXT, name));
}

// Hands a check to the runtime unless descriptors are exhausted. The count
// goes up before the flag is read, and `exhaust_descriptors` sets the flag
// before it reads the count, so either the check sees the flag or the
// lowering waits for the check.
static void checked_by_runtime(VptrHandler handler, void* data, void* pointer, void* hash) {
  runtime_checks_in_flight.fetch_add(1);
  if (!descriptors_exhausted.load()) handler(data, pointer, hash);
  runtime_checks_in_flight.fetch_sub(1);
}

void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
  static const VptrHandler handler = runtime_vptr_handler("__ubsan_handle_dynamic_type_cache_miss");
  checked_by_runtime(handler, data, pointer, hash);
}

void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  static const VptrHandler handler = runtime_vptr_handler("__ubsan_handle_dynamic_type_cache_miss_abort");
  checked_by_runtime(handler, data, pointer, hash);
}
}
#endif

namespace tarnuvo::connections {
namespace {

using namespace testing;
using tarnuvo::testing::TempDir;

// Checks inside a child process: a failed check ends it with its text.
#define CHILD_CHECK(condition)                                          \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "failed: %s (line %d)\n", #condition, __LINE__); \
      std::fflush(stderr);                                              \
      std::_Exit(1);                                                    \
    }                                                                   \
  } while (0)

// Lowers the descriptor limit to nothing: every new descriptor is refused
// (EMFILE) while those already open keep working. The old limit comes back
// with `release_descriptors`.
rlimit exhaust_descriptors() {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  none.rlim_cur = 0;
  descriptors_exhausted = true;
#if defined(__SANITIZE_ADDRESS__)
  while (runtime_checks_in_flight.load() != 0) std::this_thread::yield();
#endif
  ::setrlimit(RLIMIT_NOFILE, &none);
  return saved;
}

void release_descriptors(const rlimit& saved) {
  ::setrlimit(RLIMIT_NOFILE, &saved);
  descriptors_exhausted = false;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// With no descriptor left the accept loop pauses between failures (bounded
// CPU, one throttled line), and accepts again once descriptors are free.
void accept_pauses_while_descriptors_run_out() {
  TempDir dir;
  ListeningEngine server(dir / "server");
  clear_diagnostic_lines();
  auto& stats = server.context->listener_statistics;
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  CHILD_CHECK(client);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const auto taken = exhaust_descriptors();
  CHILD_CHECK(::dup(STDERR_FILENO) < 0);
  CHILD_CHECK(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0);
  CHILD_CHECK(eventually([&] { return stats.accept_failures.load() == 1; }));
  const auto paused_until = server.timers->clock().steady_now() + kAcceptExhaustedPause;
  CHILD_CHECK(eventually([&] { return server.timers->waiting_until(paused_until) == 1; }));
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(300ms);
  CHILD_CHECK(stats.accept_failures.load() == 1);
  CHILD_CHECK(cpu_seconds() - cpu_before < 0.15);

  server.timers->advance(kAcceptExhaustedPause);
  CHILD_CHECK(eventually([&] { return stats.accept_failures.load() == 2; }));
  CHILD_CHECK(count_lines("RECV accept_failed detail=transport.io; operation=tcp_accept") == 1);

  // A byte that is no protocol's: once accepted, the connection is closed.
  CHILD_CHECK(::send(client.get(), "X", 1, 0) == 1);
  release_descriptors(taken);
  const auto next_pause = server.timers->clock().steady_now() + kAcceptExhaustedPause;
  CHILD_CHECK(eventually([&] { return server.timers->waiting_until(next_pause) == 1; }));
  server.timers->advance(kAcceptExhaustedPause);
  CHILD_CHECK(closed_by_peer(client.get()));
  CHILD_CHECK(eventually([] { return count_lines("RELAY_SRV accept_invalid_magic") == 1; }));
  std::fprintf(stderr, "accepts resumed\n");
  std::_Exit(0);
}

// When no port can be bound the reply fails, no port is published, and the
// next request without a port goes straight to a free one.
void restart_fails_while_descriptors_run_out() {
  TempDir dir;
  ListeningEngine server(dir / "server");
  clear_diagnostic_lines();
  const std::uint16_t old_port = server.port();
  const auto taken = exhaust_descriptors();
  auto failed = server.restart(std::nullopt);
  release_descriptors(taken);
  CHILD_CHECK(failed);
  CHILD_CHECK(!failed->ok);
  CHILD_CHECK(failed->error == "transport.io");
  CHILD_CHECK(server.port() == 0);
  CHILD_CHECK(!server.context->listener_running.load());
  CHILD_CHECK(count_lines("LISTENER restart_failed code=transport.io old_port=" + std::to_string(old_port)) == 1);
  auto next = server.restart(std::nullopt);
  CHILD_CHECK(next && next->ok && next->port != 0);
  CHILD_CHECK(server.port() == next->port);
  CHILD_CHECK(count_lines("LISTENER restart_ready old_port=0 listener_port=" + std::to_string(next->port) +
                          " reused=false conflict=false") == 1);
  std::fprintf(stderr, "restart recovered\n");
  std::_Exit(0);
}

}  // namespace
}  // namespace tarnuvo::connections

int main(int argc, char** argv) {
  using namespace tarnuvo::connections;
#if defined(__SANITIZE_ADDRESS__)
  // The vptr checks outside the exhausted stretch reach the runtime.
  CHILD_CHECK(runtime_vptr_handler("__ubsan_handle_dynamic_type_cache_miss_abort") != nullptr);
#endif
  if (argc == 2 && std::strcmp(argv[1], "accept") == 0) accept_pauses_while_descriptors_run_out();
  if (argc == 2 && std::strcmp(argv[1], "bind") == 0) restart_fails_while_descriptors_run_out();
  std::fprintf(stderr, "usage: tarnuvo_descriptor_child accept|bind\n");
  return 2;
}
