// A whole file received from the scripted sender over loopback TLS, in 4 MiB
// chunks with the receiver's checkpoints, next to dd writing the same number
// of bytes with bs=4M conv=fdatasync in the same run. The counter
// "receive_per_dd" is the receive time divided by dd's time.
//
// TARNUVO_BENCH_RECEIVE_MIB sets the size (default 2048, a multiple of 4).
//
// BM_CheckpointCostAcrossFile stores the receiver's checkpoints of 4 GiB in
// the database as the receiver writes them (4 chunks of 4 MiB each), as one
// file and as 1,024 files of 4 MiB, and reports the median cost of one
// checkpoint around 10 % and around 90 % of the bytes and their ratio
// ("late_per_early", 1.0 when the cost does not grow with what is stored).
#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <string>
#include <filesystem>
#include <memory>

#include "../engine/receive/tests/scripted_sender.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/receive/payload.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/storage/devices.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace {

using namespace tarnuvo;
using receive::testing::kChunk;
namespace fs = std::filesystem;

// Size of the reception in bytes. The MiB figure is rounded down to a multiple of 4, so the file
// is a whole number of 4 MiB chunks and dd's block count divides evenly: 2050 becomes 2048. Text
// that is no number reads as 0, and 0 to 3 are raised to 4.
std::uint64_t bench_bytes() {
  std::uint64_t mib = 2048;
  if (const char* text = std::getenv("TARNUVO_BENCH_RECEIVE_MIB")) mib = std::strtoull(text, nullptr, 10);
  mib = std::max<std::uint64_t>(4, mib - mib % 4);
  return mib * 1024 * 1024;
}

// A folder of its own under the temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "tarnuvo-receive-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so the pattern holds the real name
    // afterwards. On failure path_ stays empty, which tells the destructor that there is nothing
    // to remove.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing
    // filesystem_error out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Drops each progress report, so publishing adds next to nothing to the measured time.
class NullPublisher final : public transport::TransferProgressPublisher {
 public:
  void update_transfer_progress(std::string_view, std::uint64_t, std::uint64_t) override {}
};

