// Destination folders, conflicts, unique names and the plan jobs.
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "receive_fixture.hpp"
#include "tarnuvo/async/async.hpp"
#include "tarnuvo/files/manifest.hpp"
#include "tarnuvo/files/paths.hpp"
#include "tarnuvo/receive/destinations.hpp"
#include "tarnuvo/receive/manifest.hpp"
#include "tarnuvo/receive/plan.hpp"
#include "tarnuvo/state/engine_context.hpp"

namespace tarnuvo::receive::testing {
namespace {

using storage::TransferFileState;
using storage::TransferState;

// Adds nothing to the fixture: these tests call the destination functions straight on the test
// thread, while PlanJobTest further down starts a runtime to run the same work as jobs.
class DestinationTest : public ReceiveFixture {};

// One wanted path, what stands in its way, and the name that must come out. The claims are written
// as a manifest would spell them; the test lower-cases them before the call.
struct UniqueCase {
  const char* relative;
  std::vector<const char*> existing;  // files present below the root
  std::vector<const char*> claims;    // other entries of the manifest
  const char* expected;
};

// The wanted name itself is not tried: with an empty folder and no claims "photo.jpg" still
// becomes "photo (1).jpg". The number goes before the last dot, so "archive.tar.gz" gives
// "archive.tar (1).gz", but a dot that starts the name does not begin an extension, so ".profile"
// gets its number at the end. A candidate is passed over when its file exists, when a part file
// for it exists in the hidden or the plain form, or when it is claimed.
TEST_F(DestinationTest, UniqueNamesFollowTheKeepBothRule) {
  const std::vector<UniqueCase> cases = {
      {"photo.jpg", {}, {}, "photo (1).jpg"},
      {"photo.jpg", {"photo (1).jpg"}, {}, "photo (2).jpg"},
      {"notes", {}, {}, "notes (1)"},
      {"archive.tar.gz", {}, {}, "archive.tar (1).gz"},
      {".profile", {}, {}, ".profile (1)"},
      {"name.", {}, {}, "name (1)."},
      {"docs/a.txt", {}, {}, "docs/a (1).txt"},
      {"a.txt", {".a (1).txt.part"}, {}, "a (2).txt"},
      {"a.txt", {"a (1).txt.part"}, {}, "a (2).txt"},
      {"a.txt", {}, {"A (1).TXT"}, "a (2).txt"},
      {"b.txt", {}, {"b (1).txt", "b (2).txt"}, "b (3).txt"},
  };
  for (const auto& c : cases) {
    TempDir scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root);
    for (const char* e : c.existing) write_file(root / e, "x");
    // Claims are kept in lower case, so names that differ only in case collide: "A (1).TXT" is
    // stored as "a (1).txt" and pushes "a.txt" on to "a (2).txt".
    ClaimedNames claimed;
    for (const char* n : c.claims) claimed.insert(files::lowercase_utf8(n));
    auto name = unique_destination_name(root, c.relative, claimed);
    ASSERT_TRUE(name.has_value()) << c.relative;
    EXPECT_EQ(*name, c.expected) << c.relative;
    // The call itself adds the chosen name to the claims. Without that, two entries planned one
    // after the other could get the same name, as nothing is on the disk yet.
    EXPECT_TRUE(claimed.contains(files::lowercase_utf8(c.expected))) << c.relative;
  }
}

TEST_F(DestinationTest, UniqueNameRefusesLinksAndGivesUp) {
  fs::create_directories(root_);
  // A dangling link holds its name: the file must not be created through it.
  fs::create_symlink(dir_ / "nowhere", root_ / "a (1).txt");
  ClaimedNames claimed;
  // A check that follows links would report "a (1).txt" as absent, because its target does not
  // exist; the answer (2) shows that the link itself counts as holding the name.
  EXPECT_EQ(unique_destination_name(root_, "a.txt", claimed).value(), "a (2).txt");

  ClaimedNames full;
  // Claims each candidate from 1 up to and including the limit, so that the search has nowhere
  // left to go. One number fewer here and the last candidate would still be free.
  for (int n = 1; n <= kMaxUniqueNameCandidates; ++n) full.insert("z (" + std::to_string(n) + ").bin");
  auto exhausted = unique_destination_name(root_, "z.bin", full);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().code(), "file.rename_exhausted");
  // A failed search leaves the claims as they were: the size is still the number of names put in
  // above.
  EXPECT_EQ(full.size(), static_cast<std::size_t>(kMaxUniqueNameCandidates));
}

