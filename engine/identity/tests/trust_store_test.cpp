/*
 * Checks how decisions about peers are parsed, kept in memory and saved to a text file with one
 * record per line. The tests share keyed_peer, which makes distinct keys from small numbers, and
 * line, which writes a record as the file should hold it. Tests of changes start from an absent
 * file, which reads as an empty store, change it through record_trust_decision, and then compare
 * the entries in memory, the raw file text or a fresh read. Two FileSystem subclasses make the
 * rename or the folder flush fail, to show which failure undoes a decision and which does not.
 */
#include "tarnuvo/identity/trust_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::identity {
namespace {

using tarnuvo::testing::read_file;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;

// A peer with a made-up key whose device id follows from it.
PeerKey keyed_peer(std::uint8_t seed) {
  PeerKey out;
  // Bytes 0 to 30 hold the seed, so different seeds give different keys and public_key[0] later
  // tells which seed a peer came from. Byte 31 is 0x5a for every seed.
  out.public_key.fill(seed);
  out.public_key[31] = 0x5a;
  out.device_id = device_id_from_public_key(out.public_key);
  return out;
}

// Gives one record without its line ending, so a case can add a line feed, CRLF or nothing. The
// key goes through device_id_hex too, since it is 32 bytes like the id.
std::string line(std::string_view state, const PeerKey& p) {
  return std::string(state) + " " + device_id_hex(p.device_id) + " " + device_id_hex(p.public_key);
}

const std::string kTrustHeader = "TRANSFER-TRUST-V1\n";

TEST(TrustFile, ReadsWhatTheParserAccepts) {
  const auto a = keyed_peer(1), b = keyed_peer(2);
  // Blank lines, also one that holds just a carriage return, do not count as records. The last two
  // cases mix a verified and a blocked record, so both states must load.
  const struct {
    const char* name;
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"header only", kTrustHeader, 0},
      {"header without line feed", "TRANSFER-TRUST-V1", 0},
      {"header and empty lines", kTrustHeader + "\n\n\r\n", 0},
      {"CRLF everywhere", "TRANSFER-TRUST-V1\r\n" + line("verified", a) + "\r\n" + line("blocked", b) + "\r\n", 2},
      {"last line without line feed", kTrustHeader + line("verified", a) + "\n" + line("blocked", b), 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "peer.trust", c.text);
    auto store = read_trust_store(dir / "peer.trust");
    ASSERT_TRUE(store.has_value()) << store.error().reason;
    EXPECT_EQ(store->entries.size(), c.entries);
  }
  // An absent file, even in an absent folder, is an empty store and not an error. The path is kept
  // in the store, which is where a later save goes.
  auto missing = read_trust_store(dir / "absent" / "peer.trust");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->entries.empty());
  EXPECT_EQ(missing->path, dir / "absent" / "peer.trust");
}

