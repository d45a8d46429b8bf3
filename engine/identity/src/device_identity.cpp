/*
 * Creates, loads, stores and uses the device's Ed25519 identity. Key bytes from the generator and
 * from the file both pass through parse_identity_key, which checks them and fills in the public
 * key and device id. Loading reads the file first and creates a new identity only when no file
 * exists, then reads back what it wrote. Buffers that hold key material are wiped on leaving
 * scope, so their order of declaration and their allocations matter. Hashing and hex helpers at
 * the end serve the device id and its text forms.
 */
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/identity/device_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>

#include "ed25519.hpp"
#include "file_io.hpp"
#include "tarnuvo/common/blake3.hpp"
#include "tarnuvo/common/ed25519_pkcs8.hpp"
#include "tarnuvo/common/random.hpp"

namespace tarnuvo::identity {

struct DeviceIdentity::State {
  std::vector<std::uint8_t> pkcs8;
  detail::PkeyPtr key;
  Bytes32 public_key{};
  Bytes32 device_id{};

  // OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimised
  // away.
  ~State() { OPENSSL_cleanse(pkcs8.data(), pkcs8.size()); }
};

const Bytes32& DeviceIdentity::public_key() const { return state_->public_key; }
const Bytes32& DeviceIdentity::device_id() const { return state_->device_id; }
std::span<const std::uint8_t> DeviceIdentity::pkcs8() const { return state_->pkcs8; }

namespace {

constexpr const char* kInvalidKey = "private key is not valid Ed25519 PKCS#8";

// Wipes a buffer that held key material when it goes out of scope.
struct Wipe {
  // The span is taken once, so a vector must have reached its final size before it is handed over;
  // a later reallocation would leave this pointing at freed memory.
  std::span<std::uint8_t> bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

using Fd = tarnuvo::UniqueFd;

IdentityError invalid_file(const char* reason) {
  return IdentityError::with_reason(IdentityErrorKind::invalid_file, reason);
}

}  // namespace

Result<DeviceIdentity, IdentityError> parse_identity_key(std::vector<std::uint8_t> pkcs8) {
  // The state takes over the key bytes before anything can fail, so its destructor also wipes them
  // on the error returns below.
  auto state = std::make_shared<DeviceIdentity::State>();
  state->pkcs8 = std::move(pkcs8);

  // The decoded seed is wiped when `parts` goes away.
  auto parts = decode_ed25519_pkcs8(state->pkcs8);
  if (!parts) return fail(invalid_file(kInvalidKey));

  state->key = detail::private_key_from_seed(parts->seed);
  if (!state->key) return fail(invalid_file(kInvalidKey));
  auto derived = detail::public_key_of(state->key.get());
  if (!derived) return fail(invalid_file(kInvalidKey));
  // The public key inside the PKCS#8 data is optional. When present it must equal the one derived
  // from the seed, or the device would announce a key that its signatures do not match.
  if (parts->public_key && *parts->public_key != *derived) return fail(invalid_file(kInvalidKey));

  state->public_key = *derived;
  state->device_id = device_id_from_public_key(state->public_key);
  return DeviceIdentity(std::move(state));
}

Result<DeviceIdentity, IdentityError> generate_identity_key() {
  std::array<std::uint8_t, 32> seed{};
  // Declared before the seed is filled, so both error returns and the normal one wipe it.
  Wipe wipe_seed{seed};
  tarnuvo::secure_random(seed);
  auto key = detail::private_key_from_seed(seed);
  if (!key) return fail(IdentityError::with_operation(IdentityErrorKind::crypto, "generate_ed25519"));
  auto public_key = detail::public_key_of(key.get());
  if (!public_key) {
    return fail(IdentityError::with_operation(IdentityErrorKind::crypto, "generate_ed25519"));
  }
  // The new key is encoded and parsed again, so a generated identity meets the same checks as one
  // read from disk.
  return parse_identity_key(encode_ed25519_pkcs8_v2(seed, *public_key));
}

Signature sign_with_identity(const DeviceIdentity& identity, std::span<const std::uint8_t> message) {
  Signature out{};
  // Signing with a key OpenSSL has already accepted fails only when memory
  // runs out; no caller could go on without the signature.
  if (!detail::sign(identity.state_->key.get(), message, out)) std::abort();
  return out;
}

bool verify_ed25519(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // Wrong sizes are an ordinary failed check rather than an error. Callers get the same false for
  // a malformed key, an OpenSSL failure and a bad signature.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  detail::PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and takes the whole
  // message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // EVP_DigestVerify can also return a negative value on error, so the result is compared with 1
  // and not used as a boolean.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<DeviceIdentity, IdentityError> read_identity_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO at the path must not hold the start-up until some
  // writer appears; it is refused below as not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(IdentityError::storage_errno("open_identity", errno));

  struct stat st {};
  // The checks run on the open descriptor, not the path, so they describe the same file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(IdentityError::storage_errno("stat_identity", errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid_file("identity file is not a regular file"));
  // The file holds the private key in the clear: a copy that other users
  // can read (group or world read bit, or another owner) is not used.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0 || st.st_uid != ::geteuid()) {
    return fail(IdentityError::with_reason(IdentityErrorKind::insecure_permissions,
                                           "identity file is readable by other users"));
  }
  // Nor is one they could replace the key in (group or world write bit).
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(IdentityError::with_reason(IdentityErrorKind::insecure_permissions,
                                           "identity file is writable by other users"));
  }
  // This bound is what lets the contents fit the fixed buffer; a file of exactly
  // kIdentityFileLimit bytes is still accepted.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kIdentityFileLimit) {
    return fail(invalid_file("file exceeds the identity size limit"));
  }

  std::array<std::uint8_t, kIdentityFileLimit> buffer{};
  Wipe wipe_buffer{buffer};
  const auto size = static_cast<std::size_t>(st.st_size);
  std::size_t filled = 0;
  // At most the size seen by fstat is read. A signal restarts the read, and a file that has shrunk
  // ends the loop early, leaving the header and key checks to judge what arrived.
  while (filled < size) {
    ssize_t n = ::read(fd.get(), buffer.data() + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IdentityError::storage_errno("read_identity", errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }

  const auto header = kIdentityHeader;
  if (filled < header.size() ||
      std::string_view(reinterpret_cast<const char*>(buffer.data()), header.size()) != header) {
    return fail(invalid_file("file header is unknown"));
  }
  if (filled == header.size()) return fail(invalid_file("private key is missing"));

  std::vector<std::uint8_t> pkcs8;
  // The exact size is reserved so that the key is written into one allocation, which
  // parse_identity_key then takes over without copying.
  pkcs8.reserve(filled - header.size());
  pkcs8.assign(buffer.begin() + static_cast<std::ptrdiff_t>(header.size()),
               buffer.begin() + static_cast<std::ptrdiff_t>(filled));
  return parse_identity_key(std::move(pkcs8));
}

Result<void, IdentityError> write_identity_file(const DeviceIdentity& identity,
                                                const std::filesystem::path& path,
                                                const FolderFlushNotice& notice, FileSystem& fs) {
  std::vector<std::uint8_t> contents;
  // Reserving the full size keeps the inserts from reallocating, which would free a block still
  // holding the private key before it could be wiped.
  contents.reserve(kIdentityHeader.size() + identity.pkcs8().size());
  contents.insert(contents.end(), kIdentityHeader.begin(), kIdentityHeader.end());
  contents.insert(contents.end(), identity.pkcs8().begin(), identity.pkcs8().end());
  Wipe wipe_contents{contents};
  return detail::write_private_file(path, contents, "create_identity_directory",
                                    {"create_identity_temp", "write_identity", "commit_identity"},
                                    "sync_identity_directory", notice, fs);
}

Result<DeviceIdentity, IdentityError> load_or_create_identity(std::filesystem::path path,
                                                              const FolderFlushNotice& notice,
                                                              FileSystem& fs) {
  auto loaded = read_identity_file(path);
  if (loaded) return loaded;
  const auto& error = loaded.error();
  // The operation word must stay the same as the one read_identity_file gives for a failed open.
  // Other failures, such as wrong permissions or a damaged key, are returned, so an existing file
  // is not replaced by a new identity.
  const bool missing = error.kind == IdentityErrorKind::storage && error.operation == "open_identity" &&
                       error.io && error.io->os_error == ENOENT;
  if (!missing) return loaded;

  auto generated = generate_identity_key();
  if (!generated) return generated;
  if (auto written = write_identity_file(*generated, path, notice, fs); !written) return fail(written.error());
  // Reading the file back means the identity returned is the one on disk and has passed the
  // permission and format checks that the next start will apply.
  return read_identity_file(path);
}

Bytes32 device_id_from_public_key(std::span<const std::uint8_t, 32> public_key) {
  return tarnuvo::blake3(std::span<const std::uint8_t>(public_key));
}

std::string device_id_hex(const Bytes32& bytes) { return tarnuvo::to_hex(bytes); }

std::string encode_hex(std::span<const std::uint8_t> bytes) { return tarnuvo::to_hex(bytes); }

Result<Bytes32, IdentityError> decode_hex_32(std::string_view text) {
  // Both failures carry the trust store kind, so a caller decoding some other text would report a
  // trust store error.
  if (text.size() != 64) {
    return fail(IdentityError::with_reason(IdentityErrorKind::invalid_trust_store,
                                           "hex field length is invalid"));
  }
  Bytes32 out{};
  // Upper-case digits are refused, which leaves one spelling per value. The pair "a7" gives 10 and
  // 7, stored as 0xa7.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return fail(IdentityError::with_reason(IdentityErrorKind::invalid_trust_store,
                                             "hex field contains an invalid character"));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tarnuvo::identity