// The answer has two layers: an error if the check failed, else a flag that is true when an
// unfinished receive still uses the path. False means the path is free to use, whether or not a
// part file was removed, which is why the foreign files below also give false.
TEST_F(DestinationTest, StalePartFilesGoOnlyWhenThisEngineWroteThem) {
  fs::create_directories(root_);
  // Our own leftover: a failed receive's row names it as its part file.
  auto own = row(1, "own.bin", 10, TransferFileState::failed);
  // This path is what ties the file on the disk to the row. The foreign files below have names of
  // the same shape but no row, and stay.
  own.temp_path = (root_ / ".own.bin.part").string();
  insert_receive(1, TransferState::failed, {own});
  write_file(root_ / ".own.bin.part", "half");
  // Someone else's "name.part" that no row names.
  write_file(root_ / "foreign.bin.part", "another program writes this");
  // Has the very form of this engine's hidden part files, so the name alone cannot be what decides
  // the removal.
  write_file(root_ / ".foreign.bin.part", "and this");

  auto released = release_stale_part_files(root_, destination_root_text(root_), "own.bin", *database_);
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(*released);
  EXPECT_FALSE(fs::exists(root_ / ".own.bin.part"));

  released = release_stale_part_files(root_, destination_root_text(root_), "foreign.bin", *database_);
  ASSERT_TRUE(released.has_value());
  EXPECT_FALSE(*released);
  EXPECT_EQ(read_file(root_ / "foreign.bin.part"), "another program writes this");
  EXPECT_TRUE(fs::exists(root_ / ".foreign.bin.part"));

  // An unfinished receive still uses the path: in use, nothing removed.
  insert_receive(2, TransferState::transferring, {row(2, "busy.bin", 10)});
  write_file(root_ / ".busy.bin.part", "resumable");
  released = release_stale_part_files(root_, destination_root_text(root_), "busy.bin", *database_);
  ASSERT_TRUE(released.has_value());
  // True tells the caller to pick another name; planning does so in
  // AlbumMediaAndBusyPathsGetFreeNames, where "busy.txt" becomes "busy (1).txt".
  EXPECT_TRUE(*released);
  EXPECT_TRUE(fs::exists(root_ / ".busy.bin.part"));
}

TEST_F(DestinationTest, ConflictPoliciesAndIdenticalFiles) {
  fs::create_directories(root_);
  write_file(root_ / "a.txt", "existing content");
  const Digest32 same = digest_of("existing content");
  const Digest32 other = digest_of("new content");
  const LookupContext lookup{database_.get(), destination_root_text(root_)};

  // The flags of the expected outcome go by position: the first is set when the existing file is
  // to be replaced, the second when the entry is skipped, the third when the user must decide. The
  // last stays false in all these cases.
  struct Case {
    ConflictPolicy policy;
    std::optional<Digest32> hash;
    bool with_lookup;
    DestinationOutcome expected;
  };
  const std::vector<Case> cases = {
      {ConflictPolicy::ask, other, true, {"a.txt", false, false, true, false}},
      {ConflictPolicy::rename, other, true, {"a (1).txt", false, false, false, false}},
      {ConflictPolicy::overwrite, other, true, {"a.txt", true, false, false, false}},
      {ConflictPolicy::skip, other, true, {"a.txt", false, true, false, false}},
      // The same bytes are skipped whatever the policy.
      {ConflictPolicy::ask, same, true, {"a.txt", false, true, false, false}},
      {ConflictPolicy::overwrite, same, true, {"a.txt", false, true, false, false}},
      // Without a hash or a lookup context nothing is compared.
      {ConflictPolicy::overwrite, std::nullopt, true, {"a.txt", true, false, false, false}},
      {ConflictPolicy::overwrite, same, false, {"a.txt", true, false, false, false}},
  };
  for (const auto& c : cases) {
    ClaimedNames claimed{"a.txt"};
    std::optional<LookupContext> context;
    if (c.with_lookup) context = lookup;
    // The size given, 16, is the length of "existing content", so the size cannot tell the
    // incoming file from the one on the disk and the hash has to.
    auto outcome = plan_destination_conflict(root_, "a.txt", 16, c.hash, c.policy, context, claimed);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.expected) << static_cast<int>(c.policy);
  }
  // No entry there at all: no conflict.
  ClaimedNames claimed;
  // Asking is the policy here, yet no decision is wanted: the policy matters once something stands
  // at the path. The other fields of the expected outcome keep their defaults.
  EXPECT_EQ(plan_destination_conflict(root_, "new.txt", 3, same, ConflictPolicy::ask, lookup, claimed).value(),
            (DestinationOutcome{"new.txt"}));
}