TEST(TrustFile, RefusesDamagedFilesWithTheirReason) {
  const auto a = keyed_peer(1), b = keyed_peer(2);
  std::string full = kTrustHeader;
  // The counter is an int because a std::uint8_t would wrap before reaching 256. Each line takes 8
  // + 1 + 64 + 1 + 64 + 1 = 139 bytes, so the text has 18 + 256 * 139 = 35602 bytes: it is at the
  // record limit but well below the size limit of 65536.
  for (int i = 0; i < 256; ++i) full += line("verified", keyed_peer(static_cast<std::uint8_t>(i))) + "\n";
  const auto a_hex = device_id_hex(a.device_id), key_hex = device_id_hex(a.public_key);
  // Each text breaks one rule, so the reason shows which check refused it. The 64 letters A have
  // the right length and fail on their characters alone. The 257th line would also fail as a
  // record, yet the full store is what gets reported. The 65536 line feeds would load as blank
  // lines, so their refusal comes from the size: 18 + 65536 = 65554 bytes.
  const struct {
    const char* name;
    std::string text;
    const char* code;
    const char* reason;
  } cases[] = {
      {"empty file", "", "identity.invalid_trust_store", "file header is unknown"},
      {"other header", "TRANSFER-TRUST-V2\n", "identity.invalid_trust_store", "file header is unknown"},
      {"unknown state", kTrustHeader + line("trusted", a) + "\n", "identity.invalid_trust_store", "record state is invalid"},
      {"capital state", kTrustHeader + line("Verified", a) + "\n", "identity.invalid_trust_store", "record state is invalid"},
      {"state only", kTrustHeader + "verified\n", "identity.invalid_trust_store", "record device identifier is missing"},
      {"no public key", kTrustHeader + "blocked " + a_hex + "\n", "identity.invalid_trust_store", "record public key is missing"},
      {"trailing space", kTrustHeader + line("verified", a) + " \n", "identity.invalid_trust_store",
       "record identity does not match its public key"},
      {"two spaces", kTrustHeader + "verified  " + a_hex + " " + key_hex + "\n", "identity.invalid_trust_store",
       "hex field length is invalid"},
      {"upper-case hex", kTrustHeader + "verified " + std::string(64, 'A') + " " + key_hex + "\n",
       "identity.invalid_trust_store", "hex field contains an invalid character"},
      {"id of another key", kTrustHeader + "verified " + device_id_hex(b.device_id) + " " + key_hex + "\n",
       "identity.invalid_trust_store", "record identity does not match its public key"},
      {"duplicate", kTrustHeader + line("verified", a) + "\n" + line("blocked", a) + "\n", "identity.invalid_trust_store",
       "record identity is duplicated"},
      {"257th line", full + "anything at all\n", "identity.trust_store_full", ""},
      {"over 65536 bytes", kTrustHeader + std::string(65536, '\n'), "identity.invalid_trust_store",
       "file exceeds the trust-store size limit"},
      {"not UTF-8", kTrustHeader + "\xff\n", "identity.storage", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "peer.trust", c.text);
    auto store = read_trust_store(dir / "peer.trust");
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code(), c.code);
    EXPECT_EQ(store.error().reason, c.reason);
  }
  // 256 records load.
  write_file(dir / "peer.trust", full);
  auto store = read_trust_store(dir / "peer.trust");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->entries.size(), 256u);
}

// A FIFO at the trust path is refused at once: the read does not wait for a
// writer.
TEST(TrustFile, FifoIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto path = dir / "peer.trust";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The async policy forces a thread of its own. A deferred call would start only in get(), and
  // wait_for would report it as deferred instead of timing the read.
  auto reading = std::async(std::launch::async, [&] { return read_trust_store(path); });
  // The minute is an upper bound; wait_for returns as soon as the read ends. If the read hangs,
  // opening the FIFO for writing and closing it again releases the reader, as otherwise get()
  // would block forever and the failure would not be reported.
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer on the FIFO";
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto store = reading.get();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().code(), "identity.invalid_trust_store");
  EXPECT_EQ(store.error().reason, "trust file is not a regular file");
}

TEST(TrustFile, SavesSortedWhateverTheOrderOfChanges) {
  TempDir dir;
  auto store = read_trust_store(dir / "support" / "peer.trust");
  ASSERT_TRUE(store.has_value());
  std::vector<PeerKey> peers;
  for (std::uint8_t i : {9, 3, 7, 1, 5}) peers.push_back(keyed_peer(i));
  for (const auto& p : peers) {
    // One of the five peers is blocked, so both state words appear in the file. The result is
    // dropped because blocking returns an error even when the decision has been saved.
    auto decision = p.public_key[0] == 7 ? PeerDecision::block : PeerDecision::accept;
    (void)record_trust_decision(*store, p, decision);
  }
  // The file is ordered by device id, so the expected text must be sorted by it too, not by seed
  // or by order of decision.
  std::sort(peers.begin(), peers.end(), [](const PeerKey& x, const PeerKey& y) { return x.device_id < y.device_id; });
  std::string expected = kTrustHeader;
  for (const auto& p : peers) expected += line(p.public_key[0] == 7 ? "blocked" : "verified", p) + "\n";
  EXPECT_EQ(read_file(dir / "support" / "peer.trust"), expected);

  auto reread = read_trust_store(dir / "support" / "peer.trust");
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->entries, store->entries);
}

