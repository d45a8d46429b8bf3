/*
 * These tests build small trees in a temporary folder and check the manifest records that come out
 * of them. Most run the whole job through `prepare()`. Those about sources changing after the walk
 * call `build_send_manifest` and `hash_manifest_entries` separately, so that the disk can be
 * altered in between. Together they cover order and numbering, hashes and times, links, changed
 * sources, cancellation and the staging of a package.
 */
#include "tarnuvo/send/preparation.hpp"
#include "tarnuvo/send/retained.hpp"
#include "tarnuvo/send/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "services_env.hpp"
#include "tarnuvo/testing/support.hpp"
#include "touch_after_first_read.hpp"

namespace tarnuvo::send {
namespace {

using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

std::shared_ptr<state::EngineContext> make_context(const std::filesystem::path& support,
                                                   std::shared_ptr<const state::EngineEnv> env = nullptr) {
  state::EngineContextSetup setup;
  setup.support_directory = support;
  setup.env = std::move(env);
  return std::make_shared<state::EngineContext>(std::move(setup));
}

// Describes a path as if the user had picked it. The file must already exist, since its size is
// read here; a folder gets 0 because file_size has no portable meaning for one.
files::SelectedFileMetadata selected(const std::filesystem::path& path, std::string name, bool folder = false) {
  files::SelectedFileMetadata item;
  item.path = path.string();
  item.name = std::move(name);
  item.is_directory = folder;
  item.size = folder ? 0 : std::filesystem::file_size(path);
  return item;
}

// The default id "send-1" is also the key that the cancellation and staging tests put into the
// context's maps, so the two must stay equal.
PrepareSendOutcome prepare(const std::shared_ptr<state::EngineContext>& context,
                           std::vector<files::SelectedFileMetadata> sources, std::uint8_t link_policy = 0,
                           std::string transfer_id = "send-1") {
  PrepareSendInput input;
  input.transfer_id = std::move(transfer_id);
  input.sources = std::move(sources);
  input.context = context;
  input.link_policy = link_policy;
  return prepare_send_sources_job(std::move(input));
}

std::string b3sum_of(const std::filesystem::path& path) {
  auto result = tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote(path.string()));
  // A BLAKE3 digest of 32 bytes prints as 64 hex digits; the cut drops the line end after them.
  return result.output.substr(0, 64);
}

std::string id_hex(const FileId& id) { return to_hex(id); }

TEST(SendPreparation, NumbersEveryRecordAndHashesLikeB3sum) {
  if (!tarnuvo::testing::have_program("b3sum")) GTEST_SKIP() << "b3sum missing";
  TempDir dir;
  std::filesystem::create_directories(dir / "album" / "inner");
  std::string big(9 * 1024 * 1024 + 7, '\0');
  // The shifted term changes every 4096 bytes, so the content is not merely one 256-byte cycle
  // repeated.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 12));
  write_file(dir / "album" / "big.bin", big);  // three chunks, the last short
  write_file(dir / "album" / "inner" / "empty.txt", "");
  write_file(dir / "note.txt", "hello");
  auto context = make_context(dir / "support");

  auto outcome = prepare(context, {selected(dir / "album", "album", true), selected(dir / "note.txt", "note.txt")});
  ASSERT_TRUE(outcome.records) << outcome.records.error().code();
  const auto& records = *outcome.records;
  ASSERT_EQ(records.size(), 5u);
  // A folder comes before what it holds, and the second selected item follows the whole tree of
  // the first.
  const std::vector<std::string> paths = {"album", "album/big.bin", "album/inner", "album/inner/empty.txt",
                                          "note.txt"};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].relative_path);
    EXPECT_EQ(records[i].relative_path, paths[i]);
    // File ids count from 1 in manifest order, folders included: the record at index 0 ends in
    // "01", the one at index 4 in "05".
    EXPECT_EQ(id_hex(records[i].file_id), std::string(30, '0') + (i < 9 ? "0" : "") + std::to_string(i + 1));
  }
  // Folders: no hash, time 0.
  EXPECT_FALSE(records[0].content_hash);
  EXPECT_EQ(records[0].modified_time_ms, 0);
  // Indexes into `records` of the three files; 0 and 2 are the folders.
  const std::vector<std::pair<std::size_t, std::filesystem::path>> hashed = {
      {1, dir / "album" / "big.bin"}, {3, dir / "album" / "inner" / "empty.txt"}, {4, dir / "note.txt"}};
  for (const auto& [index, path] : hashed) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(records[index].content_hash);
    EXPECT_EQ(to_hex(*records[index].content_hash), b3sum_of(path));
    EXPECT_EQ(records[index].size, std::filesystem::file_size(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Nanoseconds are cut, not rounded, to milliseconds: 1 s and 234567900 ns give 1234.
    EXPECT_EQ(records[index].modified_time_ms, st.st_mtim.tv_sec * 1000LL + st.st_mtim.tv_nsec / 1'000'000);
  }
  // Nothing here needed packing, so no staging folder may be left for a caller to clean up.
  EXPECT_FALSE(outcome.staging_folder);
}