// Works in two halves on one unchanged file. First the file must be recognised as identical by its
// content; then a database record with a false hash is planted, and the answer must flip, which
// can happen only if the record was used in place of the bytes.
TEST_F(DestinationTest, IdenticalFileMatchesB3sumAndARecordedFingerprintSparesTheRead) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  fs::create_directories(root_);
  const auto bytes = pattern(300000);
  const std::string content(bytes.begin(), bytes.end());
  write_file(root_ / "same.bin", content);
  const std::string printed = b3sum(root_ / "same.bin");
  // Ties the digest used by the tests to an independent program, so that a fault shared by the
  // engine and its tests would show here.
  ASSERT_EQ(printed, to_hex(digest_of(content)));

  const LookupContext lookup{database_.get(), destination_root_text(root_)};
  ClaimedNames claimed;
  auto outcome = plan_destination_conflict(root_, "same.bin", content.size(), digest_of(content),
                                           ConflictPolicy::ask, lookup, claimed);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->skip);

  // A completed receive recorded this very file (its fingerprint) with
  // another hash: the recorded hash decides and the file is not read again.
  auto print = files::file_fingerprint(root_ / "same.bin");
  // The fingerprint needs a creation time. Where the file system has none, the second half cannot
  // run, but the first has already been checked by now.
  if (!print) GTEST_SKIP() << "this file system keeps no creation times";
  auto done = row(3, "same.bin", content.size(), TransferFileState::completed);
  insert_receive(3, TransferState::completed, {done});
  storage::FinalFileFingerprint stored{print->size, static_cast<std::int64_t>(print->final_mtime_ns),
                                       storage::Bytes(print->final_file_key.begin(), print->final_file_key.end())};
  // The row inserted above gets the planted hash and then the fingerprint of the real file. Both
  // are needed: the fingerprint lets the row be matched to the file on the disk, and the hash is
  // what the comparison then uses.
  database_->with([&](storage::Connection& c) {
    storage::TransferId t;
    t.fill(3);
    ASSERT_TRUE(storage::update_transfer_file_state(c, t, file_id(3), TransferFileState::completed,
                                                    digest_of("recorded elsewhere")));
    ASSERT_TRUE(storage::record_final_file_fingerprint(c, t, file_id(3), stored));
  });
  outcome = plan_destination_conflict(root_, "same.bin", content.size(), digest_of(content),
                                      ConflictPolicy::ask, lookup, claimed);
  ASSERT_TRUE(outcome.has_value());
  // The bytes still equal the incoming ones, so reading the file would have given a skip as
  // before. With the recorded hash they count as different, and the asking policy leaves the
  // choice to the user.
  EXPECT_FALSE(outcome->skip);
  EXPECT_TRUE(outcome->needs_decision);
}

TEST_F(DestinationTest, FoldersAreCreatedShallowestFirstAndStayInsideTheRoot) {
  // It answers the folders it made one in, each once, for the caller to flush.
  auto made = create_destination_directories(root_, {"a/b/c", "a", "a/b", "x", "a/d"});
  ASSERT_TRUE(made.has_value());
  // The empty string stands for the root, which received "a" and "x". "a" received "a/b" and
  // "a/d", and "a/b" received "a/b/c". The folders "x", "a/d" and "a/b/c" are new but got nothing
  // new inside, so they are not listed. The order of the request does not matter: "a/b/c" came
  // before its parents.
  EXPECT_EQ(*made, (std::vector<std::string>{"", "a", "a/b"}));
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ / "x"));
  auto again = create_destination_directories(root_, {"a", "a/b/c", "a/b/e"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (std::vector<std::string>{"a/b"})) << "folders that stand already are not named";
  for (const auto& folder : *made) EXPECT_TRUE(flush_destination_folder(root_, folder).has_value()) << folder;
  // An empty list still makes the root itself, so a transfer without folders has a place to write
  // to.
  EXPECT_TRUE(create_destination_directories(root_ / "empty-list", {}).has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "empty-list"));

  write_file(root_ / "file", "a file where a folder is needed");
  EXPECT_EQ(create_destination_directories(root_, {"file/sub"}).error().code(), "file.destination_conflict");
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root_ / "link");
  // The link leads to a real folder, so following it would succeed and create "sub" outside the
  // root. It is refused with the same code as a plain file in the way, and the next check confirms
  // that nothing was made through it.
  EXPECT_EQ(create_destination_directories(root_, {"link/sub"}).error().code(), "file.destination_conflict");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "sub"));
}