TEST(TrustFile, FailedSaveKeepsTheOldFileAndTheStoreAsItWas) {
  TempDir dir;
  const auto path = dir / "peer.trust";
  auto store = read_trust_store(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(record_trust_decision(*store, keyed_peer(1), PeerDecision::accept).has_value());
  const auto before = read_file(path);

  // The save goes to a folder in which nothing can be created: a path whose
  // folder is a regular file stands in for an unwritable disk.
  write_file(dir / "blocker", "");
  // Only the path changes; the entry for keyed_peer(1) stays in memory and in the first file,
  // which must come through both failed saves untouched.
  store->path = dir / "blocker" / "peer.trust";
  auto saved = record_trust_decision(*store, keyed_peer(2), PeerDecision::accept);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code(), "identity.storage");
  EXPECT_EQ(saved.error().operation, "create_identity_directory");
  // The new entry must be gone from memory as well, or the peer would count as verified until the
  // next start and be unknown after it.
  EXPECT_FALSE(store->entries.contains(keyed_peer(2).device_id));
  EXPECT_EQ(trust_decision(*store, keyed_peer(2)), TrustDecision::unknown);

  // A save that fails at the rename leaves the old file whole and no
  // temporary file behind.
  std::filesystem::create_directory(dir / "taken.trust");
  write_file(dir / "taken.trust" / "x", "");
  // A folder now stands where the trust file should go, and a file cannot be renamed over a
  // folder. The save thus gets as far as its temporary file and fails at the commit.
  store->path = dir / "taken.trust";
  saved = serialize_trust_store(*store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().operation, "commit_trust");
  EXPECT_EQ(read_file(path), before);
  // The three are peer.trust, blocker and taken.trust. The iterator does not descend, so x is not
  // counted, and a temporary file left beside them would make four.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

// Refuses every rename: the trust file's commit fails.
class TrustCommitFails : public tarnuvo::FileSystem {
 public:
  // Follows the system call's convention of -1 with errno set. Nothing else is overridden, so the
  // steps before the rename run as usual and the temporary file is really written.
  int renameat2(int, const char*, int, const char*, unsigned) override {
    errno = EIO;
    return -1;
  }
};

// A decision whose save failed is not in force: memory keeps what the file
// holds, the entry as it was before or none.
TEST(TrustStore, DecisionWhoseSaveFailedLeavesTheEntryAsItWas) {
  const auto known = keyed_peer(1), blocked = keyed_peer(2), stranger = keyed_peer(3);
  PeerKey known_new_key = keyed_peer(4);
  // Same device id, other key: this is how a known device looks when it turns up with a new key.
  known_new_key.device_id = known.device_id;
  const struct {
    const char* name;
    PeerKey peer;
    PeerDecision decision;
    // What a lookup of the case's peer must give after the failed save. The re-pinned peer gives
    // mismatch because the entry still holds the old key, while the new one is being asked about.
    TrustDecision after;
  } cases[] = {
      {"unknown peer accepted", stranger, PeerDecision::accept, TrustDecision::unknown},
      {"unknown peer blocked", stranger, PeerDecision::block, TrustDecision::unknown},
      {"verified peer re-pinned", known_new_key, PeerDecision::accept, TrustDecision::mismatch},
      {"verified peer blocked", known, PeerDecision::block, TrustDecision::verified},
      {"blocked peer accepted", blocked, PeerDecision::accept, TrustDecision::blocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "peer.trust";
    auto store = read_trust_store(path);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(record_trust_decision(*store, known, PeerDecision::accept).has_value());
    (void)record_trust_decision(*store, blocked, PeerDecision::block);
    const auto entries_before = store->entries;
    const auto file_before = read_file(path);

    TrustCommitFails failing;
    // Set only now, because the two decisions above must reach the disk first; they are the state
    // that the failed save has to leave alone.
    store->file_system = &failing;
    const auto recorded = record_trust_decision(*store, c.peer, c.decision);
    ASSERT_FALSE(recorded.has_value());
    // This holds for the block cases too: a block that could not be saved reports the storage
    // error, not identity.blocked.
    EXPECT_EQ(recorded.error().code(), "identity.storage");
    EXPECT_EQ(recorded.error().operation, "commit_trust");
    EXPECT_EQ(store->entries, entries_before);
    EXPECT_EQ(trust_decision(*store, c.peer), c.after);
    EXPECT_EQ(read_file(path), file_before);
    // Reads through the default file system, so the comparison is between memory and what is
    // really on disk.
    auto reread = read_trust_store(path);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->entries, store->entries);
  }
}

TEST(TrustStore, DecisionsAndLookups) {
  const auto a = keyed_peer(1), b = keyed_peer(2);
  PeerKey a_new_key = keyed_peer(3);
  a_new_key.device_id = a.device_id;
  TempDir dir;
  auto store = read_trust_store(dir / "peer.trust");
  ASSERT_TRUE(store.has_value());

  EXPECT_EQ(trust_decision(*store, a), TrustDecision::unknown);
  ASSERT_TRUE(record_trust_decision(*store, a, PeerDecision::accept).has_value());
  EXPECT_EQ(read_file(dir / "peer.trust"), kTrustHeader + line("verified", a) + "\n");
  // A block is reported as an error although it succeeds: the caller must not go on with this
  // peer, and the lookups below find the entry recorded.
  auto blocked = record_trust_decision(*store, b, PeerDecision::block);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code(), "identity.blocked");

  // The order of checks shows in the cases with two possible answers. A differing expected id
  // gives mismatch even for an unknown peer, and a blocked device with another key gives mismatch,
  // not blocked.
  const struct {
    const char* name;
    PeerKey peer;
    std::optional<Bytes32> expected;
    TrustDecision decision;
  } cases[] = {
      {"verified", a, std::nullopt, TrustDecision::verified},
      {"verified with another key", a_new_key, std::nullopt, TrustDecision::mismatch},
      {"blocked with its pinned key", b, std::nullopt, TrustDecision::blocked},
      {"blocked with another key", PeerKey{b.device_id, a.public_key}, std::nullopt, TrustDecision::mismatch},
      {"expected id differs", a, b.device_id, TrustDecision::mismatch},
      {"expected id differs, unknown peer", keyed_peer(4), a.device_id, TrustDecision::mismatch},
      {"expected id matches", a, a.device_id, TrustDecision::verified},
  };
  for (const auto& c : cases) EXPECT_EQ(trust_decision(*store, c.peer, c.expected), c.decision) << c.name;

  EXPECT_TRUE(is_device_verified(*store, a.device_id));
  EXPECT_FALSE(is_device_verified(*store, b.device_id));
  EXPECT_EQ(verified_public_key(*store, a.device_id), a.public_key);
  // A blocked entry has a pinned key as well, but it is not handed out; the answer is the same as
  // for a device without an entry.
  EXPECT_EQ(verified_public_key(*store, b.device_id), std::nullopt);
  EXPECT_EQ(verified_public_key(*store, keyed_peer(4).device_id), std::nullopt);

  // Reject touches nothing, also for a blocked device.
  auto rejected = record_trust_decision(*store, b, PeerDecision::reject);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().code(), "identity.rejected");
  EXPECT_EQ(trust_decision(*store, b), TrustDecision::blocked);

  // Accepting a blocked device with a new key re-pins it as verified.
  PeerKey b_new_key = keyed_peer(5);
  b_new_key.device_id = b.device_id;
  ASSERT_TRUE(record_trust_decision(*store, b_new_key, PeerDecision::accept).has_value());
  EXPECT_EQ(verified_public_key(*store, b.device_id), b_new_key.public_key);
}