TEST(SendPreparation, OneEmptyFolderIsOneDirectoryRecord) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  auto outcome = prepare(make_context(dir / "support"), {selected(dir / "empty", "empty", true)});
  ASSERT_TRUE(outcome.records);
  // A folder that was empty from the start is still sent, unlike one whose only entry is a link
  // left out by policy, which the table below expects to be refused.
  ASSERT_EQ(outcome.records->size(), 1u);
  EXPECT_EQ(id_hex((*outcome.records)[0].file_id), std::string(31, '0') + "1");
  EXPECT_TRUE((*outcome.records)[0].is_directory);
  EXPECT_EQ((*outcome.records)[0].modified_time_ms, 0);
}

// The links of a selection under each link policy.
TEST(SendPreparation, LinkPolicyTable) {
  TempDir dir;
  write_file(dir / "target.txt", "t");
  std::filesystem::create_directories(dir / "only-link");
  std::filesystem::create_symlink(dir / "target.txt", dir / "only-link" / "link");
  std::filesystem::create_directories(dir / "mixed");
  std::filesystem::create_symlink(dir / "target.txt", dir / "mixed" / "link");
  write_file(dir / "mixed" / "real.txt", "real");
  auto context = make_context(dir / "support");

  // `records` is compared only in rows that prepare; rows with a code leave it at 0.
  struct Case {
    const char* folder;
    std::uint8_t policy;
    const char* code;  // nullptr: prepared
    std::size_t records;
  };
  // Policy 0 refuses any selection with a loose link. Policies 1 and 2 leave the link out, so
  // "mixed" keeps two records, the folder and real.txt, while "only-link" has nothing left to
  // send.
  const Case cases[] = {
      {"only-link", 0, "manifest.symlink_source", 0}, {"only-link", 1, "manifest.nothing_to_send", 0},
      {"only-link", 2, "manifest.nothing_to_send", 0}, {"mixed", 0, "manifest.symlink_source", 0},
      {"mixed", 1, nullptr, 2},                         {"mixed", 2, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " policy " + std::to_string(c.policy));
    auto outcome = prepare(context, {selected(dir / c.folder, c.folder, true)}, c.policy);
    if (!c.code) {
      ASSERT_TRUE(outcome.records) << outcome.records.error().code();
      EXPECT_EQ(outcome.records->size(), c.records);
      continue;
    }
    ASSERT_FALSE(outcome.records);
    EXPECT_EQ(outcome.records.error().code(), c.code);
    if (c.policy == 0) {
      // The refusal names the links for the user.
      const auto* refused = std::get_if<LinksRefused>(&outcome.records.error().data());
      ASSERT_NE(refused, nullptr);
      // Links are reported relative to the selection and start with the folder's own name, as in
      // "mixed/link".
      EXPECT_EQ(refused->links.loose_links, std::vector<std::string>{std::string(c.folder) + "/link"});
    }
  }
}