// Gives each test its own runtime for the coroutine jobs. A test hands a job to run() and gets its
// result back on the test thread, so the checks themselves need no coroutine.
class PlanJobTest : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    auto started = async::Runtime::start({});
    ASSERT_TRUE(started.has_value());
    runtime_ = std::move(*started);
  }
  void TearDown() override { runtime_->shutdown(); }

  // Blocks the test thread until the job ends or 30 seconds pass. The check here covers the
  // waiting; a job that ends with an error of its own still returns normally, with that error
  // inside T for the caller to look at.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto r = runtime_->handle().block_on(std::move(work), std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // The id is derived from n, so entries of one batch need different numbers. As n is one byte,
  // there are at most 256 of them; ManifestPlanTest has numbered() for longer manifests.
  static protocol::FileEntry entry(std::uint8_t n, std::string path, std::uint64_t size,
                                   protocol::FileEntryType type = protocol::FileEntryType::file) {
    protocol::FileEntry e;
    auto id = file_id(n);
    e.file_id.assign(id.begin(), id.end());
    e.relative_path = std::move(path);
    e.size = size;
    e.modified_time_ms = 1700000000000;
    e.type = type;
    return e;
  }

  std::unique_ptr<async::Runtime> runtime_;
};

// A disk that records which folders are flushed, and fails them when asked.
class FlushRecordingDisk final : public tarnuvo::FileSystem {
 public:
  // A flush comes with a descriptor and no path, so the folder is identified by its inode, which
  // inode_of() looks up for the comparison. It is noted before the failure is simulated, so a
  // refused flush is recorded as well. The lock allows flushes from several threads at once.
  int fsync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard lock(mutex);
      flushed.insert(st.st_ino);
    }
    if (fail) {
      errno = EIO;
      return -1;
    }
    return tarnuvo::FileSystem::fsync(fd);
  }
  std::mutex mutex;
  std::set<ino_t> flushed;
  // Not covered by the mutex: change it only while no job is running, as the test does between two
  // calls of run().
  bool fail = false;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If stat fails, the
// zeroed struct yields 0 and the test goes on to report the mismatch.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The job answers once every new folder is durable: each folder a new one
// was made in is flushed (and no other); a failed flush fails the plan.
TEST_F(PlanJobTest, FoldersItMakesAreDurableWhenItAnswers) {
  fs::create_directories(root_ / "old" / "kept");
  FlushRecordingDisk disk;
  auto made = run(create_directories_job(runtime_->handle(), root_, {"old", "old/kept", "old/new", "n", "n/a", "n/a/b"},
                                         &disk));
  ASSERT_TRUE(made.has_value()) << made.error().code();
  EXPECT_TRUE(fs::is_directory(root_ / "n" / "a" / "b"));
  // Four folders are new: "old/new", "n", "n/a" and "n/a/b". Their parents are "old", the root,
  // "n" and "n/a", hence four inodes. "old/kept" was there before and the two innermost new
  // folders hold nothing, so a flush of any of these would make the sets differ.
  EXPECT_EQ(disk.flushed, (std::set<ino_t>{inode_of(root_), inode_of(root_ / "old"), inode_of(root_ / "n"),
                                           inode_of(root_ / "n" / "a")}));

  disk.flushed.clear();
  auto nothing_new = run(create_directories_job(runtime_->handle(), root_, {"old", "n/a"}, &disk));
  ASSERT_TRUE(nothing_new.has_value());
  EXPECT_TRUE(disk.flushed.empty());

  // The folder can be created but its parent cannot be flushed. The job must not answer as if "m"
  // were durable, and reports the code for a folder that could not be made.
  disk.fail = true;
  auto failed = run(create_directories_job(runtime_->handle(), root_, {"m"}, &disk));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "file.create_directory");
}