// One reception of `size` bytes into `folder`; false when it failed.
bool receive_once(const fs::path& folder, std::uint64_t size) {
  auto opened = storage::open_database(folder / "support" / "tarnuvo.sqlite3");
  if (!opened) return false;
  auto database = std::make_shared<storage::SharedConnection>(std::move(*opened));
  const fs::path root = folder / "Received";

  // One 4 MiB block sent again and again; the file's digest over all of it.
  auto block = std::make_shared<std::vector<std::uint8_t>>(kChunk);
  // The cast keeps the low byte, so the block starts 7, 138, 13 (2 * 131 + 7 = 269, less 256) and
  // repeats after 256 bytes.
  for (std::size_t i = 0; i < block->size(); ++i) (*block)[i] = static_cast<std::uint8_t>(i * 131 + 7);
  Blake3Hasher whole;
  std::vector<receive::testing::Step> steps;
  receive::FileId id{};
  id.fill(1);
  // The steps hold the same shared block, so a script for 2 GiB is 512 small entries and one 4 MiB
  // buffer. The hasher sees the block once per chunk, in file order, which makes the digest that
  // of the whole file.
  for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
    whole.update(std::span<const std::uint8_t>(*block));
    steps.push_back(receive::testing::SentChunk{id, offset, block, std::nullopt});
  }
  const auto digest = whole.finalize();
  // The commit comes after the last chunk and carries the same size and digest as the stored
  // record and the plan below.
  steps.push_back(receive::testing::SentCommit{id, size, digest});

  // Stores what the reception refers to: the device, then a transfer that names it by the same id,
  // then its one file. A refusal at either step makes the lambda return false and ends the run
  // before any network work.
  bool stored = database->with([&](storage::Connection& c) {
    storage::DeviceRecord device;
    device.device_id.fill(0x11);
    device.display_name = "Peer";
    device.trust_state = storage::DeviceTrustState::verified;
    if (!storage::upsert_device(c, device)) return false;
    storage::NewTransfer t;
    // The payload context further down uses this same transfer id, so both have to change
    // together; the same holds for the file id in the script, this record and the plan.
    t.transfer_id.fill(1);
    t.session_id.fill(1);
    t.direction = storage::TransferDirection::receive;
    t.peer_device_id.fill(0x11);
    t.peer_device_name = "Peer";
    t.state = storage::TransferState::transferring;
    t.destination_root = receive::destination_root_text(root);
    t.total_bytes = size;
    t.created_at = 1;
    storage::TransferFileRecord f;
    f.file_id = id;
    f.relative_path = "large.bin";
    f.size = size;
    f.expected_hash = digest;
    return storage::insert_transfer(c, t, {f}).has_value();
  });
  if (!stored) return false;

  // The plan repeats the stored record's id, path, size and hash, and is keyed by the file id that
  // the script's chunks carry.
  receive::PlannedFile planned;
  planned.file_id = id;
  planned.destination_root = root;
  planned.relative_path = "large.bin";
  planned.file_name = "large.bin";
  planned.size = size;
  planned.expected_hash = digest;
  receive::PlanMap plan;
  plan.emplace(id, std::move(planned));

  auto started = async::Runtime::start({});
  if (!started) return false;
  auto runtime = std::move(*started);
  auto rt = runtime->handle();
  auto credential = transport::generate_tls_certificate();
  if (!credential) return false;
  auto client = *transport::build_client_tls_config(*credential);
  auto server = *transport::build_server_tls_config(*credential);
  // The bind runs as a coroutine on the runtime because it takes its executor from there. The
  // configuration is a parameter, not a capture: parameters are kept in the coroutine's frame,
  // while captures live in the lambda object, here a temporary.
  auto bound = rt.block_on([](transport::TlsConfigPtr config)
                               -> asio::awaitable<std::shared_ptr<transport::TransportListener>> {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, so runs don't collide; the address actually bound
    // is read back from the listener for the sender.
    const transport::SocketAddress any(asio::ip::address_v4::loopback(), 0);
    auto made = transport::bind_tls_listener(executor, any, std::move(config), Duration{5, 0}, Duration{30, 0});
    if (!made) co_return nullptr;
    co_return std::make_shared<transport::TransportListener>(std::move(*made));
  }(server));
  if (!bound || !*bound) return false;
  auto listener = *bound;
  const auto address = *transport::listener_local_addr(*listener);
  auto connector = *transport::new_tls_connector(client, std::string(transport::kTlsServerName), Duration{5, 0},
                                                 Duration{30, 0});

  state::EngineContextSetup setup;
  setup.support_directory = folder / "support";
  setup.receive_directory = root;
  setup.database = database;
  // The context keeps only a pointer to the publisher. Being static, it outlives the receiving
  // coroutine even when the wait below gives up early.
  static NullPublisher publisher;
  receive::PayloadContext context;
  context.engine = std::make_shared<state::EngineContext>(std::move(setup));
  context.runtime = rt;
  context.transfer_id_text = "bench";
  context.transfer_id.fill(1);
  context.total_bytes = size;
  context.publisher = &publisher;
  connections::SessionId session{};
  session.fill(0x33);

  // The receiving end: accept, TLS handshake, payload, close. It is mutable because the body fills
  // in its own copy of the context and moves the plan out.
  auto receiver = rt.spawn([listener, context, plan = std::move(plan), session]() mutable
                           -> asio::awaitable<Result<void, receive::ReceiveError>> {
    auto accepted = co_await transport::accept_tcp_connection(*listener);
    if (!accepted) co_return fail(receive::ReceiveError::transport(accepted.error()));
    auto securing = transport::accept_tls_server(std::move(accepted->first), accepted->second, listener->acceptor);
    auto secured = co_await std::move(securing);
    if (!secured) co_return fail(receive::ReceiveError::transport(secured.error()));
    transport::TlsConnection connection = std::move(*secured);
    protocol::SessionState session_state;
    // The session starts in the transferring phase because the script opens with chunks and has no
    // negotiation before them.
    session_state.state = protocol::SessionPhase::transferring;
    connections::MessageSequence sequence{session, 1};
    // These three pointers lead to locals of this coroutine. They stay valid because the frame
    // lives until receive_payload has been awaited to its end.
    context.connection = &connection;
    context.session_state = &session_state;
    context.sequence = &sequence;
    auto receiving = receive::receive_payload(context, std::move(plan));
    auto result = co_await std::move(receiving);
    (void)co_await transport::close(connection);
    co_return result;
  });
  auto sender = rt.spawn(receive::testing::play_script(connector, address, session, std::move(steps)));
  // The receiver's result decides the run. The sender is waited for as well, but its outcome is
  // discarded.
  auto received = receiver.wait(std::chrono::minutes(30));
  (void)sender.wait(std::chrono::minutes(1));
  // The listener's socket belongs to the runtime's I/O context: it goes first.
  bound->reset();
  // `bound` and `listener` share one object, so both references held here have to go before the
  // shutdown.
  listener.reset();
  runtime->shutdown();
  // Success needs three things in turn: the wait returned, the reception reported no error, and
  // the file under its final name has the full size.
  return received && *received && fs::file_size(root / "large.bin") == size;
}