TEST(SendPreparation, SourceGrownOrSwappedSinceTheWalkIsRefused) {
  TempDir dir;
  write_file(dir / "a.txt", "four");
  write_file(dir / "other.txt", "FOUR");
  // Walked once; all three hashings below use these same entries, each against a different state
  // of the disk.
  auto walked = files::build_send_manifest(std::vector{selected(dir / "a.txt", "a.txt")}, 0, {});
  ASSERT_TRUE(walked);

  // Grown after the walk: the offer would announce a size the file no longer has.
  write_file(dir / "a.txt", "four more");
  // The walk saw 4 bytes and the file now has 9.
  auto grown = hash_manifest_entries(walked->entries, {});
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().code(), "file.source_changed");

  // Swapped for a link to a file of the walked size: refused, never followed.
  std::filesystem::remove(dir / "a.txt");
  std::filesystem::create_symlink(dir / "other.txt", dir / "a.txt");
  auto swapped = hash_manifest_entries(walked->entries, {});
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code(), "file.source_changed");

  // And for a folder.
  std::filesystem::remove(dir / "a.txt");
  std::filesystem::create_directories(dir / "a.txt");
  EXPECT_EQ(hash_manifest_entries(walked->entries, {}).error().code(), "file.source_changed");
}

// Enough files to be read side by side: the records keep the walk's order
// and numbering, each with its own file's hash; a file changed since the
// walk is refused wherever it stands.
TEST(SendPreparation, ManyFilesReadSideBySideKeepTheWalksOrder) {
  TempDir dir;
  // Tied to the constant so that the number of files stays above three times its value if it is
  // changed.
  constexpr std::size_t kFiles = 3 * kEntriesPerHashThread + 5;
  std::filesystem::create_directories(dir / "many");
  // Padding makes name order equal number order: f00009 sorts before f00010, whereas f9 would sort
  // after f10. It needs numbers of at most five digits.
  auto name_of = [](std::size_t i) {
    std::string digits = std::to_string(i);
    return "f" + std::string(5 - digits.size(), '0') + digits;
  };
  // Neighbouring files differ in letter and size, so a hash given to the wrong record shows up.
  // File 100 has 1 + 100 % 97 = 4 bytes of the letter at 100 % 26 = 22, "wwww".
  auto content_of = [](std::size_t i) { return std::string(1 + i % 97, static_cast<char>('a' + i % 26)); };
  for (std::size_t i = 0; i < kFiles; ++i) write_file(dir / "many" / name_of(i), content_of(i));
  auto walked = files::build_send_manifest(std::vector{selected(dir / "many", "many", true)}, 0, {});
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->entries.size(), kFiles + 1);

  auto records = hash_manifest_entries(walked->entries, {});
  ASSERT_TRUE(records) << records.error().code();
  ASSERT_EQ(records->size(), kFiles + 1);
  // Record 0 is the folder, so file n stands at index n + 1 and has id n + 2: f00000 is at index 1
  // with id 2.
  for (std::size_t i = 0; i <= kFiles; ++i) {
    const auto& record = (*records)[i];
    ASSERT_EQ(record.file_id, manifest_file_id(i + 1));
    if (i == 0) continue;
    ASSERT_EQ(record.relative_path, "many/" + name_of(i - 1));
    ASSERT_TRUE(record.content_hash);
    EXPECT_EQ(*record.content_hash, blake3(std::string_view(content_of(i - 1)))) << record.relative_path;
  }

  // The last, a middle and the first file, so the failure has to surface from different places in
  // the list.
  for (const std::size_t changed : {kFiles - 1, kFiles / 2, std::size_t{0}}) {
    SCOPED_TRACE(changed);
    write_file(dir / "many" / name_of(changed), content_of(changed) + "grown");
    auto failed = hash_manifest_entries(walked->entries, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "file.source_changed");
    // Puts the old content back, so that each round has just one file of the wrong size.
    write_file(dir / "many" / name_of(changed), content_of(changed));
  }
}

