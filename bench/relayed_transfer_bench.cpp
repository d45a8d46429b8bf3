// Transfers through a relay, measured between three real engine processes in
// a chain of network namespaces a - r - b (r forwards nothing, so a reaches b
// only through r's relay server):
//   - tunnel set-up: 100 small sends from a to b, each over a tunnel of its
//     own, timed from the tunnel request to the end of its TLS handshake (the
//     initiator's own "tunnel_dial ... rtt_ms" line);
//   - 1 GiB from a to b through r, next to 1 GiB from a to r directly over
//     the same link, in the same run.
// Needs root (the namespaces); prints why not otherwise. Every wait is
// bounded.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_process.hpp"

using namespace std::chrono_literals;
using tarnuvo::e2e::EngineProcess;
using tarnuvo::e2e::EngineSetup;
using tarnuvo::e2e::json_field;
using Node = tarnuvo::testing::ChainNamespaces::Node;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(kMiB / sizeof(std::uint64_t));
  for (std::uint64_t written = 0; written < size; written += kMiB) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, size - written)));
  }
}

// The device `engine` lists reachable, through a relay or directly.
std::string listed_device(const EngineProcess& engine, bool through_relay) {
  const auto shown = engine.wait_for(
      [&](const std::string& l) {
        return json_field(l, "event") == "device" && json_field(l, "reachable") == "true" &&
               json_field(l, "relay").empty() != through_relay;
      },
      60s);
  return shown ? json_field(*shown, "id") : std::string();
}

// One send through the bridge; seconds from the command to completion, or
// nothing when it did not complete within the limit.
std::optional<double> timed_send(EngineProcess& engine, const std::string& device, const fs::path& path,
                                 std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t from = engine.lines().size();
  if (!engine.send_line("device-send\tfiles\t" + device + "\t" + path.string())) return std::nullopt;
  const auto started = engine.next_event(from, "bridge_send", 90s);
  if (!started || json_field(*started, "transfer_id").empty()) return std::nullopt;
  const std::string id = json_field(*started, "transfer_id");
  const auto ended = engine.wait_for_task_end(id, limit);
  if (!ended || json_field(*ended, "status") != "completed") return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rtt_ms values of the initiator's successful tunnel dials.
std::vector<double> tunnel_setups(const EngineProcess& engine) {
  std::vector<double> values;
  for (const auto& line : engine.lines()) {
    if (json_field(line, "event") != "log") continue;
    const std::string text = json_field(line, "line");
    if (text.find("tunnel_dial") == std::string::npos || text.find("role=initiator") == std::string::npos ||
        text.find("ok=true") == std::string::npos) {
      continue;
    }
    const auto at = text.find("rtt_ms=");
    if (at != std::string::npos) values.push_back(std::atof(text.c_str() + at + 7));
  }
  return values;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  tarnuvo::testing::ChainNamespaces chain;
  if (!chain.ready()) {
    std::printf("== relayed transfers: skipped: %s\n", chain.error().c_str());
    return 0;
  }
  // The kernel marks a new link running a moment after it is up; r's relay
  // link lists only running interfaces, so both of r's links must be.
  const auto running = chain.run_in(
      Node::r, "for i in $(seq 100); do ip -o link show dev ch-ra | grep -q 'state UP' && "
               "ip -o link show dev ch-rb | grep -q 'state UP' && exit 0; sleep 0.1; done; exit 1");
  if (running.exit_code != 0) {
    std::printf("== relayed transfers: r's links never came up: %s\n", running.output.c_str());
    return 1;
  }
  char pattern[] = "/tmp/tarnuvo-relay-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const fs::path root = pattern;
  const std::uint64_t big_bytes = std::getenv("TARNUVO_BENCH_RELAY_MIB")
                                      ? std::strtoull(std::getenv("TARNUVO_BENCH_RELAY_MIB"), nullptr, 10) * kMiB
                                      : 1024 * kMiB;
  const auto start = [&](Node node, const std::string& name) {
    std::string error;
    auto engine = EngineProcess::start(
        chain, node,
        EngineSetup{root / (name + "-support"), root / (name + "-received"), "", 3600, root / (name + ".stderr")},
        error);
    if (engine && !engine->wait_ready(60s)) engine.reset();
    if (!engine) std::fprintf(stderr, "engine %s did not start: %s\n", name.c_str(), error.c_str());
    return engine;
  };
  int status = 1;
  {
    auto relay = start(Node::r, "r");
    auto a = start(Node::a, "a");
    auto b = start(Node::b, "b");
    std::string link;
    std::string problem = !relay || !a || !b ? "an engine did not start" : "";
    const auto step = [&](const char* what, EngineProcess& engine, const std::string& line, const char* event,
                          std::string* text = nullptr) {
      if (!problem.empty()) return;
      const std::string error = engine.command(line, event, text);
      if (!error.empty()) problem = std::string(what) + ": " + error;
    };
    step("relay server", *relay, "relay-serve", "relay_serve");
    step("relay link", *relay, "relay-link", "relay_link", &link);
    step("a joins", *a, "relay-join\t" + link, "relay_join");
    step("b joins", *b, "relay-join\t" + link, "relay_join");
    if (!problem.empty()) {
      std::fprintf(stderr, "the relay could not be set up: %s\n", problem.c_str());
      for (auto* engine : {relay.get(), a.get(), b.get()}) {
        if (!engine) continue;
        for (const auto& line : engine->lines()) std::fprintf(stderr, "  %d: %s\n", engine->pid(), line.c_str());
      }
    } else {
      const std::string b_on_a = listed_device(*a, true);
      const std::string r_on_a = listed_device(*a, false);
      const fs::path small = root / "in" / "small.bin";
      write_random(small, 4096, 3);
      int sent = 0;
      for (; sent < 100 && !b_on_a.empty(); ++sent) {
        if (!timed_send(*a, b_on_a, small, 60s)) break;
      }
      const std::vector<double> setups = tunnel_setups(*a);
      std::printf("== tunnel set-up, request to TLS done, over %zu tunnels (%d sends): median %.0f ms, p90 %.0f ms, "
                  "max %.0f ms\n",
                  setups.size(), sent, percentile(setups, 0.5), percentile(setups, 0.9), percentile(setups, 1.0));

      const fs::path big = root / "in" / "big.bin";
      write_random(big, big_bytes, 5);
      ::sync();
      const double mib = static_cast<double>(big_bytes) / static_cast<double>(kMiB);
      std::optional<double> through;
      std::optional<double> direct;
      if (!b_on_a.empty()) through = timed_send(*a, b_on_a, big, 3600s);
      if (!r_on_a.empty()) direct = timed_send(*a, r_on_a, big, 3600s);
      if (through && direct) {
        std::printf("== %.0f MiB a -> b through r: %.2f s (%.1f MiB/s); a -> r directly: %.2f s (%.1f MiB/s); "
                    "relayed / direct throughput %.2f\n",
                    mib, *through, mib / *through, *direct, mib / *direct, *direct / *through);
        status = sent == 100 ? 0 : 1;
      } else {
        std::printf("== %.0f MiB: a send did not complete (through r: %s, direct: %s)\n", mib,
                    through ? "yes" : "no", direct ? "yes" : "no");
      }
    }
    for (auto* engine : {a.get(), b.get(), relay.get()}) {
      if (engine) engine->stop();
    }
  }
  fs::remove_all(root);
  return status;
}
