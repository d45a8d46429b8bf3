// Checkpoints that overlap the writing and each other: a receiver killed
// (SIGKILL) while several are under way never stored a range its part file
// does not hold, and resumes from what it stored; a resent chunk that
// differs from the disk is still refused; senders that keep the older
// window of 8 chunks and receivers that keep the older spacing of one
// checkpoint per 4 chunks work against the newer ones, each way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "payload_fixture.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/receive/resume.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::receive::testing {
namespace {

using namespace std::chrono_literals;

// Set for the child process of the kill test: the folder it shares with the
// test that started it.
constexpr const char* kSharedFolderVariable = "TARNUVO_KILLED_RECEIVER_FOLDER";
constexpr std::uint64_t kKilledFileSize = 24 * kChunk + 123;
constexpr std::uint8_t kKilledSeed = 41;

Digest32 overlap_digest(const std::vector<std::uint8_t>& bytes) {
  return blake3(std::span<const std::uint8_t>(bytes));
}

class CheckpointOverlap : public PayloadFixture {
 protected:
  // The reception's database and folder in `shared`, which outlives a child.
  void use_shared(const fs::path& shared) {
    root_ = shared / "Received";
    auto opened = storage::open_database(shared / "support" / "tarnuvo.sqlite3");
    ASSERT_TRUE(opened.has_value());
    database_ = std::make_shared<storage::SharedConnection>(std::move(*opened));
    engine_ = make_engine(nullptr);
  }

  std::vector<storage::VerifiedRangeRecord> stored_ranges(const FileId& id) {
    auto listed = database_->with([&](storage::Connection& c) {
      return storage::list_verified_ranges(c, transfer_id_, id);
    });
    if (!listed) return {};
    return *listed;
  }
};

// A disk whose data flushes from the `hold_from`-th on never return (the
// process is killed meanwhile); the first held one leaves `marker` behind.
class HoldingDisk final : public tarnuvo::FileSystem {
 public:
  HoldingDisk(int hold_from, fs::path marker) : hold_from_(hold_from), marker_(std::move(marker)) {}
  int fdatasync(int fd) override {
    if (flushes_.fetch_add(1) + 1 >= hold_from_) {
      std::ofstream(marker_) << "held\n";
      std::unique_lock lock(mutex_);
      never_.wait(lock, [] { return false; });
    }
    return tarnuvo::FileSystem::fdatasync(fd);
  }

 private:
  const int hold_from_;
  const fs::path marker_;
  std::atomic<int> flushes_{0};
  std::mutex mutex_;
  std::condition_variable never_;
};

// The child's part of the kill test: receives one large file while its
// third checkpoint's flush never ends, so that later checkpoints queue
// behind it and chunks keep being written, until the test kills it.
TEST_F(CheckpointOverlap, ChildReceivesUntilKilled) {
  const char* shared = std::getenv(kSharedFolderVariable);
  if (!shared) GTEST_SKIP() << "the child process of KilledReceiverResumesFromWhatItStored";
  use_shared(shared);
  const auto bytes = pattern(kKilledFileSize, kKilledSeed);
  PlanMap plan;
  plan.emplace(file_id(1), planned(1, "killed.bin", bytes.size(), overlap_digest(bytes)));
  store_plan(plan);
  HoldingDisk disk(3, fs::path(shared) / "held");
  receive_through(disk);
  (void)receive(std::move(plan), whole_file(file_id(1), bytes));
  ADD_FAILURE() << "the reception ended before it was killed";
}

// Runs this test program's child test with the shared folder (its own
// temporary folders inside it); the child's output goes to a file there.
pid_t start_child(const fs::path& shared) {
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CheckpointOverlap.ChildReceivesUntilKilled";
  std::string variable = std::string(kSharedFolderVariable) + "=" + shared.string();
  std::string tmpdir = "TMPDIR=" + (shared / "tmp").string();
  fs::create_directories(shared / "tmp");
  const std::string output = (shared / "child.log").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::putenv(variable.data());
    ::putenv(tmpdir.data());
    char* argv[] = {program.data(), filter.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  return pid;
}

// The number of ranges stored in the shared database, as sqlite3 prints it.
std::string stored_count(const fs::path& shared) {
  const auto database = shared / "support" / "tarnuvo.sqlite3";
  if (!fs::exists(database)) return "0";
  return tarnuvo::testing::run_command("sqlite3 " + tarnuvo::testing::shell_quote(database.string()) +
                                       " 'SELECT count(*) FROM verified_ranges'")
      .output;
}

// The bytes of `path` in [start, end); fewer when the file is shorter.
std::vector<std::uint8_t> read_range(const fs::path& path, std::uint64_t start, std::uint64_t end) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::vector<std::uint8_t> out(end - start);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// The receiver is killed while checkpoints overlap the writing: one flush
// held, later checkpoints queued behind it, chunks still written. Every
// range it stored is on its part file, byte for byte; the ranges stop
// short of the file. A resumed reception then refuses a resent chunk that
// differs from what the disk holds, and takes the rest from the stored
// checkpoint on: the file arrives whole.
TEST_F(CheckpointOverlap, KilledReceiverResumesFromWhatItStored) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared / "support");
  const pid_t child = start_child(shared);
  ASSERT_GT(child, 0);
  // Held, and at least one checkpoint stored before the held one.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  bool ready = false;
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) break;  // ended on its own: reported below
    if (fs::exists(shared / "held") &&
        !stored_count(shared).starts_with("0")) {
      ready = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(ready) << read_file(shared / "child.log");

  use_shared(shared);
  const auto bytes = pattern(kKilledFileSize, kKilledSeed);
  const auto ranges = stored_ranges(file_id(1));
  ASSERT_FALSE(ranges.empty());
  const auto part = files::hidden_part_path(root_ / "killed.bin");
  ASSERT_TRUE(part.has_value());
  ASSERT_TRUE(fs::exists(*part));
  for (const auto& range : ranges) {
    SCOPED_TRACE(std::to_string(range.start_offset) + ".." + std::to_string(range.end_offset));
    const auto held = read_range(*part, range.start_offset, range.end_offset);
    ASSERT_EQ(held.size(), range.end_offset - range.start_offset) << "stored beyond the part file";
    EXPECT_TRUE(std::equal(held.begin(), held.end(), bytes.begin() + static_cast<std::ptrdiff_t>(range.start_offset)));
  }
  auto checkpoint = check_resume_checkpoint(bytes.size(), ranges);
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().code();
  ASSERT_GT(*checkpoint, 0u);
  ASSERT_LT(*checkpoint, bytes.size());
  ASSERT_EQ(*checkpoint % kChunk, 0u);

  auto resumed_plan = [&] {
    PlanMap plan;
    PlannedFile file = planned(1, "killed.bin", bytes.size(), overlap_digest(bytes));
    file.open_mode = OpenMode::reopen;
    file.checkpoint_offset = *checkpoint;
    plan.emplace(file_id(1), std::move(file));
    return plan;
  };
  auto rest = whole_file(file_id(1), bytes);
  std::erase_if(rest, [&](const Step& step) {
    const auto* chunk = std::get_if<SentChunk>(&step);
    return chunk && chunk->offset < *checkpoint;
  });

  // The first chunk again, but not the bytes on the disk.
  auto changed = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.begin() + kChunk);
  (*changed)[kChunk / 2] ^= 0x5a;
  auto refused = receive(resumed_plan(), {SentChunk{file_id(1), 0, changed, std::nullopt},
                                          SentCommit{file_id(1), bytes.size(), overlap_digest(bytes)}});
  EXPECT_EQ(refused.code(), "file.duplicate_chunk_conflict");
  EXPECT_TRUE(refused.answers.acks.empty());

  auto reception = receive(resumed_plan(), std::move(rest));
  ASSERT_TRUE(reception.ok()) << reception.code();
  EXPECT_EQ(b3sum(root_ / "killed.bin"), to_hex(overlap_digest(bytes)));
  EXPECT_EQ(reception.answers.acks.size(), (bytes.size() - *checkpoint + kChunk - 1) / kChunk);
  EXPECT_FALSE(fs::exists(*part));
}