TEST(SendPreparation, FileChangedWhileHashedIsRefused) {
  TempDir dir;
  write_file(dir / "a.bin", std::string(5 * 1024 * 1024, 'x'));
  test_support::TouchAfterFirstRead writer;
  auto env = runtime::testing::services_env();
  // The aliasing constructor with an empty owner gives a pointer that never deletes `writer`,
  // which lives on this stack. It must therefore outlive the context that uses it, as it does by
  // being declared first.
  env->file_system = std::shared_ptr<files::FileSystem>(std::shared_ptr<files::FileSystem>(), &writer);
  PrepareSendOutcome outcome = prepare(make_context(dir / "support", env), {selected(dir / "a.bin", "a.bin")});
  // Shows that the hashing really read on after the first read; without this the refusal could
  // come from a check made before any content was read.
  EXPECT_GE(writer.reads, 2);
  ASSERT_FALSE(outcome.records);
  EXPECT_EQ(outcome.records.error().code(), "file.source_changed");
}

TEST(SendPreparation, CancelledEndsBeforeTheNextEntryButPausedRunsToTheEnd) {
  TempDir dir;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  auto context = make_context(dir / "support");
  const std::vector sources = {selected(dir / "a.txt", "a.txt"), selected(dir / "b.txt", "b.txt")};

  // Set before the job starts. A pause must not fail the preparation, so records are still
  // expected.
  context->transfer_controls.with([](auto& controls) { controls["send-1"] = state::TransferControlState::paused; });
  EXPECT_TRUE(prepare(context, sources).records);

  // Replaces the pause under the same key; the job finds the cancellation already there when it
  // starts.
  context->transfer_controls.with([](auto& controls) { controls["send-1"] = state::TransferControlState::cancelled; });
  auto cancelled = prepare(context, sources);
  ASSERT_FALSE(cancelled.records);
  EXPECT_EQ(cancelled.records.error().code(), "transfer.cancelled");
  // Another transfer's cancellation is not this one's.
  EXPECT_TRUE(prepare(context, sources, 0, "send-2").records);
}

TEST(SendPreparation, LinkedPackageIsStagedAndRegistered) {
  TempDir dir;
  std::filesystem::create_directories(dir / "pick" / "Tool.app" / "Contents");
  write_file(dir / "pick" / "Tool.app" / "Contents" / "bin", "binary");
  // The relative target stays within the package, unlike the loose links of the policy table,
  // which point outside the selected folder.
  std::filesystem::create_symlink("bin", dir / "pick" / "Tool.app" / "Contents" / "current");
  auto context = make_context(dir / "support");
  auto record = std::make_shared<state::RetainedSendCommand>();
  // Registered before the job runs, because the job notes the staging folder in the entry of its
  // transfer id. The test keeps a pointer of its own to read it afterwards.
  context->retained_sources.with([&](auto& map) { map["send-1"] = record; });

  auto outcome = prepare(context, {selected(dir / "pick", "pick", true)}, 2);
  ASSERT_TRUE(outcome.records) << outcome.records.error().code();
  ASSERT_TRUE(outcome.staging_folder);
  EXPECT_EQ(record->staged_package, outcome.staging_folder);
  // The folder "pick" and one archive: the files inside the package get no records of their own.
  ASSERT_EQ(outcome.records->size(), 2u);
  const ManifestRecord& archive = (*outcome.records)[1];
  EXPECT_EQ(archive.relative_path, "pick/Tool.app.tar.gz");
  ASSERT_TRUE(archive.source);
  EXPECT_EQ(std::filesystem::path(*archive.source).parent_path(), *outcome.staging_folder);
  // The size announced is that of the packed archive, not of the package's content, since the
  // archive is what the record's source names.
  EXPECT_EQ(archive.size, std::filesystem::file_size(*archive.source));
  EXPECT_TRUE(archive.content_hash);
}

}  // namespace
}  // namespace tarnuvo::send