TEST(TrustStore, UnblockingRemovesOnlyBlockedEntries) {
  TempDir dir;
  const auto path = dir / "peer.trust";
  auto store = read_trust_store(path);
  ASSERT_TRUE(store.has_value());
  const auto a = keyed_peer(1), b = keyed_peer(2);
  ASSERT_TRUE(record_trust_decision(*store, a, PeerDecision::accept).has_value());
  (void)record_trust_decision(*store, b, PeerDecision::block);
  EXPECT_EQ(blocked_device_ids(*store), std::vector<Bytes32>{b.device_id});
  EXPECT_EQ(verified_device_ids(*store), std::vector<Bytes32>{a.device_id});
  // This list holds blocked devices too, despite its name: one verified and one blocked make 2.
  EXPECT_EQ(list_trusted_device_ids(*store).size(), 2u);

  // A verified device: nothing changes and nothing is written.
  ::unlink(path.c_str());
  // The file was just deleted, so any save would bring it back. Its absence after both calls
  // proves that removing a verified or an unknown id writes nothing.
  ASSERT_TRUE(remove_blocked_entry(*store, a.device_id).has_value());
  ASSERT_TRUE(remove_blocked_entry(*store, keyed_peer(9).device_id).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(is_device_verified(*store, a.device_id));

  ASSERT_TRUE(remove_blocked_entry(*store, b.device_id).has_value());
  EXPECT_EQ(read_file(path), kTrustHeader + line("verified", a) + "\n");
}

TEST(TrustStore, CapacityOf256Devices) {
  TempDir dir;
  auto store = read_trust_store(dir / "peer.trust");
  ASSERT_TRUE(store.has_value());
  for (int i = 0; i < 256; ++i) {
    // Fills the map directly, without a save, so a file that exists later can only come from the
    // refused decision.
    store->entries.emplace(keyed_peer(static_cast<std::uint8_t>(i)).device_id, TrustEntry{});
  }
  PeerKey newcomer;
  // Byte 31 is 0x77 here but 0x5a in every keyed_peer, so this key is not among the 256, not even
  // equal to that of seed 0x77.
  newcomer.public_key.fill(0x77);
  newcomer.device_id = device_id_from_public_key(newcomer.public_key);
  auto full = record_trust_decision(*store, newcomer, PeerDecision::accept);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().code(), "identity.trust_store_full");
  EXPECT_FALSE(std::filesystem::exists(dir / "peer.trust"));
  // A device already present may still change.
  EXPECT_TRUE(record_trust_decision(*store, keyed_peer(3), PeerDecision::accept).has_value());
}