// One large file and small ones behind it, from a sender that keeps the
// older window of 8 chunks or none at all, into a receiver with the newer
// spacing or the older one: each arrives whole, every chunk acknowledged
// once, and the sender never waited past the connection's limit (it would
// have stopped reading and the reception would have failed).
TEST_F(CheckpointOverlap, OlderAndNewerWindowsAndSpacingsWorkEachWay) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  struct Case {
    const char* name;
    std::optional<std::size_t> sender_window;
    CheckpointSpacing spacing;
  };
  const CheckpointSpacing older{3, 1};
  const Case cases[] = {
      {"window 8, newer spacing", 8, CheckpointSpacing{}},
      {"window 8, older spacing", 8, older},
      {"no window, newer spacing", std::nullopt, CheckpointSpacing{}},
      {"no window, older spacing", std::nullopt, older},
  };
  std::uint8_t seed = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    root_ = scratch.path() / "root";
    database_->with([](storage::Connection& conn) {
      sqlite3_exec(conn.native_handle(), "DELETE FROM transfers", nullptr, nullptr, nullptr);
    });
    spacing_ = c.spacing;
    const auto large = pattern(21 * kChunk + 77, ++seed);
    const auto small = pattern(70000, ++seed);
    PlanMap plan;
    plan.emplace(file_id(1), planned(1, "large.bin", large.size(), overlap_digest(large)));
    plan.emplace(file_id(2), planned(2, "small.bin", small.size(), overlap_digest(small)));
    store_plan(plan);
    std::vector<Step> steps;
    if (c.sender_window) steps.push_back(KeepWindow{*c.sender_window});
    for (auto& step : whole_file(file_id(1), large)) steps.push_back(std::move(step));
    for (auto& step : whole_file(file_id(2), small)) steps.push_back(std::move(step));
    auto reception = receive(std::move(plan), std::move(steps));
    ASSERT_TRUE(reception.ok()) << reception.code() << " after " << reception.answers.acks.size()
                                << " acknowledgements";
    EXPECT_EQ(b3sum(root_ / "large.bin"), to_hex(overlap_digest(large)));
    EXPECT_EQ(b3sum(root_ / "small.bin"), to_hex(overlap_digest(small)));
    EXPECT_EQ(reception.answers.acks.size(), 23u);
    EXPECT_EQ(reception.answers.results.size(), 2u);
    // Acknowledged in the order the chunks came: checkpoints answer in order.
    std::uint64_t next = 0;
    for (const auto& ack : reception.answers.acks) {
      if (ack.file_id.back() != 1) continue;
      EXPECT_EQ(ack.offset, next);
      next += kChunk;
    }
  }
  spacing_ = CheckpointSpacing{};
}

}  // namespace
}  // namespace tarnuvo::receive::testing
