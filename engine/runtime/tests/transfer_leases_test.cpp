/*
 * Checks how a transfer's file lease, folder leases and staged package are let go, both through a
 * direct release and through removal of its history record. The fixture claims leases in
 * registries reached through free functions, then puts a recording callback at the two places a
 * release reports to: the platform's releaser and the staged-package service. Each test stores a
 * retained command, triggers the release and compares the recordings with what is left in the
 * registries. File leases and packages are checked right after the call, folder leases after a
 * wait, because their release arrives on another thread.
 */
#include "tarnuvo/runtime/transfer_leases.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "services_env.hpp"
#include "tarnuvo/async/runtime.hpp"
#include "tarnuvo/runtime/engine_database.hpp"
#include "tarnuvo/runtime/engine_services.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::runtime {
namespace {

using namespace std::chrono_literals;
namespace lease_testing = files::lease_testing;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

constexpr std::string_view kTransfer = "outgoing-7";
constexpr std::string_view kOther = "outgoing-8";
// File leases are looked up by this whole text, folder leases by the bare id: the selection item
// "native-dir:v1:c" stands for folder id "c".
constexpr std::string_view kFileKey = "native-fd:v1:f1";

std::string current_thread_name() {
  // Zero-filled, so a failed lookup gives an empty name. 16 bytes hold the longest Linux thread
  // name, 15 characters and the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the platform's releaser heard, and what the registries held then.
struct PlatformLog {
  struct Call {
    std::string id;
    bool still_registered = false;
    bool file_lease_gone = false;
    std::string thread_name;
    std::thread::id thread;
  };

  void record(std::string id) {
    Call call;
    // The registries are read on the releasing thread while the platform call is running, so the
    // log shows the order of steps and not just the end state.
    call.still_registered = lease_testing::directory_owner(id).has_value();
    call.file_lease_gone = !lease_testing::file_owner(kFileKey).has_value();
    call.thread_name = current_thread_name();
    call.thread = std::this_thread::get_id();
    // Moved last, since the lookup above still needs the id. The mutex is taken after the
    // snapshot, so no registry call runs under it.
    call.id = std::move(id);
    std::lock_guard guard(mutex);
    calls.push_back(std::move(call));
  }

  // The calls once there are `count` of them (at most 10 s).
  std::vector<Call> wait_for(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner scope drops the lock before the sleep; otherwise `record` could hardly get in
        // between two polls.
        std::lock_guard guard(mutex);
        if (calls.size() >= count) return calls;
      }
      std::this_thread::sleep_for(2ms);
    }
    // On a timeout this returns whatever has arrived, possibly fewer than `count`, so callers
    // assert the size before they index.
    std::lock_guard guard(mutex);
    return calls;
  }

  std::mutex mutex;
  std::vector<Call> calls;
};

// What the sending side was asked to release of the staged packages; the
// folders themselves are the sending side's (its tests remove them).
struct StagedRelease {
  std::string transfer;
  std::optional<std::filesystem::path> package;
  bool file_lease_held = false;  // the transfer's file lease not yet released
  // Lets a test compare the whole vector at once, which also checks the number and order of the
  // requests.
  bool operator==(const StagedRelease&) const = default;
};

class TransferLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    state::EngineContextSetup setup;
    setup.support_directory = dir.path();
    setup.env = env;
    context = std::make_shared<state::EngineContext>(std::move(setup));
    env->services->release_staged_package = [this](state::EngineContext& released_in, std::string_view transfer,
                                                      const state::RetainedSendCommand& record) {
      EXPECT_EQ(&released_in, context.get());
      // The lease is looked up during the call, which shows whether the package goes before the
      // file lease. The lookup is for `kTransfer` whichever transfer is being released, so a
      // release of `kOther` records true as long as `kTransfer` holds f1.
      staged.push_back({std::string(transfer), record.staged_package,
                        lease_testing::file_owner(kFileKey) ==
                            std::optional<std::optional<std::string>>(std::string(kTransfer))});
    };
    prepare();
  }
  void TearDown() override { lease_testing::reset(); }

  // Folder leases a and b and the file lease f1 claimed by the transfer,
  // folder lease c claimed by another; the platform's releaser installed.
  void prepare() {
    // Starts from empty registries because `prepare` runs again within a test, once per runtime
    // mode.
    lease_testing::reset();
    staged.clear();
    // A new log per call: a late call from an earlier round goes to the old log, which the earlier
    // callback keeps alive through its shared pointer.
    platform = std::make_shared<PlatformLog>();
    files::watch_directory_files({nullptr, [log = platform](std::string id) {
                                    log->record(std::move(id));
                                    std::promise<bool> answered;
                                    // The answer is set before the future is returned, so a caller
                                    // that waits for it goes on at once.
                                    answered.set_value(true);
                                    return answered.get_future();
                                  }});
    // Registered out of order, so that a release in the order a, b cannot come from the order of
    // registration.
    for (const char* id : {"b", "c", "a"}) ASSERT_TRUE(files::register_native_directory_lease(id));
    lease_testing::insert_file_lease(std::string(kFileKey), UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(files::claim_selection_leases(kTransfer, selection));
    ASSERT_TRUE(files::claim_selection_leases(kOther, std::vector<std::string>{"native-dir:v1:c"}));
  }

  // The folder name is `digit` repeated 32 times. Calling it again with the same arguments is
  // fine: existing directories are kept.
  std::filesystem::path staged_folder(std::string_view parent, char digit) {
    auto folder = dir / std::string(parent) / std::string(32, digit);
    std::filesystem::create_directories(folder);
    write_file(folder / "Photos.pkg.tar.gz", "archive");
    return folder;
  }

  // Puts the command straight into the context's map, replacing an earlier one for the same
  // transfer. No lease is claimed here; that is done in `prepare`.
  void retain(std::string_view transfer, const std::vector<std::string>& paths,
              std::optional<std::filesystem::path> staged) {
    auto command = std::make_shared<state::RetainedSendCommand>();
    for (const auto& path : paths) command->selection.push_back({path, "item", 1, false, false, false});
    command->staged_package = std::move(staged);
    context->retained_sources.with([&](auto& map) { map[std::string(transfer)] = command; });
  }

  bool retained(std::string_view transfer) {
    return context->retained_sources.with([&](auto& map) { return map.contains(std::string(transfer)); });
  }

  // Names folder b, a file inside folder a, the file lease f1 and a path without a lease. b stands
  // before a, so selection order differs from the id order the tests expect.
  const std::vector<std::string> selection = {"native-dir:v1:b", "native-dir-file:v1:a:content://media/1",
                                              std::string(kFileKey) + ":content://media/2", "/home/user/plain.txt"};
  // Declared before `context` and so destroyed after it: the fixture drops its context before the
  // support directory goes.
  TempDir dir;
  std::shared_ptr<state::EngineEnv> env = testing::services_env();
  std::shared_ptr<state::EngineContext> context;
  std::shared_ptr<PlatformLog> platform;
  std::vector<StagedRelease> staged;
};

