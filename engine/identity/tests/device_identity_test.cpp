/*
 * Creates, reads and writes device identity files in temporary folders and checks which files are
 * accepted, what each refusal reports and what is left on disk. A file is a 21-byte header
 * followed by a PKCS#8 document. load_or_create_identity creates the file when the path is absent
 * and otherwise reads it, so the tests compare the contents afterwards to prove that a refused
 * file was not replaced. Further tests cover signing, use from several threads, hex decoding and a
 * failing folder flush.
 */
#include "tarnuvo/identity/device_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "python_peer.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::identity {
namespace {

using tarnuvo::testing::read_file;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;
using testing::unhex;

std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Sets the mode after writing, so the umask has no say in it. The default of 0600 keeps content
// tests from ending in a permission refusal. A failed ASSERT leaves this helper but not the
// calling test.
void write_mode(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0600) {
  write_file(path, contents);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Masks out the file type and keeps the permission, set-id and sticky bits. stat follows symbolic
// links, so a link gives the mode of its target.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The version 2 document of RFC 5958 for a seed and public key, written out
// byte by byte.
std::string v2_document(const std::vector<std::uint8_t>& seed, const std::vector<std::uint8_t>& public_key) {
  // The second byte is the outer length: 0x51 is 81, which with the tag and length bytes gives 83.
  // That is 16 bytes here, 32 of seed, 3 before the public key and 32 of key.
  std::string doc = "\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20";
  doc += as_text(seed);
  // The last byte is zero, so the length is given. 0x21 is 33: this zero byte plus the 32 key
  // bytes.
  doc += std::string("\x81\x21\x00", 3);
  doc += as_text(public_key);
  return doc;
}

const std::string kHeader(kIdentityHeader);

TEST(DeviceIdentityFile, FirstStartCreatesPrivateFileWhoseDeviceIdIsB3sumOfThePublicKey) {
  TempDir dir;
  // Two missing levels, to see that each folder created on the way is private and not just the
  // last one.
  const auto support = dir / "support" / "nested";
  const auto path = support / "device.identity";

  auto created = load_or_create_identity(path);
  ASSERT_TRUE(created.has_value()) << created.error().code();
  const auto contents = read_file(path);
  ASSERT_EQ(contents.size(), 104u);
  EXPECT_EQ(contents.substr(0, 21), kHeader);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(support), 0700u);
  EXPECT_EQ(mode_of(dir / "support"), 0700u);

  // The public key is the last 32 bytes of the version 2 document.
  const auto public_key = contents.substr(104 - 32);
  EXPECT_EQ(public_key, as_text(created->public_key()));
  write_file(dir / "public.key", public_key);
  if (tarnuvo::testing::have_program("b3sum")) {
    auto b3 = tarnuvo::testing::run_command("b3sum --no-names " + tarnuvo::testing::shell_quote((dir / "public.key").string()));
    ASSERT_EQ(b3.exit_code, 0);
    EXPECT_EQ(b3.output, device_id_hex(created->device_id()) + "\n");
  }

  // The second start has to read the file: a new key would change both the device id and the
  // contents.
  auto again = load_or_create_identity(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->device_id(), created->device_id());
  EXPECT_EQ(read_file(path), contents);
  // Nothing but the identity file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(support), {}), 1);
}

TEST(DeviceIdentityFile, IndependentKeysLoadInBothDocumentVersions) {
  SKIP_WITHOUT_PYTHON_PEER();
  TempDir dir;
  const auto key = testing::python_keygen();
  const auto seed = unhex(key.seed_hex);
  const auto public_key = unhex(key.public_key_hex);

  const std::vector<std::pair<const char*, std::string>> documents = {
      {"v1", as_text(unhex(key.pkcs8_v1_hex))},
      {"v2", v2_document(seed, public_key)},
  };
  for (const auto& [name, doc] : documents) {
    SCOPED_TRACE(name);
    const auto path = dir / name;
    write_mode(path, kHeader + doc);
    auto loaded = read_identity_file(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
    EXPECT_EQ(encode_hex(loaded->public_key()), key.public_key_hex);
    // The document is kept as it was read. A version 1 file is not turned into version 2 in
    // memory.
    EXPECT_EQ(as_text(loaded->pkcs8()), doc);
    Bytes32 pk{};
    std::copy(public_key.begin(), public_key.end(), pk.begin());
    EXPECT_EQ(loaded->device_id(), device_id_from_public_key(pk));
    // The loaded key signs what the independent peer accepts.
    const std::string message = "tarnuvo";
    auto signature = sign_with_identity(*loaded, message);
    EXPECT_EQ(testing::python_peer({"verify", key.public_key_hex, encode_hex(std::span(
                                        reinterpret_cast<const std::uint8_t*>(message.data()), message.size())),
                                    encode_hex(signature)}),
              "ok");
  }
}

// Each case stores header and document together, so the size limit counts both: 21 + 492 = 513
// bytes is too large, while 21 + 491 = 512 passes the size check and fails on the key.
TEST(DeviceIdentityFile, DamagedFilesAreRefusedWithTheirReasonAndLeftAlone) {
  auto generated = generate_identity_key();
  ASSERT_TRUE(generated.has_value());
  const std::string v2 = as_text(generated->pkcs8());
  ASSERT_EQ(v2.size(), 83u);
  const std::vector<std::uint8_t> seed(generated->pkcs8().begin() + 16, generated->pkcs8().begin() + 48);
  std::vector<std::uint8_t> other_key(generated->public_key().begin(), generated->public_key().end());
  // One flipped bit leaves the length right, but the key no longer belongs to the seed.
  other_key[0] ^= 0x01;
  std::string v1 = "\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20" + as_text(seed);

  const std::string kTooLarge = "file exceeds the identity size limit";
  const std::string kHeaderUnknown = "file header is unknown";
  const std::string kMissing = "private key is missing";
  const std::string kInvalid = "private key is not valid Ed25519 PKCS#8";

  // Ends right after the seed. The outer length becomes 0x2e, which is 46, to match the 48 bytes
  // that remain, so the missing public key causes the refusal and not a wrong length.
  std::string v2_no_key = v2.substr(0, 48);
  v2_no_key[1] = 0x2e;  // version 1 tag but the public key is gone
  std::string v1_with_key = v1 + v2.substr(48);
  v1_with_key[1] = 0x51;  // version 0 tag carrying a public key
  std::string x25519 = v2;
  x25519[11] = 0x6e;  // OID 1.3.101.110
  std::string long_length = v2;
  // 0x81 announces one length byte, but 0x51 fits the short form, and DER demands the shortest
  // form. The document grows to 84 bytes.
  long_length.replace(1, 1, "\x81\x51");
  std::string with_attributes = v2;
  // Two bytes for an empty attributes field between seed and public key. The outer length grows
  // with them from 0x51 to 0x53.
  with_attributes.insert(48, "\xa0\x00", 2);
  with_attributes[1] = 0x53;

  const struct {
    const char* name;
    std::string contents;
    std::string reason;
  } cases[] = {
      {"513 bytes", kHeader + std::string(492, 'x'), kTooLarge},
      {"512 bytes", kHeader + std::string(491, 'x'), kInvalid},
      {"empty", "", kHeaderUnknown},
      {"header with CRLF", "TRANSFER-IDENTITY-V1\r\n" + v2, kHeaderUnknown},
      {"lower-case header", "transfer-identity-v1\n" + v2, kHeaderUnknown},
      {"header only", kHeader, kMissing},
      {"v2 with a wrong public key", kHeader + v2_document(seed, other_key), kInvalid},
      {"v2 with a trailing line feed", kHeader + v2 + "\n", kInvalid},
      {"v1 with a trailing line feed", kHeader + v1 + "\n", kInvalid},
      {"v2 missing its public key", kHeader + v2_no_key, kInvalid},
      {"v1 carrying a public key", kHeader + v1_with_key, kInvalid},
      {"another curve", kHeader + x25519, kInvalid},
      {"non-minimal length", kHeader + long_length, kInvalid},
      {"attributes", kHeader + with_attributes, kInvalid},
      {"truncated", kHeader + v2.substr(0, 82), kInvalid},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "device.identity";
    write_mode(path, c.contents);
    // Uses the call that may create files, since that is the one that could overwrite a damaged
    // identity with a new key.
    auto loaded = load_or_create_identity(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code(), "identity.invalid_file");
    EXPECT_EQ(loaded.error().reason, c.reason);
    EXPECT_EQ(read_file(path), c.contents);
  }
}

TEST(DeviceIdentityFile, FileOtherUsersCanReadIsRefusedAndKept) {
  TempDir dir;
  const auto path = dir / "device.identity";
  ASSERT_TRUE(load_or_create_identity(path).has_value());
  const auto contents = read_file(path);
  // Each mode gives read access to the group, to others or to both. The owner's bits stay at 6, so
  // nothing else can cause the refusal.
  for (mode_t mode : {0644, 0640, 0604}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto loaded = load_or_create_identity(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code(), "identity.insecure_permissions");
    EXPECT_EQ(read_file(path), contents);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_TRUE(read_identity_file(path).has_value());
}

// A private file of another user, reached directly or through a symbolic
// link, is refused and left as it is.
TEST(DeviceIdentityFile, FileOfAnotherOwnerIsRefusedAndKept) {
  if (!tarnuvo::testing::is_root()) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const auto path = dir / "device.identity";
  ASSERT_TRUE(load_or_create_identity(path).has_value());
  const auto contents = read_file(path);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Confirms that the mode is still private, so the refusal below comes from the owner alone.
  ASSERT_EQ(mode_of(path), 0600u);
  const auto link = dir / "linked.identity";
  std::filesystem::create_symlink(path, link);
  // The link is tried as well, since the check has to look at the file that is opened and not at
  // who made the link.
  for (const auto& at : {path, link}) {
    SCOPED_TRACE(at.filename().string());
    auto loaded = load_or_create_identity(at);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code(), "identity.insecure_permissions");
  }
  EXPECT_EQ(read_file(path), contents);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A FIFO at the identity path is refused at once: the read does not wait for
// a writer, and nothing replaces it.
TEST(DeviceIdentityFile, FifoIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto path = dir / "device.identity";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Runs on its own thread, so that a read blocked on the FIFO shows up as a timeout and does not
  // hang the test run.
  auto loading = std::async(std::launch::async, [&] { return load_or_create_identity(path); });
  if (loading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer on the FIFO";
    // Release the blocked open so that the test can end.
    const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto loaded = loading.get();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code(), "identity.invalid_file");
  EXPECT_EQ(loaded.error().reason, "identity file is not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(DeviceIdentityFile, StorageFailuresNameTheirStepAndCreateNothing) {
  TempDir dir;
  write_file(dir / "plain", "not a folder");
  // A folder on the path is a file: not an absence, so nothing is created.
  auto loaded = load_or_create_identity(dir / "plain" / "device.identity");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code(), "identity.storage");
  EXPECT_EQ(loaded.error().operation, "open_identity");
  EXPECT_EQ(loaded.error().io->kind(), IoErrorKind::NotADirectory);

  auto generated = generate_identity_key();
  ASSERT_TRUE(generated.has_value());
  auto written = write_identity_file(*generated, dir / "plain" / "sub" / "device.identity");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().operation, "create_identity_directory");

  // The target is a folder: the rename fails and the temporary file goes.
  std::filesystem::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "x");
  written = write_identity_file(*generated, dir / "taken");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().operation, "commit_identity");
  // The two entries are plain and taken; a leftover temporary file would be a third.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Ed25519 derives its signature from key and message without random input, so equal input gives
// equal signatures. Flipping one bit of the signature has to make it invalid.
TEST(DeviceIdentity, SigningIsDeterministicAndVerifies) {
  auto identity = generate_identity_key();
  ASSERT_TRUE(identity.has_value());
  const std::string message = "same message";
  auto first = sign_with_identity(*identity, message);
  auto second = sign_with_identity(*identity, message);
  EXPECT_EQ(first, second);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  EXPECT_TRUE(verify_ed25519(identity->public_key(), bytes, first));
  first[10] ^= 0x20;
  EXPECT_FALSE(verify_ed25519(identity->public_key(), bytes, first));
}

TEST(DeviceIdentity, SharedIdentitySignsFromManyThreads) {
  auto identity = generate_identity_key();
  ASSERT_TRUE(identity.has_value());
  const std::string message = "concurrent";
  const auto expected = sign_with_identity(*identity, message);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread signs with its own copy of the identity, made before the thread starts. The
    // message and the expected signature are shared but only read.
    threads.emplace_back([&, copy = *identity] {
      for (int i = 0; i < 50; ++i) {
        // Counted in an atomic and checked once after the join, so the 4 x 50 signatures need no
        // assertions inside the threads.
        if (sign_with_identity(copy, message) != expected) ++mismatches;
      }
    });
  }
  // The threads use locals by reference, so they have to end before those go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A wrong length and a wrong character have separate reasons. Upper-case digits count as wrong, so
// a value has one spelling, and encoding the decoded bytes gives the input back.
TEST(DeviceIdentity, HexDecodingOfThirtyTwoBytes) {
  const std::string lower(64, 'a');
  const struct {
    std::string text;
    const char* reason;  // null: decodes
  } cases[] = {
      {lower, nullptr},
      {"00ff" + std::string(60, '0'), nullptr},
      {std::string(64, 'A'), "hex field contains an invalid character"},
      {std::string(63, 'a') + "g", "hex field contains an invalid character"},
      {std::string(63, 'a'), "hex field length is invalid"},
      {std::string(65, 'a'), "hex field length is invalid"},
      {"", "hex field length is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_hex_32(c.text);
    if (c.reason == nullptr) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(encode_hex(*decoded), c.text);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().code(), "identity.invalid_trust_store");
      EXPECT_EQ(decoded.error().reason, c.reason);
    }
  }
}