// One folder and the files f1 to f64 make 65 entries, so f64 is the last one, at index 64. It
// needs a new name, and the right one can be found only if the claims travel from batch to batch.
TEST_F(PlanJobTest, SixtyFiveEntriesPlanInTwoBatchesWithOneSetOfClaims) {
  std::vector<protocol::FileEntry> manifest;
  manifest.push_back(entry(0, "docs", 0, protocol::FileEntryType::directory));
  for (std::uint8_t n = 1; n < 65; ++n) manifest.push_back(entry(n, "docs/f" + std::to_string(n) + ".txt", n));
  fs::create_directories(root_ / "docs");
  write_file(root_ / "docs" / "f64.txt", "taken");  // in the second batch
  ClaimedNames claimed;
  // Each entry's own name is claimed beforehand, and f1.txt still plans under it below: a claim
  // bars a name to renamed files, not to the entry it belongs to.
  for (const auto& e : manifest) claimed.insert(files::lowercase_utf8(e.relative_path));
  claimed.insert("docs/f64 (1).txt");  // another entry's name

  PlanSwitches switches{false, false, ConflictPolicy::rename};
  std::vector<PlannedFile> planned;
  std::vector<std::string> folders;
  for (std::size_t start = 0; start < manifest.size(); start += kPlanBatchSize) {
    std::vector<protocol::FileEntry> batch(
        manifest.begin() + static_cast<std::ptrdiff_t>(start),
        manifest.begin() + static_cast<std::ptrdiff_t>(std::min(manifest.size(), start + kPlanBatchSize)));
    auto r = run(plan_receive_entries_job(runtime_->handle(), root_, std::move(batch), database_,
                                          std::move(claimed), switches));
    ASSERT_TRUE(r.has_value()) << r.error().code();
    for (auto& f : r->files) planned.push_back(std::move(f));
    for (auto& d : r->directories) folders.push_back(std::move(d));
    // The job takes the claims by move and hands them back with its own additions. Without this
    // line the next batch would start from a moved-from set and could give out names already
    // taken, so the batches have to run one after another.
    claimed = std::move(r->claimed);
  }
  ASSERT_EQ(planned.size(), 64u);
  EXPECT_EQ(folders, std::vector<std::string>{"docs"});
  EXPECT_EQ(planned.front().relative_path, "docs/f1.txt");
  EXPECT_EQ(planned.front().file_name, "f1.txt");
  // "docs/f64.txt" is on the disk and "docs/f64 (1).txt" is claimed, which leaves (2).
  EXPECT_EQ(planned.back().relative_path, "docs/f64 (2).txt");
  EXPECT_TRUE(claimed.contains("docs/f64 (2).txt"));

  // A second free name for the same path differs from the first.
  auto first = run(unique_name_job(runtime_->handle(), root_, "docs/f64.txt", std::move(claimed)));
  ASSERT_TRUE(first.has_value());
  // Nothing was written to the disk in between, so the claims returned by the first call are all
  // that keeps the two names apart. The plan had already claimed (2), so these calls get (3) and
  // (4).
  auto second = run(unique_name_job(runtime_->handle(), root_, "docs/f64.txt", std::move(first->claimed)));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->name.value(), "docs/f64 (3).txt");
  EXPECT_EQ(second->name.value(), "docs/f64 (4).txt");
}

TEST_F(PlanJobTest, BadEntriesFailTheWholeBatch) {
  auto short_id = entry(1, "a.txt", 1);
  short_id.file_id.resize(15);
  auto sized_folder = entry(2, "dir", 1, protocol::FileEntryType::directory);
  auto hashed_folder = entry(3, "dir", 0, protocol::FileEntryType::directory);
  // A digest of the proper length, so the refusal comes from a folder having a hash at all and not
  // from a malformed one.
  hashed_folder.content_hash = protocol::Bytes(32, 1);
  auto no_type = entry(4, "a.txt", 1, protocol::FileEntryType::unspecified);
  auto short_hash = entry(5, "a.txt", 1);
  short_hash.content_hash = protocol::Bytes(31, 1);
  // "txt.exe" shown as "exe.txt" by a right-to-left override.
  auto spoofed = entry(6, "invoice\xE2\x80\xAEtxt.exe", 1);
  auto traversal = entry(7, "../outside.txt", 1);
  const std::vector<std::pair<protocol::FileEntry, std::string>> cases = {
      {short_id, "manifest.invalid_file_id"},     {sized_folder, "manifest.invalid_directory"},
      {hashed_folder, "manifest.invalid_directory"}, {no_type, "manifest.invalid_entry_type"},
      {short_hash, "protocol.invalid_digest"},    {spoofed, "file.unsafe_path"},
      {traversal, "file.unsafe_path"},
  };
  for (const auto& [bad, code] : cases) {
    // The faulty entry follows a good one, so an error as the result shows that the whole batch is
    // given up and no partial plan is returned.
    std::vector<protocol::FileEntry> batch{entry(9, "fine.txt", 1), bad};
    auto r = plan_receive_entries(root_, batch, *database_, {}, {});
    ASSERT_FALSE(r.has_value()) << code;
    EXPECT_EQ(r.error().code(), code);
  }
  // An empty batch is valid and gives back the claims it was passed, so a caller can hand them on
  // without a special case.
  auto empty = plan_receive_entries(root_, {}, *database_, ClaimedNames{"kept"}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->files.empty());
  EXPECT_EQ(empty->claimed, ClaimedNames{"kept"});
}