TEST(SharedTrustStore, ConcurrentChangesAllReachTheFile) {
  TempDir dir;
  auto store = read_trust_store(dir / "peer.trust");
  ASSERT_TRUE(store.has_value());
  SharedTrustStore shared(std::move(*store));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 8; ++i) {
        // Gives each thread its own eight seeds: thread 2 at step 3 uses 2 * 8 + 3 = 19. The seeds
        // run from 0 to 31 without repeats, so a lost change shows as fewer than 32 records.
        auto p = keyed_peer(static_cast<std::uint8_t>(t * 8 + i));
        // Change and save happen under one lock. If they were split, a thread could write an older
        // state over a newer file.
        shared.with_lock([&](TrustStore& s) { return record_trust_decision(s, p, PeerDecision::accept); });
      }
    });
  }
  // The threads use shared by reference, so they must end before the file is read and before
  // shared goes away.
  for (auto& thread : threads) thread.join();
  auto reread = read_trust_store(dir / "peer.trust");
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->entries.size(), 32u);
}

// Fails the flush of folders; files are flushed as usual.
class TrustFolderFlushFails : public tarnuvo::FileSystem {
 public:
  int fsync(int fd) override {
    struct stat st {};
    // Files and folders are flushed through the same call, so the descriptor's type decides. The
    // flush of the temporary file still works, and the save gets past its rename.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return tarnuvo::FileSystem::fsync(fd);
  }
};

// A save whose rename succeeded is a save: a failed folder flush after it is
// told to the store's notice, and the decision is not reported as failed.
TEST(TrustFile, FolderFlushFailingAfterTheRenameIsASave) {
  TempDir dir;
  TrustFolderFlushFails failing;
  auto store = read_trust_store(dir / "peer.trust", failing);
  ASSERT_TRUE(store.has_value());
  std::vector<std::string> told;
  store->folder_flush_notice = [&](const IdentityError& error) { told.push_back(error.operation); };
  PeerKey peer;
  peer.public_key.fill(7);
  peer.device_id = device_id_from_public_key(peer.public_key);
  EXPECT_TRUE(record_trust_decision(*store, peer, PeerDecision::accept).has_value());
  // Exactly one notice is expected, naming the folder flush. It is the only sign of the failure,
  // as the decision itself returned a value.
  EXPECT_EQ(told, std::vector<std::string>{"sync_trust_directory"});
  auto reread = read_trust_store(dir / "peer.trust");
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE(is_device_verified(*reread, peer.device_id));
}

}  // namespace
}  // namespace tarnuvo::identity