// Who else may touch the key file: read access for anyone else, or write
// access that would let them swap the key, refuses the file; it is kept.
TEST(DeviceIdentityFile, ModeTable) {
  TempDir dir;
  const auto path = dir / "device.identity";
  ASSERT_TRUE(load_or_create_identity(path).has_value());
  const auto contents = read_file(path);
  struct Case {
    mode_t mode;
    const char* reason;  // nullptr: accepted
  };
  // 0660 is both readable and writable by the group and reports the read access, so that check
  // comes first. Execute permission for the owner, as in 0700, does not matter.
  const Case cases[] = {
      {0600, nullptr},
      {0400, nullptr},
      {0700, nullptr},
      {0640, "identity file is readable by other users"},
      {0604, "identity file is readable by other users"},
      {0644, "identity file is readable by other users"},
      {0620, "identity file is writable by other users"},
      {0602, "identity file is writable by other users"},
      {0660, "identity file is readable by other users"},
      {0622, "identity file is writable by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto loaded = load_or_create_identity(path);
    if (c.reason == nullptr) {
      EXPECT_TRUE(loaded.has_value());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code(), "identity.insecure_permissions");
      EXPECT_EQ(loaded.error().reason, c.reason);
    }
    EXPECT_EQ(read_file(path), contents);
  }
}