// A folder that is missing holds nothing, so its files plan as new without a
// look each; one that exists, also through a link or only once an earlier
// plan made it, still has each file looked up.
TEST_F(PlanJobTest, FilesInMissingFoldersAreNewAndOthersAreStillLookedUp) {
  fs::create_directories(root_ / "here");
  write_file(root_ / "here" / "a.txt", "old");
  fs::create_directories(dir_ / "elsewhere");
  write_file(dir_ / "elsewhere" / "a.txt", "old");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "linked");
  // The link exists but its target does not, so nothing can be found below it and the file plans
  // as new.
  fs::create_directory_symlink(dir_ / "nowhere", root_ / "dangling");
  // Planning reports no conflict for a file below this one. The clash surfaces when folders are
  // made: create_destination_directories refuses such a path with file.destination_conflict.
  write_file(root_ / "plain", "a file where a folder would be");
  struct Case {
    std::string relative;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"new/a.txt", false},         {"new/deeper/a.txt", false}, {"here/a.txt", true},
      {"here/b.txt", false},        {"linked/a.txt", true},      {"dangling/a.txt", false},
      {"plain/a.txt", false},       {"a.txt", false},
  };
  std::vector<protocol::FileEntry> batch;
  for (std::size_t i = 0; i < cases.size(); ++i)
    batch.push_back(entry(static_cast<std::uint8_t>(i + 1), cases[i].relative, 3));
  // Default switches leave a conflict to the user, so needs_decision shows for each entry whether
  // a file was found at its path. The entries have the size of the "old" files but no hash, so
  // they cannot be skipped as identical.
  auto r = plan_receive_entries(root_, batch, *database_, {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().code();
  ASSERT_EQ(r->files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r->files[i].relative_path, cases[i].relative);
    EXPECT_EQ(r->files[i].needs_decision, cases[i].conflict) << cases[i].relative;
  }

  // Made after the first plan: the next plan looks again.
  fs::create_directories(root_ / "new");
  write_file(root_ / "new" / "a.txt", "arrived meanwhile");
  // The renaming policy makes the find visible in the path itself. Had the earlier answer that
  // "new" is missing been kept, the entry would plan as "new/a.txt".
  auto again = plan_receive_entries(root_, {entry(1, "new/a.txt", 3)}, *database_, {},
                                    {false, false, ConflictPolicy::rename});
  ASSERT_TRUE(again.has_value()) << again.error().code();
  EXPECT_EQ(again->files[0].relative_path, "new/a (1).txt");
}

// A manifest of several slices, prepared side by side: every entry gets the
// plan it would get in manifest order, and what planning does on the disk
// (a stale part file of this engine removed) happens in that order too; a
// refused entry fails the plan after the entries before it were planned and
// before any after it.
class ManifestPlanTest : public PlanJobTest {
 protected:
  static protocol::FileEntry numbered(std::uint32_t n, std::string path, std::uint64_t size,
                                      protocol::FileEntryType type = protocol::FileEntryType::file) {
    protocol::FileEntry e;
    e.file_id.assign(16, 0x3C);
    // Writes n into the last four bytes, highest byte first: 258 gives 0, 0, 1, 2. The ids
    // therefore stay distinct beyond the 256 that entry() can make.
    for (int b = 0; b < 4; ++b) e.file_id[12 + b] = static_cast<std::uint8_t>(n >> (8 * (3 - b)));
    e.relative_path = std::move(path);
    e.size = size;
    e.modified_time_ms = 1700000000000;
    e.type = type;
    return e;
  }
  // Copies exactly 16 bytes, so the entry's id must be at least that long; numbered() sees to it.
  static FileId id_of(const protocol::FileEntry& e) {
    FileId id{};
    std::copy_n(e.file_id.begin(), 16, id.begin());
    return id;
  }
  // Runs the whole preparation as a transfer would, with its own engine context on the test's
  // database and root. The renaming policy settles each conflict by a free name, so no entry
  // should come back waiting for a decision.
  Result<PlanMap, ReceiveError> plan(std::vector<protocol::FileEntry> entries) {
    state::EngineContextSetup setup;
    setup.support_directory = dir_ / "support";
    setup.receive_directory = root_;
    setup.database = database_;
    auto context = std::make_shared<state::EngineContext>(std::move(setup));
    DestinationRequest request{context, runtime_->handle(), std::move(entries), root_,
                               state::DashboardConflictPolicy::rename, false, "transfer-1"};
    return run(prepare_destinations(std::move(request)));
  }
  // A part file of a failed receive of this engine, which planning removes.
  void stale_part(std::uint8_t transfer, const std::string& relative) {
    const fs::path destination = root_ / relative;
    const fs::path part = *files::hidden_part_path(destination);
    auto own = row(transfer, relative, 10, TransferFileState::failed);
    // Must equal the path written below, for planning removes a part file only when a row names
    // it.
    own.temp_path = part.string();
    insert_receive(transfer, TransferState::failed, {own});
    fs::create_directories(destination.parent_path());
    write_file(part, "half");
  }
};

