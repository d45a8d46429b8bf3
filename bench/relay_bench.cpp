// 1 GiB from A to B three ways in one run, A being openssl s_client reading
// a file from the page cache and B openssl s_server counting what arrives:
// directly, through the relay server's splice (R, this process: it takes
// A's connection and dials B, then splices the two as it splices a tunnel's
// halves), and through socat as a plain TCP relay. Prints MiB/s for each
// and the CPU time of the relaying process (R, or socat). A run counts only
// when B received every byte.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench_processes.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/relay/relay_server.hpp"
#include "tarnuvo/transport/tls_config.hpp"

using namespace tarnuvo;

namespace {

using namespace tarnuvo::bench_support;

// The source file is written in whole blocks, 256 of 4 MiB each, so kBlock has to divide kTotal.
// Otherwise the file would come out longer than kTotal and the byte count check in run_path would
// reject each run.
constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::size_t kBlock = 4u << 20;

// The order matters: run_path uses the enumerator's value as an index into g_outcomes, and main
// prints the same index with its own names array. A new path needs an entry in all three places.
enum class Path { direct, relay_splice, socat };

struct Outcome {
  double mib_per_s = 0;
  double relay_cpu_s = 0;  // R's or socat's user plus system time
};
// An entry stays at zero until its path has delivered every byte, and main takes a zero rate to
// mean that there is nothing to print.
Outcome g_outcomes[3];

// RUSAGE_SELF covers all threads of this process but not its children, so the openssl processes do
// not count towards R's cost. Seconds and microseconds are summed apart and then joined: 1 s + 2 s
// and 600,000 + 700,000 us give 4.3 s.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Polls up to 500 times with 10 ms between tries, so it gives up after roughly 5 s. The caller has
// to turn false into a skipped run.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
// releases the number for whichever process is to listen on it next.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// R for one tunnel: accepts A on `port`, dials B on `target`, splices them.
asio::awaitable<void> relay_one(async::TaskScope scope, std::uint16_t port, std::uint16_t target,
                                std::shared_ptr<std::atomic<int>> stage) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // The acceptor's constructor has already bound and started listening, so from here a connection
  // to `port` is queued even before async_accept runs. run_path waits for this value before it
  // goes on.
  stage->store(1);
  auto initiator = co_await acceptor.async_accept(asio::use_awaitable);
  asio::ip::tcp::socket responder(executor);
  co_await responder.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), target),
                                   asio::use_awaitable);
  // The splice takes a permit by value, and a semaphore of one yields exactly the one that this
  // single tunnel needs.
  auto permits = async::Semaphore::create(1);
  auto permit = permits->try_acquire();
  if (!permit) co_return;
  auto splice = relay::splice_relay_tunnel(scope, std::move(initiator), std::move(responder), "bench",
                                           std::move(*permit));
  co_await std::move(splice);
  // Reached only once the splice has finished. run_path waits for 2 before it reads the CPU time,
  // so the relay's last work is counted as well.
  stage->store(2);
}

