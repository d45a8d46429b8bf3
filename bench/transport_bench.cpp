// 1 GiB of 4 MiB data frames between two processes over loopback TLS, next
// to a raw TLS pipe between openssl s_client and s_server with the same
// cipher suite in the same run; prints the ratio of the two rates. The
// openssl client reads a 1 GiB file from the page cache, and the run counts
// only when s_server received every byte.
//
// The receiving process is this program started again with "--receive".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_processes.hpp"
#include "tarnuvo/transport/framed_io.hpp"

using namespace tarnuvo;
using namespace tarnuvo::transport;

namespace {

using namespace tarnuvo::bench_support;

constexpr std::uint64_t kTotal = 1ull << 30;
constexpr std::size_t kFrame = 4u << 20;

struct NoSendProgress final : SendProgressSink {
  void on_send_progress(const SendProgressEvent&) override {}
};

double g_ours = 0;  // bytes per second
double g_raw = 0;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// The receiving process: takes one connection, reads every frame, answers
// one byte.
asio::awaitable<int> receive(std::string port_file) {
  auto credential = *generate_tls_certificate();
  auto listener = bind_tls_listener(co_await asio::this_coro::executor,
                                    SocketAddress(asio::ip::address_v4::loopback(), 0),
                                    *build_server_tls_config(credential), Duration{10, 0}, Duration{120, 0});
  if (!listener) co_return 2;
  {
    std::ofstream out(port_file + ".tmp");
    out << listener_local_addr(*listener)->port() << "\n";
  }
  std::filesystem::rename(port_file + ".tmp", port_file);
  auto accepted = co_await accept_tcp_connection(*listener);
  if (!accepted) co_return 3;
  auto connection = co_await accept_tls_server(std::move(accepted->first), accepted->second, listener->acceptor);
  if (!connection) co_return 4;
  std::vector<std::uint8_t> buffer;
  ReceiveProgressContext progress;
  for (std::uint64_t got = 0; got < kTotal; got += kFrame) {
    if (!co_await read_data(*connection, kFrame, buffer, progress)) co_return 5;
  }
  NoSendProgress sink;
  const std::vector<std::uint8_t> done{1};
  if (!co_await write_data(*connection, done, sink, FileId{})) co_return 6;
  co_await close(*connection);
  co_return 0;
}

asio::awaitable<bool> send_all(SocketAddress address) {
  auto credential = *generate_tls_certificate();
  auto connector = *new_tls_connector(*build_client_tls_config(credential), "tarnuvo.local",
                                      Duration{10, 0}, Duration{120, 0});
  auto connection = co_await connect_tls(connector, address);
  if (!connection) co_return false;
  std::vector<std::uint8_t> frame(kFrame, 0x5a);
  NoSendProgress sink;
  for (std::uint64_t sent = 0; sent < kTotal; sent += kFrame) {
    if (!co_await write_data(*connection, frame, sink, FileId{})) co_return false;
  }
  std::vector<std::uint8_t> ack;
  ReceiveProgressContext progress;
  co_return (co_await read_data(*connection, 1, ack, progress)).has_value();
}

void BM_TransportDataFrames(benchmark::State& state) {
  const auto dir = work_dir("tarnuvo-bench-");
  for (auto _ : state) {
    const auto port_file = dir / "port";
    std::filesystem::remove(port_file);
    const pid_t receiver = spawn_shell("exec /proc/" + std::to_string(::getpid()) + "/exe --receive " +
                                       port_file.string());
    std::string port_text;
    for (int i = 0; i < 500 && port_text.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      port_text = read_text(port_file);
    }
    if (port_text.empty()) {
      state.SkipWithError("receiver did not start");
      ::kill(-receiver, SIGKILL);
      wait_exit(receiver);
      break;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(port_text));
    asio::io_context io;
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(io, send_all(SocketAddress(asio::ip::address_v4::loopback(), port)),
                   [&](std::exception_ptr, bool r) { ok = r; });
    io.run();
    const auto end = std::chrono::steady_clock::now();
    const int code = wait_exit(receiver);
    if (!ok || code != 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    g_ours = static_cast<double>(kTotal) / seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
  std::filesystem::remove_all(dir);
}

void BM_OpensslPipe(benchmark::State& state) {
  const auto dir = work_dir("tarnuvo-bench-");
  auto credential = *generate_tls_certificate();
  {
    std::ofstream(dir / "cert.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(credential.certificate_der.data()),
               static_cast<std::streamsize>(credential.certificate_der.size()));
    std::ofstream(dir / "key.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(credential.private_key_pkcs8.data()),
               static_cast<std::streamsize>(credential.private_key_pkcs8.size()));
  }
  // The client's source: a file written once and read from the page cache.
  const auto source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    const std::string block(kFrame, 'z');
    for (std::uint64_t written = 0; written < kTotal; written += block.size()) out.write(block.data(), block.size());
  }
  // s_server's input: a FIFO held open here, so that it keeps the connection
  // until the client ends it.
  const auto input = dir / "server-input";
  ::mkfifo(input.c_str(), 0600);
  const int hold = ::open(input.c_str(), O_RDWR | O_CLOEXEC);
  for (auto _ : state) {
    const auto port = free_port();
    const auto received = dir / "received";
    const pid_t server = spawn_shell(
        "openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) + " -certform DER -cert " +
        (dir / "cert.der").string() + " -keyform DER -key " + (dir / "key.der").string() + " <" + input.string() +
        " 2>/dev/null | wc -c >" + received.string());
    for (int i = 0; i < 500 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    const pid_t client = spawn_shell("openssl s_client -quiet -no_ign_eof -tls1_3 "
                                     "-ciphersuites TLS_AES_256_GCM_SHA384 -connect 127.0.0.1:" +
                                     std::to_string(port) + " <" + source.string() + " >/dev/null 2>&1");
    const int client_code = wait_exit(client);
    // s_server leaves once the connection ends, after reading everything.
    const int server_code = wait_exit(server);
    const auto end = std::chrono::steady_clock::now();
    std::uint64_t count = 0;
    std::ifstream(received) >> count;
    if (client_code != 0 || server_code != 0 || count != kTotal) {
      state.SkipWithError(("openssl pipe failed: " + std::to_string(count) + " bytes arrived").c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    g_raw = static_cast<double>(kTotal) / seconds;
  }
  if (hold >= 0) ::close(hold);
  state.SetBytesProcessed(static_cast<std::int64_t>(kTotal) * state.iterations());
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_TransportDataFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslPipe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The receiving end, run in a process of its own. Kept out of main and
// visible outside this file: g++ 12 optimises what it sees run only once
// (main and a local function called from main alone) for size, keeps Asio's
// coroutine frame allocation out of line there while inlining its release,
// and reports the pair as a mismatched new and free.
[[gnu::noinline]] int run_receiver(std::string port_file) {
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, receive(std::move(port_file)), [&](std::exception_ptr, int c) { code = c; });
  io.run_for(std::chrono::minutes(5));
  return code;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--receive") return run_receiver(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_raw > 0) {
    std::cout << "transport data frames: " << g_ours / (1 << 20) << " MiB/s; openssl pipe: "
              << g_raw / (1 << 20) << " MiB/s; ratio " << g_ours / g_raw << "\n";
  }
  return 0;
}