TEST_F(ManifestPlanTest, SlicesPreparedSideBySidePlanAsTheManifestOrderWould) {
  // Two full slices and a third, shorter one, so that both slice borders and a last slice that is
  // not full are covered.
  const std::size_t count = 2 * kPrepareSliceSize + 3 * kPlanBatchSize;
  fs::create_directories(root_ / "dir");
  write_file(root_ / "dir" / "a.txt", "someone's a");
  write_file(root_ / "dir" / "b.txt", "someone's b");
  write_file(root_ / "dir" / "same.txt", "the same bytes");
  fs::create_directory_symlink(dir_ / "nowhere", root_ / "dir" / "dangling.txt");
  stale_part(1, "dir/stale.txt");
  insert_receive(2, TransferState::paused, {row(2, "dir/busy.txt", 3)});
  write_file(*files::hidden_part_path(root_ / "dir" / "busy.txt"), "resumable");

  struct Special {
    std::size_t at;
    std::string path;
    std::string planned;  // its relative path in the plan
    bool skip = false;
  };
  // "dir/b.txt" exists and "dir/b (1).txt" belongs to an entry of the second slice, so the first
  // slice must choose (2). That works only if the names of the whole manifest are claimed before
  // any slice is planned. "dir/busy.txt" moves aside for a paused receive, while "dir/stale.txt"
  // keeps its name once the leftover is gone.
  const std::vector<Special> specials = {
      {5, "dir/a.txt", "dir/a (1).txt"},
      // At the end of a batch, and a name taken by a later slice's entry.
      {kPlanBatchSize - 1, "dir/b.txt", "dir/b (2).txt"},
      {kPrepareSliceSize + 7, "dir/b (1).txt", "dir/b (1).txt"},
      // At the first entry of the second slice.
      {kPrepareSliceSize, "dir/stale.txt", "dir/stale.txt"},
      {kPrepareSliceSize - 1, "dir/busy.txt", "dir/busy (1).txt"},
      {2 * kPrepareSliceSize + 1, "dir/same.txt", "dir/same.txt", true},
      {2 * kPrepareSliceSize + 2, "dir/dangling.txt", "dir/dangling.txt"},
      {3, "dir/fresh.txt", "dir/fresh.txt"},
  };
  std::vector<protocol::FileEntry> manifest;
  std::map<std::size_t, const Special*> at;
  for (const auto& special : specials) at[special.at] = &special;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    if (const auto found = at.find(i); found != at.end()) {
      // 14 is the length of "the same bytes", so the entry for "dir/same.txt" agrees with the file
      // on the disk in size as well as in hash.
      auto e = numbered(n, found->second->path, 14);
      if (found->second->skip) {
        const Digest32 same = digest_of("the same bytes");
        e.content_hash = protocol::Bytes(same.begin(), same.end());
      }
      manifest.push_back(std::move(e));
    } else if (i % 100 == 0) {
      manifest.push_back(numbered(n, "new/" + std::to_string(i / 100), 0, protocol::FileEntryType::directory));
    } else {
      // Files go below the folder entry of their hundred: entry 205 becomes "new/2/f205.bin" with
      // size 1 + 205 % 7 = 3, and its folder "new/2" is entry 200.
      manifest.push_back(numbered(n, "new/" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", 1 + i % 7));
    }
  }
  auto planned = plan(manifest);
  ASSERT_TRUE(planned.has_value()) << planned.error().code();

  std::size_t files = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = manifest[i];
    if (e.type == protocol::FileEntryType::directory) {
      EXPECT_TRUE(fs::is_directory(root_ / e.relative_path)) << e.relative_path;
      continue;
    }
    ++files;
    const auto found = planned->find(id_of(e));
    ASSERT_NE(found, planned->end()) << e.relative_path;
    const PlannedFile& file = found->second;
    const auto special = at.find(i);
    const std::string expected = special != at.end() ? special->second->planned : e.relative_path;
    EXPECT_EQ(file.relative_path, expected) << "entry " << i;
    EXPECT_EQ(file.skip, special != at.end() && special->second->skip) << "entry " << i;
    EXPECT_FALSE(file.replace_existing) << "entry " << i;
    EXPECT_FALSE(file.needs_decision) << "entry " << i;
    EXPECT_EQ(file.size, e.size);
    EXPECT_EQ(file.destination_root, root_);
    // The plain name stays that of the manifest even when the file is moved aside: entry 5 has the
    // relative path "dir/a (1).txt" but the file name "a.txt".
    EXPECT_EQ(file.file_name, fs::path(e.relative_path).filename().string());
  }
  // Each file was found above, so equal counts rule out extra plans; folders get none.
  EXPECT_EQ(planned->size(), files);
  EXPECT_FALSE(fs::exists(*files::hidden_part_path(root_ / "dir" / "stale.txt")));
  EXPECT_TRUE(fs::exists(*files::hidden_part_path(root_ / "dir" / "busy.txt")));
}