void BM_ReceiveNextToDd(benchmark::State& state) {
  const std::uint64_t size = bench_bytes();
  for (auto _ : state) {
    ScratchFolder folder;
    // The clock covers all of receive_once: opening the database, building the script and its
    // digest, the TLS set-up and the shutdown, besides the transfer itself.
    const auto receive_start = std::chrono::steady_clock::now();
    if (!receive_once(folder.path(), size)) {
      state.SkipWithError("the reception failed");
      return;
    }
    const std::chrono::duration<double> receive_time = std::chrono::steady_clock::now() - receive_start;
    // Removed between the two timings, so the disk need not hold both files at once and the
    // deletion counts for neither side.
    fs::remove_all(folder.path() / "Received");

    const auto dd_start = std::chrono::steady_clock::now();
    // dd writes into the same scratch folder, so both sides use the same file system. fdatasync
    // makes dd flush its data before it exits, which puts the flush inside its time. For 2048 MiB
    // the count is 512.
    const std::string command = "dd if=/dev/zero of='" + (folder.path() / "dd.bin").string() +
                                "' bs=4M count=" + std::to_string(size / kChunk) + " conv=fdatasync 2>/dev/null";
    const int dd = std::system(command.c_str());
    const std::chrono::duration<double> dd_time = std::chrono::steady_clock::now() - dd_start;
    if (dd != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    // Only the reception becomes the benchmark's own time; dd's time shows up in the counters
    // alone.
    state.SetIterationTime(receive_time.count());
    state.counters["receive_s"] = receive_time.count();
    state.counters["dd_s"] = dd_time.count();
    state.counters["receive_per_dd"] = receive_time.count() / dd_time.count();
    state.counters["mib_s"] = static_cast<double>(size) / 1048576.0 / receive_time.count();
  }
}
BENCHMARK(BM_ReceiveNextToDd)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

constexpr std::uint64_t kCheckpointBenchBytes = 4ULL << 30;
// A checkpoint covers up to 16 MiB. One file of 4 GiB therefore gives 256 checkpoints, while 1,024
// files of 4 MiB give 1,024 with a single chunk each, since a checkpoint does not span files.
constexpr std::uint64_t kChunksPerCheckpoint = 4;

// Takes a copy because nth_element reorders it. With an even count the upper of the two middle
// values is returned: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One pass: every checkpoint of 4 GiB split into `files` equal files, each
// timed; the medians of those that end between 5 and 15 % and between 85 and
// 95 % of the bytes. Nothing when the database refused a step.
std::optional<std::pair<double, double>> checkpoint_pass(const fs::path& folder, std::uint64_t files) {
  auto opened = storage::open_database(folder / "tarnuvo.sqlite3");
  if (!opened) return std::nullopt;
  storage::Connection& c = *opened;
  storage::DeviceRecord device;
  device.device_id.fill(0x11);
  device.display_name = "Peer";
  device.trust_state = storage::DeviceTrustState::verified;
  if (!storage::upsert_device(c, device)) return std::nullopt;
  // `files` has to divide 4 GiB exactly. A remainder would be left out of the files, and the total
  // checked at the end would fall short.
  const std::uint64_t file_size = kCheckpointBenchBytes / files;
  storage::NewTransfer t;
  t.transfer_id.fill(1);
  t.session_id.fill(1);
  t.direction = storage::TransferDirection::receive;
  t.peer_device_id.fill(0x11);
  t.peer_device_name = "Peer";
  t.state = storage::TransferState::transferring;
  t.destination_root = "/bench";
  t.total_bytes = kCheckpointBenchBytes;
  t.created_at = 1;
  std::vector<storage::TransferFileRecord> records;
  for (std::uint64_t n = 0; n < files; ++n) {
    storage::TransferFileRecord f;
    f.file_id.fill(0);
    // The file's number goes into the first eight bytes, lowest byte first: 1023 becomes FF 03 and
    // then zeros. Byte 15 keeps the id of file 0 from being all zeros.
    for (std::size_t b = 0; b < 8; ++b) f.file_id[b] = static_cast<std::uint8_t>(n >> (8 * b));
    f.file_id[15] = 1;
    f.relative_path = "part-" + std::to_string(n) + ".bin";
    f.size = file_size;
    records.push_back(std::move(f));
  }
  if (!storage::insert_transfer(c, t, records)) return std::nullopt;

  std::vector<double> early, late;
  std::uint64_t done = 0;
  // Runs on across the files without a reset, so each checkpoint has a higher generation than the
  // one before; it also serves as the timestamp.
  std::uint64_t generation = 0;
  for (const auto& record : records) {
    for (std::uint64_t offset = 0; offset < file_size;) {
      std::vector<storage::ByteRange> ranges;
      // Collects up to four adjacent half-open ranges and moves `offset` on, which is what ends
      // the outer loop. It runs before the clock starts, so only the database write is timed.
      for (std::uint64_t k = 0; k < kChunksPerCheckpoint && offset < file_size; ++k) {
        const std::uint64_t end = std::min(file_size, offset + kChunk);
        ranges.push_back({offset, end});
        offset = end;
      }
      const auto started = std::chrono::steady_clock::now();
      ++generation;
      auto written = storage::write_transfer_checkpoint(c, t.transfer_id, record.file_id, ranges, generation,
                                                        static_cast<std::int64_t>(generation));
      const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - started;
      if (!written) return std::nullopt;
      // The ranges adjoin, so last end minus first start is the sum of their lengths.
      done += ranges.back().end - ranges.front().start;
      const double at = static_cast<double>(done) / static_cast<double>(kCheckpointBenchBytes);
      // A checkpoint is placed by where it ends. With one file, numbers 13 to 38 of 256 count as
      // early and 218 to 243 as late, 26 samples each; with 1,024 files it is 102 each.
      if (at > 0.05 && at <= 0.15) early.push_back(took.count());
      if (at > 0.85 && at <= 0.95) late.push_back(took.count());
    }
  }
  // Reads the total back, so a pass counts only if its checkpoints really added up to the full 4
  // GiB.
  auto transfer = storage::get_transfer(c, t.transfer_id);
  if (!transfer || !*transfer || (*transfer)->verified_bytes != kCheckpointBenchBytes) return std::nullopt;
  return std::make_pair(median_of(std::move(early)), median_of(std::move(late)));
}

void BM_CheckpointCostAcrossFile(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // Five passes, each on a fresh database; the median pass by ratio.
    std::vector<std::pair<double, double>> passes;
    for (int pass = 0; pass < 5; ++pass) {
      ScratchFolder folder;
      auto measured = checkpoint_pass(folder.path(), files);
      if (!measured) {
        state.SkipWithError("a checkpoint failed");
        return;
      }
      passes.push_back(*measured);
    }
    // Sorting whole pairs keeps early and late from the same pass together, so the reported ratio
    // belongs to the two reported costs. Index 2 of 5 is the median.
    std::sort(passes.begin(), passes.end(),
              [](const auto& a, const auto& b) { return a.second / a.first < b.second / b.first; });
    const auto& [early, late] = passes[passes.size() / 2];
    // The medians are in microseconds, and SetIterationTime expects seconds.
    state.SetIterationTime(early / 1e6);
    state.counters["early_us"] = early;
    state.counters["late_us"] = late;
    state.counters["late_per_early"] = late / early;
  }
}
BENCHMARK(BM_CheckpointCostAcrossFile)->Arg(1)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