void run_path(benchmark::State& state, Path path) {
  const auto dir = work_dir("tarnuvo-relay-bench-");
  auto credential = transport::generate_tls_certificate();
  if (!credential) {
    state.SkipWithError("no certificate");
    return;
  }
  // The stream is a temporary that closes at the end of the statement, so the certificate is
  // completely written before openssl opens it. The key below is written the same way.
  std::ofstream(dir / "cert.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(credential->certificate_der.data()),
             static_cast<std::streamsize>(credential->certificate_der.size()));
  std::ofstream(dir / "key.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(credential->private_key_pkcs8.data()),
             static_cast<std::streamsize>(credential->private_key_pkcs8.size()));
  const auto source = dir / "source.bin";
  {
    // The inner scope closes the stream, and so flushes its last bytes, before a client reads the
    // file. Writing it also leaves its pages in the page cache.
    std::ofstream out(source, std::ios::binary);
    const std::string block(kBlock, 'z');
    for (std::uint64_t written = 0; written < kTotal; written += block.size()) out.write(block.data(), block.size());
  }
  const auto input = dir / "server-input";
  ::mkfifo(input.c_str(), 0600);
  // Opening the FIFO for both reading and writing does not block on Linux and keeps a writer in
  // place. Without one, s_server's shell would hang on opening its input, or s_server would read
  // end of file there. O_CLOEXEC keeps the descriptor out of the programs started below.
  const int hold = ::open(input.c_str(), O_RDWR | O_CLOEXEC);

  for (auto _ : state) {
    const auto server_port = free_port();
    const auto received = dir / "received";
    // With -naccept 1 the server ends after one connection; that closes the pipe, and only then
    // does wc write its total to `received`.
    const pid_t server = spawn_shell(
        "openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(server_port) +
        " -certform DER -cert " + (dir / "cert.der").string() + " -keyform DER -key " + (dir / "key.der").string() +
        " <" + input.string() + " 2>/dev/null | wc -c >" + received.string());
    if (!wait_listening(server_port)) {
      state.SkipWithError("s_server did not start");
      ::kill(-server, SIGKILL);
      wait_exit(server);
      break;
    }
    // The direct path keeps the server's own port. The other two replace it with the relay's, so
    // the same client command serves all three.
    std::uint16_t client_port = server_port;
    std::unique_ptr<async::Runtime> runtime;
    // Shared between this function and the coroutine, which runs on the runtime's side, so the
    // flag lives as long as either still holds it.
    auto stage = std::make_shared<std::atomic<int>>(0);
    pid_t relay_process = -1;
    if (path == Path::relay_splice) {
      client_port = free_port();
      runtime = async::Runtime::start().value();
      (void)runtime->handle().spawn(
          [client_port, server_port, stage](async::TaskScope scope) {
            return relay_one(scope, client_port, server_port, stage);
          },
          "bench_relay");
      // Bounded at about 5 s. If the coroutine never gets to listen, the port check below reports
      // it.
      for (int i = 0; i < 500 && stage->load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (path == Path::socat) {
      client_port = free_port();
      // `exec` puts socat in the shell's place, so the pid waited for later is socat's own.
      // Without the fork option socat serves one connection and exits, which lets that wait
      // return.
      relay_process = spawn_shell("exec socat TCP-LISTEN:" + std::to_string(client_port) +
                                  ",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:" + std::to_string(server_port));
    }
    if (!wait_listening(client_port)) {
      state.SkipWithError("the relay did not start");
      break;
    }
    // Taken after the runtime has started, so starting it is not charged to the relay.
    const double cpu_before = own_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // -quiet implies -ign_eof, which would keep the client connected after its input ends;
    // -no_ign_eof undoes that, so the end of the source file ends the transfer. The fixed protocol
    // and cipher suite keep the encryption work the same on every path.
    const pid_t client = spawn_shell("openssl s_client -quiet -no_ign_eof -tls1_3 "
                                     "-ciphersuites TLS_AES_256_GCM_SHA384 -connect 127.0.0.1:" +
                                     std::to_string(client_port) + " <" + source.string() + " >/dev/null 2>&1");
    const int client_code = wait_exit(client);
    // The clock stops after the server side has ended as well, so the time covers the last bytes
    // arriving and not just the client's sending them.
    const int server_code = wait_exit(server);
    const auto end = std::chrono::steady_clock::now();
    double relay_cpu = 0;
    if (path == Path::relay_splice) {
      for (int i = 0; i < 2000 && stage->load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Read before the runtime is reset, so that shutting it down stays out of the figure.
      relay_cpu = own_cpu_seconds() - cpu_before;
      runtime.reset();
    } else if (path == Path::socat) {
      (void)wait_exit(relay_process, &relay_cpu);
    }
    // Stays 0 when the file is missing or empty, which then fails the comparison with kTotal.
    std::uint64_t count = 0;
    std::ifstream(received) >> count;
    if (client_code != 0 || server_code != 0 || count != kTotal) {
      state.SkipWithError(("transfer failed: " + std::to_string(count) + " bytes arrived").c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    auto& outcome = g_outcomes[static_cast<int>(path)];
    // Dividing by 2^20 gives MiB: 1 GiB in 2 s is 512 MiB/s.
    outcome.mib_per_s = static_cast<double>(kTotal) / seconds / (1 << 20);
    outcome.relay_cpu_s = relay_cpu;
    state.counters["relay_cpu_s"] = relay_cpu;
  }
  if (hold >= 0) ::close(hold);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
  std::filesystem::remove_all(dir);
}

void BM_DirectTls(benchmark::State& state) { run_path(state, Path::direct); }
void BM_RelaySplice(benchmark::State& state) { run_path(state, Path::relay_splice); }
void BM_SocatRelay(benchmark::State& state) { run_path(state, Path::socat); }

// Manual time is needed because the loop body also creates ports, starts processes and waits for
// them; only the span handed to SetIterationTime counts.
BENCHMARK(BM_DirectTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelaySplice)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocatRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* names[] = {"direct TLS", "relay splice", "socat relay"};
  for (int i = 0; i < 3; ++i) {
    if (g_outcomes[i].mib_per_s <= 0) continue;
    std::cout << names[i] << ": " << g_outcomes[i].mib_per_s << " MiB/s";
    // Index 0 is the direct path, which has no relaying process.
    if (i > 0) std::cout << ", relay CPU " << g_outcomes[i].relay_cpu_s << " s";
    std::cout << "\n";
  }
  return 0;
}