TEST_F(TransferLeases, FileLeasesGoFirstThenFolderLeasesInIdOrderOnTheRuntimeOrAThreadOfTheirOwn) {
  enum class Runtime { running, absent, stopped };
  for (Runtime mode : {Runtime::running, Runtime::absent, Runtime::stopped}) {
    SCOPED_TRACE(static_cast<int>(mode));
    prepare();
    const auto package = staged_folder("outgoing-packages", 'a');
    retain(kTransfer, selection, package);
    retain(kOther, {"native-dir:v1:c"}, std::nullopt);

    std::unique_ptr<async::Runtime> runtime;
    // The context outlives the rounds, so the handle of the previous round must be cleared for the
    // absent mode to have none.
    context->runtime_handle.set(nullptr);
    if (mode != Runtime::absent) {
      auto started = async::Runtime::start({.worker_threads = 1, .max_blocking_threads = 1, .thread_name = "leases"});
      ASSERT_TRUE(started.has_value());
      runtime = std::move(*started);
      context->runtime_handle.set(std::make_shared<const async::RuntimeHandle>(runtime->handle()));
      // The handle stays set in the context, so the release meets a runtime that is there but no
      // longer running.
      if (mode == Runtime::stopped) runtime->shutdown();
    }

    release_transfer_leases(*context, kTransfer);
    // At once: the retained command, the staged package (before the file
    // lease) and the file lease.
    EXPECT_FALSE(retained(kTransfer));
    // Read without waiting, so the package request must have been made within the call itself. The
    // final true says f1 was still held then.
    EXPECT_EQ(staged, (std::vector<StagedRelease>{{std::string(kTransfer), package, true}}));
    EXPECT_FALSE(lease_testing::file_owner(kFileKey).has_value());

    const auto calls = platform->wait_for(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, "a");
    EXPECT_EQ(calls[1].id, "b");
    for (const auto& call : calls) {
      // A folder lease must have left the registry before the platform hears of it, and the file
      // lease before either folder.
      EXPECT_FALSE(call.still_registered) << call.id;
      EXPECT_TRUE(call.file_lease_gone) << call.id;
      EXPECT_NE(call.thread, std::this_thread::get_id());
      if (mode == Runtime::running) {
        EXPECT_TRUE(call.thread_name.starts_with("leases-b")) << call.thread_name;
      } else {
        EXPECT_FALSE(call.thread_name.starts_with("leases-")) << call.thread_name;
      }
    }
    EXPECT_EQ(lease_testing::directory_ids(), std::vector<std::string>{"c"});
    EXPECT_EQ(lease_testing::directory_owner("c"), std::optional<std::optional<std::string>>(std::string(kOther)));
    EXPECT_TRUE(retained(kOther));
    if (runtime) runtime->shutdown();
  }
}

// Owning leases is not enough: the retained command decides what is released, so the claims of
// `kTransfer` stay untouched without one.
TEST_F(TransferLeases, WithoutARetainedCommandNothingIsReleased) {
  retain(kOther, {"native-dir:v1:c"}, std::nullopt);
  release_transfer_leases(*context, kTransfer);
  EXPECT_EQ(lease_testing::file_owner(kFileKey), std::optional<std::optional<std::string>>(std::string(kTransfer)));
  EXPECT_EQ(lease_testing::directory_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lease_testing::directory_owner("a"), std::optional<std::optional<std::string>>(std::string(kTransfer)));
  EXPECT_TRUE(retained(kOther));
}

TEST_F(TransferLeases, PlainSelectionReleasesOnlyItsStagedPackage) {
  // The transfer owns leases, but its retained items are plain paths.
  const auto package = staged_folder("outgoing-packages", 'b');
  // The second path contains "native-dir:v1:a" but does not start with it, so it counts as a plain
  // path and folder a stays registered.
  retain(kTransfer, {"/home/user/plain.txt", "/home/user/native-dir:v1:a"}, package);
  // Which staged folders may go is the sending side's check; each record is
  // handed to it as kept.
  const auto stray = staged_folder("elsewhere", 'c');
  retain(kOther, {"/home/user/other.txt"}, stray);

  release_transfer_leases(*context, kTransfer);
  release_transfer_leases(*context, kOther);
  EXPECT_FALSE(retained(kTransfer));
  EXPECT_FALSE(retained(kOther));
  EXPECT_EQ(staged, (std::vector<StagedRelease>{{std::string(kTransfer), package, true},
                                                {std::string(kOther), stray, true}}));
  EXPECT_EQ(lease_testing::file_owner(kFileKey), std::optional<std::optional<std::string>>(std::string(kTransfer)));
  EXPECT_EQ(lease_testing::directory_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// Assigning new services in place drops the fixture's recording callback while the context keeps
// its environment. The command has no staged package, so just the leases are checked.
TEST_F(TransferLeases, HistoryRemovalReleasesThroughTheDefaultService) {
  *env->services = EngineServices();
  retain(kTransfer, selection, std::nullopt);
  EXPECT_TRUE(delete_transfer_record_and_files(*context, kTransfer));
  EXPECT_FALSE(retained(kTransfer));
  EXPECT_FALSE(lease_testing::file_owner(kFileKey).has_value());
  const auto calls = platform->wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[1].id, "b");
  EXPECT_EQ(lease_testing::directory_ids(), std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace tarnuvo::runtime
