/*
 * Checks the table of leases that ties string tokens to open files and registered folders. A lease
 * is registered or inserted, may be claimed under an owner's name, and is then released; the claim
 * decides which release calls still work. Tokens carry an id and sometimes a URI after it, so
 * parsing, resolving and claiming are tried on the same few token shapes. The last tests install
 * platform callbacks and follow an open or a release through them. The table is shared by the
 * whole process, so one test's leases would be seen by the next without the fixture's resets.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::files {
namespace {

using namespace std::chrono_literals;
using lease_testing::directory_owner;
using lease_testing::file_owner;

// Resets on both sides of a test. gtest runs TearDown even after a failed ASSERT has ended the
// test body early, so leases left by a broken test do not reach the next one.
class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { lease_testing::reset(); }
  void TearDown() override { lease_testing::reset(); }

  // The content does not matter, only that the descriptor is open and can be duplicated. The path
  // has to exist on the machine that runs the tests.
  static UniqueFd some_file() { return UniqueFd(::open("/etc/hostname", O_RDONLY | O_CLOEXEC)); }
  // Spells the token format out by hand, so a registration that returned another format would fail
  // the comparison in RegisterDirectoryLeases.
  static std::string dir_token(std::string_view id) { return "native-dir:v1:" + std::string(id); }

  // Gives a future that already holds its answer. The promise may die on return because the value
  // was set first; without it, get() would throw broken_promise.
  template <class T>
  static std::future<T> ready(T value) {
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
  }
};

TEST_F(LeaseTest, RegisterDirectoryLeases) {
  // A null error means the id is accepted. The length runs from 1 to 64: 64 times 'b' passes, 65
  // times 'c' and the empty id do not. Letters of both cases, digits and hyphens pass, while an
  // underscore or a dot is refused.
  struct Case {
    std::string id;
    const char* error;
  } cases[] = {
      {"a", nullptr},
      {std::string(64, 'b'), nullptr},
      {"Mixed-09-id", nullptr},
      {std::string(65, 'c'), "selection.invalid_lease"},
      {"", "selection.invalid_lease"},
      {"under_score", "selection.invalid_lease"},
      {"dot.ted", "selection.invalid_lease"},
  };
  for (const auto& c : cases) {
    auto token = register_native_directory_lease(c.id);
    if (c.error) {
      EXPECT_EQ(token.error().code(), c.error) << c.id;
    } else {
      EXPECT_EQ(token.value(), dir_token(c.id));
    }
  }
  // Only the three accepted ids are in the table; the four refused ones took no place.
  EXPECT_EQ(lease_testing::directory_ids().size(), 3u);
  // An id already present is refused with the same code as a full table, although only three of
  // the eight places are taken here.
  EXPECT_EQ(register_native_directory_lease("a").error().code(), "selection.limit");
  EXPECT_EQ(lease_testing::directory_ids().size(), 3u);
  // 3 + 5 = 8 leases fill the table, so the next new id is refused until a release frees a place.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(register_native_directory_lease("n" + std::to_string(i)));
  EXPECT_EQ(register_native_directory_lease("ninth").error().code(), "selection.limit");
  EXPECT_TRUE(release_native_directory_lease(dir_token("a")));
  EXPECT_TRUE(register_native_directory_lease("a"));
}

TEST_F(LeaseTest, ReleaseDirectoryLeases) {
  ASSERT_TRUE(register_native_directory_lease("d1"));
  ASSERT_TRUE(register_native_directory_lease("d2"));
  EXPECT_FALSE(release_native_directory_lease(dir_token("unknown")));
  EXPECT_FALSE(release_native_directory_lease("native-dir:v1:"));
  EXPECT_FALSE(release_native_directory_lease("native-dir-file:v1:d1"));  // no ":" after the id
  EXPECT_TRUE(directory_owner("d1"));
  // A token for a file inside the folder names the folder's lease by its id, so releasing it drops
  // d1 itself.
  EXPECT_TRUE(release_native_directory_lease("native-dir-file:v1:d1:content://x"));
  EXPECT_FALSE(directory_owner("d1"));

  std::vector<std::string> selection{dir_token("d2")};
  // From here the lease belongs to T, and the release by token that worked for d1 answers false.
  ASSERT_TRUE(claim_selection_leases("T", selection));
  EXPECT_FALSE(release_native_directory_lease(dir_token("d2")));  // claimed
  EXPECT_EQ(directory_owner("d2"), std::optional<std::string>("T"));
}

TEST_F(LeaseTest, FileLeaseTokens) {
  // The key is the token up to the end of the id. A token without a URI, or a plain path, is its
  // own key.
  EXPECT_EQ(file_lease_key("native-fd:v1:7:content://media/1"), "native-fd:v1:7");
  EXPECT_EQ(file_lease_key("native-fd:v1:7"), "native-fd:v1:7");
  EXPECT_EQ(file_lease_key("/plain/path"), "/plain/path");
  EXPECT_EQ(resolve_file_lease("native-fd:v1:7:content://x").error().code(), "file.source_permission");

  lease_testing::insert_file_lease("native-fd:v1:7", some_file());
  auto first = resolve_file_lease("native-fd:v1:7:content://x");
  ASSERT_TRUE(first);
  auto second = resolve_file_lease("native-fd:v1:7:content://y");
  ASSERT_TRUE(second);
  // Both handles are still open here, so different numbers prove two descriptors: each resolve
  // duplicates the leased one. The URI part plays no role, as x and y reach the same lease.
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE(file_owner("native-fd:v1:7"));  // the lease keeps its own handle

  std::vector<std::string> selection{"native-fd:v1:7:content://x"};
  ASSERT_TRUE(claim_selection_leases("T", selection));
  release_native_file_lease("native-fd:v1:7:content://x");
  EXPECT_TRUE(file_owner("native-fd:v1:7"));  // claimed leases stay
  // Releasing by owner touches only that owner's leases: "other" changes nothing, T drops the
  // file.
  release_leases_for("other");
  EXPECT_TRUE(file_owner("native-fd:v1:7"));
  release_leases_for("T");
  EXPECT_FALSE(file_owner("native-fd:v1:7"));

  // An unclaimed lease does go by its token, and the text after the id is not looked at.
  lease_testing::insert_file_lease("native-fd:v1:8", some_file());
  release_native_file_lease("native-fd:v1:8:whatever");
  EXPECT_FALSE(file_owner("native-fd:v1:8"));
}

// A handle that cannot be duplicated answers by the system's refusal and
// keeps the failed call for the log line at the edge.
TEST_F(LeaseTest, FailedHandleCopyKeepsItsCause) {
  // An empty handle makes the duplication fail with EBADF, while the lease itself is found.
  // Without the inserted lease the answer would be file.source_permission.
  lease_testing::insert_file_lease("native-fd:v1:9", UniqueFd());
  auto resolved = resolve_file_lease("native-fd:v1:9:content://x");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code(), "selection.io_failed");
  ASSERT_TRUE(resolved.error().cause);
  EXPECT_EQ(resolved.error().cause->operation, "duplicate_lease_handle");
  EXPECT_EQ(resolved.error().cause->os_error, EBADF);

  // The conversion keeps the code and the cause. An error that came from no system call, such as
  // the limit, has no cause to pass on.
  const StageError staged = to_stage_error("source_open", resolved.error());
  EXPECT_EQ(staged.code(), "selection.io_failed");
  EXPECT_EQ(staged.cause(), resolved.error().cause);
  EXPECT_EQ(to_stage_error("source_open", LeaseError::of(LeaseErrorKind::limit)).cause(), std::nullopt);

  struct Case {
    int os_error;
    const char* code;
  } cases[] = {{EACCES, "selection.permission_denied"}, {EPERM, "selection.permission_denied"},
               {EMFILE, "selection.io_failed"}, {EIO, "selection.io_failed"}};
  // Only EACCES and EPERM count as a denied permission; the other two errno values fall under the
  // general I/O code.
  for (const auto& c : cases) EXPECT_EQ(LeaseError::duplicate_failed(c.os_error).code(), c.code) << c.os_error;
}

TEST_F(LeaseTest, TokenUris) {
  struct Case {
    const char* token;
    std::optional<std::string> uri;
  } cases[] = {
      {"native-fd:v1:7:content://media/1", "content://media/1"},
      {"native-dir-file:v1:d:ios-scoped:v1:abc", "ios-scoped:v1:abc"},
      {"native-fd:v1:7:/plain/path", std::nullopt},
      {"native-dir:v1:d", std::nullopt},
      {"native-fd:v1:7", std::nullopt},
      {"/plain", std::nullopt},
  };
  // The URI is the whole rest after the id's colon, so "ios-scoped:v1:abc" keeps its own colons. A
  // rest that is a plain path gives no URI.
  for (const auto& c : cases) EXPECT_EQ(lease_token_uri(c.token), c.uri) << c.token;
}

TEST_F(LeaseTest, CheckSelection) {
  std::vector<std::string> empty;
  EXPECT_TRUE(check_selection_leases(empty));
  std::vector<std::string> plain{"/a", "b"};
  EXPECT_TRUE(check_selection_leases(plain));
  std::vector<std::string> file{"native-fd:v1:1:content://x"};
  EXPECT_FALSE(check_selection_leases(file));
  std::vector<std::string> folder{dir_token("d")};
  EXPECT_FALSE(check_selection_leases(folder));
  ASSERT_TRUE(register_native_directory_lease("d"));
  EXPECT_TRUE(check_selection_leases(folder));
  // Without a colon after the id this form is not looked up as a lease, so it passes although zzz
  // was not registered.
  std::vector<std::string> no_colon{"native-dir-file:v1:zzz"};
  EXPECT_TRUE(check_selection_leases(no_colon));
}

TEST_F(LeaseTest, Claims) {
  ASSERT_TRUE(register_native_directory_lease("d1"));
  ASSERT_TRUE(register_native_directory_lease("d2"));
  std::vector<std::string> plain{"/a"};
  EXPECT_TRUE(claim_selection_leases("T", plain));
  EXPECT_FALSE(has_lease_tokens(plain));

  std::vector<std::string> one{dir_token("d1")};
  ASSERT_TRUE(claim_selection_leases("T", one));
  // Claiming again under the same owner succeeds, so a repeated claim does no harm; another owner
  // is refused and T stays.
  EXPECT_TRUE(claim_selection_leases("T", one));
  EXPECT_EQ(claim_selection_leases("U", one).error().code(), "file.source_permission");
  EXPECT_EQ(directory_owner("d1"), std::optional<std::string>("T"));

  std::vector<std::string> second_missing{dir_token("d2"), dir_token("missing")};
  EXPECT_EQ(claim_selection_leases("U", second_missing).error().code(), "file.source_permission");
  // A claim takes the whole selection or nothing: d2 comes first and exists, yet it stays
  // unclaimed because "missing" fails. The outer optional says the lease exists, the inner one
  // that it has no owner; in_place is needed, since a bare nullopt would make the outer one empty.
  EXPECT_EQ(directory_owner("d2"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));

  std::vector<std::string> uri_token{"native-dir-file:v1:d2:content://x"};
  ASSERT_TRUE(claim_selection_leases("U", uri_token));
  EXPECT_EQ(directory_owner("d2"), std::optional<std::string>("U"));
  std::vector<std::string> without_colon{"native-dir-file:v1:nope"};
  EXPECT_TRUE(claim_selection_leases("U", without_colon));
  // The prefix alone makes it count as a lease token here, though the claim above had no lease to
  // take.
  EXPECT_TRUE(has_lease_tokens(without_colon));
}

TEST_F(LeaseTest, ReleaseSelectionTellsThePlatformInOrder) {
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(register_native_directory_lease(id));
  std::vector<std::string> mine{dir_token("b"), dir_token("a")};
  std::vector<std::string> theirs{dir_token("c")};
  ASSERT_TRUE(claim_selection_leases("T", mine));
  ASSERT_TRUE(claim_selection_leases("U", theirs));

  std::vector<std::string> told;
  NativeSourceCallbacks callbacks;
  callbacks.open_callback = [](std::string) { return ready<std::string>(""); };
  callbacks.release_callback = [&](std::string id) {
    told.push_back(id);
    return ready(true);
  };
  watch_directory_files(std::move(callbacks));
  release_selection_leases("T");
  // The platform hears the ids in sorted order, neither in the order of registration (b, a, c) nor
  // of the selection. U's lease c is not reported and stays.
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lease_testing::directory_ids(), std::vector<std::string>{"c"});
}

TEST_F(LeaseTest, ReleaseOnAThreadOfItsOwn) {
  ASSERT_TRUE(register_native_directory_lease("t"));
  std::vector<std::string> selection{dir_token("t")};
  ASSERT_TRUE(claim_selection_leases("T", selection));
  ThreadGroup threads;
  release_selection_leases_on_thread(threads, "T");
  // The release runs on the group's thread, so the owner may be looked at only after the join.
  EXPECT_TRUE(threads.stop_and_join(5s));
  EXPECT_FALSE(directory_owner("t"));
  // A group that takes no more threads: released at once.
  ASSERT_TRUE(register_native_directory_lease("t"));
  ASSERT_TRUE(claim_selection_leases("T", selection));
  release_selection_leases_on_thread(threads, "T");
  EXPECT_FALSE(directory_owner("t"));
}

TEST_F(LeaseTest, OpeningThroughThePlatform) {
  // Nothing installed: refused without waiting.
  EXPECT_EQ(open_uri_source("content://media/1").error().code(), "file.source_permission");
  // A plain path is refused too, although the file exists: this call opens URIs only.
  EXPECT_EQ(open_uri_source("/etc/hostname").error().code(), "file.source_permission");
  ASSERT_TRUE(register_native_directory_lease("d"));
  EXPECT_EQ(open_directory_lease_source("native-dir-file:v1:d:content://x").error().code(), "file.source_permission");

  std::vector<std::string> asked;
  std::mutex asked_lock;
  std::promise<std::string> never;
  NativeSourceCallbacks callbacks;
  // Plays three platforms: one that stays silent, one that answers with a path instead of a lease
  // token, and one that inserts a lease and then returns its token.
  callbacks.open_callback = [&](std::string locator) {
    std::lock_guard guard(asked_lock);
    asked.push_back(locator);
    if (locator == "content://slow") return never.get_future();
    if (locator == "content://wrong") return ready<std::string>("/etc/hostname");
    lease_testing::insert_file_lease("native-fd:v1:42", some_file());
    return ready<std::string>("native-fd:v1:42:" + locator);
  };
  callbacks.release_callback = [](std::string) { return ready(true); };
  watch_directory_files(std::move(callbacks));

  auto opened = open_uri_source("content://media/1");
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_FALSE(file_owner("native-fd:v1:42"));  // used for one open only
  EXPECT_TRUE(open_directory_lease_source("native-dir-file:v1:d:content://x"));
  EXPECT_EQ(open_directory_lease_source("native-dir-file:v1:other:content://x").error().code(), "file.source_permission");
  EXPECT_EQ(open_uri_source("content://wrong").error().code(), "file.source_permission");

  // A platform that never answers costs one bounded wait.
  lease_testing::set_callback_wait(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(open_uri_source("content://slow").error().code(), "file.source_permission");
  // Far above the 50 ms wait, so a busy machine does not fail the test, but an unbounded wait
  // would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The four are media/1, x, wrong and slow. The open through the folder "other" is not among
  // them: an unregistered folder is refused before the platform is asked.
  EXPECT_EQ(asked.size(), 4u);
}

}  // namespace
}  // namespace tarnuvo::files