TEST_F(ManifestPlanTest, ARefusedEntryFailsThePlanAfterThoseBeforeItAndBeforeThoseAfter) {
  const std::size_t count = kPrepareSliceSize + 4 * kPlanBatchSize;
  // Puts the fault in the second batch of the second slice, with more batches after it, so that
  // work prepared side by side has both earlier and later entries to get wrong.
  const std::size_t refused_at = kPrepareSliceSize + kPlanBatchSize + 5;
  stale_part(1, "early/stale.txt");
  stale_part(2, "late/stale.txt");
  struct Case {
    std::string name;
    protocol::FileEntry bad;
    std::string code;
  };
  auto sized_folder = numbered(static_cast<std::uint32_t>(refused_at), "dir", 3, protocol::FileEntryType::directory);
  auto short_hash = numbered(static_cast<std::uint32_t>(refused_at), "h.txt", 1);
  short_hash.content_hash = protocol::Bytes(31, 1);
  const std::vector<Case> cases = {
      {"letters shown reordered", numbered(static_cast<std::uint32_t>(refused_at), "invoice\xE2\x80\xAEtxt.exe", 1),
       "file.unsafe_path"},
      {"a folder with a size", sized_folder, "manifest.invalid_directory"},
      {"a short digest", short_hash, "protocol.invalid_digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<protocol::FileEntry> manifest;
    for (std::size_t i = 0; i < count; ++i) {
      const auto n = static_cast<std::uint32_t>(i);
      if (i == refused_at) {
        manifest.push_back(c.bad);
      } else if (i == 7) {
        manifest.push_back(numbered(n, "early/stale.txt", 2));
      } else if (i == count - 2) {
        manifest.push_back(numbered(n, "late/stale.txt", 2));
      } else {
        manifest.push_back(numbered(n, "new/f" + std::to_string(i) + ".bin", 2));
      }
    }
    // The plan of the previous case removed this file, so each case needs it anew. The late one
    // must survive each case and is written once, before the loop.
    write_file(*files::hidden_part_path(root_ / "early" / "stale.txt"), "half");
    auto planned = plan(std::move(manifest));
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().code(), c.code);
    // Removal of the stale part file serves as the trace of planning: the early entry was reached
    // although the plan failed, the late one was not.
    EXPECT_FALSE(fs::exists(*files::hidden_part_path(root_ / "early" / "stale.txt")));
    EXPECT_TRUE(fs::exists(*files::hidden_part_path(root_ / "late" / "stale.txt")));
    EXPECT_FALSE(fs::exists(root_ / "new")) << "folders made for a refused plan";
  }
}

TEST_F(PlanJobTest, AlbumMediaAndBusyPathsGetFreeNames) {
  fs::create_directories(root_);
  write_file(root_ / "IMG.JPG", "old photo");
  write_file(root_ / "doc.txt", "old text");
  insert_receive(4, TransferState::paused, {row(4, "busy.txt", 3)});
  write_file(root_ / ".busy.txt.part", "resumable");

  auto photo = entry(1, "IMG.JPG", 9);
  const Digest32 old_photo = digest_of("old photo");
  photo.content_hash = protocol::Bytes(old_photo.begin(), old_photo.end());
  std::vector<protocol::FileEntry> batch{photo, entry(2, "doc.txt", 3), entry(3, "busy.txt", 3)};
  // The first switch turns on the treatment of album media. With the overwriting policy the three
  // entries go three ways: the photo gets a free name, the text file replaces the old one, and the
  // busy path is left alone.
  auto r = plan_receive_entries(root_, batch, *database_, {}, {true, false, ConflictPolicy::overwrite});
  ASSERT_TRUE(r.has_value()) << r.error().code();
  // Album media never replace and are not looked up as identical.
  EXPECT_EQ(r->files[0].relative_path, "IMG (1).JPG");
  EXPECT_FALSE(r->files[0].skip);
  EXPECT_TRUE(r->files[1].replace_existing);
  // A path still in use outranks the overwriting policy: the paused receive needs its part file to
  // resume, so the new file moves aside.
  EXPECT_EQ(r->files[2].relative_path, "busy (1).txt");
  EXPECT_FALSE(r->files[2].replace_existing);
  EXPECT_TRUE(fs::exists(root_ / ".busy.txt.part"));
}

}  // namespace
}  // namespace tarnuvo::receive::testing