// Fails the flush of folders; files are flushed as usual.
class FolderFlushFails : public tarnuvo::FileSystem {
 public:
  int folder_flushes = 0;
  // Tells folders from files by the descriptor. When fstat fails, the call goes on to the real
  // fsync, which then reports its own error.
  int fsync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ++folder_flushes;
      // errno is what carries the cause to the caller; the test later finds EIO in the reported
      // os_error.
      errno = EIO;
      return -1;
    }
    return tarnuvo::FileSystem::fsync(fd);
  }
};

// The rename put the new identity in place; only the folder flush after it
// failed. The identity is created and loaded, the failure is told once.
TEST(DeviceIdentityFile, FolderFlushFailingAfterTheRenameStillCreatesTheIdentity) {
  TempDir dir;
  const auto path = dir / "device.identity";
  FolderFlushFails failing;
  std::vector<IdentityError> told;
  // The callback receives the flush failure, because the result itself is a success and cannot
  // carry it.
  const auto loaded =
      load_or_create_identity(path, [&](const IdentityError& error) { told.push_back(error); }, failing);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().code();
  EXPECT_EQ(failing.folder_flushes, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].code(), "identity.storage");
  EXPECT_EQ(told[0].operation, "sync_identity_directory");
  EXPECT_EQ(told[0].io->os_error, EIO);
  EXPECT_EQ(read_file(path).size(), 104u);
  // Loads without the failing file system, which shows that the file on disk is complete and holds
  // the same key.
  auto again = load_or_create_identity(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->device_id(), loaded->device_id());
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

}  // namespace
}  // namespace tarnuvo::identity
