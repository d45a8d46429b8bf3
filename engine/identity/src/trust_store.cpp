/*
 * Keeps a map from device id to public key and state, loaded from a text file and written back
 * whole after a change. read_trust_store must come first, since it sets the path and file system
 * that later saves use. Lookups read only the map in memory, while record_trust_decision and
 * remove_blocked_entry change it and then save through serialize_trust_store. The functions take
 * no lock themselves, so a shared store needs one held by the caller.
 */
#include "tarnuvo/common/text.hpp"
#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/identity/trust_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.hpp"
#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::identity {
namespace {

IdentityError invalid(const char* reason) {
  return IdentityError::with_reason(IdentityErrorKind::invalid_trust_store, reason);
}

using Fd = tarnuvo::UniqueFd;

using tarnuvo::split;

// Parses one record: state word, device id in hex, public key in hex, separated by single spaces.
// The capacity test comes first, so a record beyond the limit reports a full store whatever it
// contains.
Result<void, IdentityError> parse_line(TrustStore& store, std::string_view line) {
  if (store.entries.size() >= kTrustStoreCapacity) {
    return fail(IdentityError::of(IdentityErrorKind::trust_store_full));
  }
  auto fields = split(line, ' ');
  TrustState state;
  if (fields[0] == "verified") {
    state = TrustState::verified;
  } else if (fields[0] == "blocked") {
    state = TrustState::blocked;
  } else {
    return fail(invalid("record state is invalid"));
  }
  if (fields.size() < 2) return fail(invalid("record device identifier is missing"));
  auto device_id = decode_hex_32(fields[1]);
  if (!device_id) return fail(device_id.error());
  if (fields.size() < 3) return fail(invalid("record public key is missing"));
  auto public_key = decode_hex_32(fields[2]);
  if (!public_key) return fail(public_key.error());
  // The id must be the one derived from the key, so an edited id or key is refused on load. A
  // fourth field fails with the same reason.
  if (fields.size() > 3 || device_id_from_public_key(*public_key) != *device_id) {
    return fail(invalid("record identity does not match its public key"));
  }
  // Checked explicitly because emplace would silently keep the first record and drop the second.
  if (store.entries.contains(*device_id)) return fail(invalid("record identity is duplicated"));
  store.entries.emplace(*device_id, TrustEntry{state, *public_key});
  return {};
}

}  // namespace

std::string_view trust_state_word(TrustState state) {
  return state == TrustState::verified ? "verified" : "blocked";
}

// Loads all or nothing: one bad record fails the whole read and no partial store is returned. The
// store keeps a pointer to fs, so fs must outlive it.
Result<TrustStore, IdentityError> read_trust_store(std::filesystem::path path, FileSystem& fs) {
  TrustStore store;
  store.path = std::move(path);
  store.file_system = &fs;

  // O_NONBLOCK: a FIFO at the path must not hold the start-up until some
  // writer appears; it is refused below as not a regular file.
  Fd fd(::open(store.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is a normal first start: the store is empty but already has its path and file
    // system, so it can be saved.
    if (errno == ENOENT) return store;
    return fail(IdentityError::storage_errno("open_trust", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IdentityError::storage_errno("stat_trust", errno));
  if (!S_ISREG(st.st_mode)) return fail(invalid("trust file is not a regular file"));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kTrustFileLimit) {
    return fail(invalid("file exceeds the trust-store size limit"));
  }

  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the size from fstat is reached. If the file ends sooner, the buffer is cut to what arrived.
  while (filled < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IdentityError::storage_errno("read_trust", errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  if (!utf8::is_valid(text)) {
    return fail(IdentityError::storage("read_trust", IoError::of_kind("read_trust", IoErrorKind::InvalidData)));
  }

  auto lines = split(text, '\n');
  // Accepts files with CRLF line ends; a carriage return left in place would spoil the header
  // comparison and the key field.
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (lines[0] != kTrustHeader) return fail(invalid("file header is unknown"));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Skips blank lines, including the empty piece after the final newline that trust_file_text
    // writes.
    if (lines[i].empty()) continue;
    if (auto parsed = parse_line(store, lines[i]); !parsed) return fail(parsed.error());
  }
  return store;
}

Result<std::string, IdentityError> trust_file_text(const TrustStore& store) {
  std::string text(kTrustHeader);
  text += '\n';
  for (const auto& [device_id, entry] : store.entries) {
    text += trust_state_word(entry.state);
    text += ' ';
    text += device_id_hex(device_id);
    text += ' ';
    text += device_id_hex(entry.public_key);
    text += '\n';
  }
  // Uses the same limit as read_trust_store, so a file too large to be loaded again is never
  // written.
  if (text.size() > kTrustFileLimit) return fail(IdentityError::of(IdentityErrorKind::trust_store_full));
  return text;
}

// Needs file_system to be set. The text is built in full first, so a store that is too large fails
// before the file is touched.
Result<void, IdentityError> serialize_trust_store(const TrustStore& store) {
  auto text = trust_file_text(store);
  if (!text) return fail(text.error());
  return write_trust_file(store.path, *text, store.folder_flush_notice, *store.file_system);
}

Result<void, IdentityError> write_trust_file(const std::filesystem::path& path, std::string_view text,
                                             const FolderFlushNotice& notice, FileSystem& fs) {
  return detail::write_private_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      "create_identity_directory", {"create_trust_temp", "write_trust", "commit_trust"},
      "sync_trust_directory", notice, fs);
}

bool is_device_verified(const TrustStore& store, const Bytes32& device_id) {
  auto it = store.entries.find(device_id);
  return it != store.entries.end() && it->second.state == TrustState::verified;
}

// A blocked device also gives nullopt, although its key is stored.
std::optional<Bytes32> verified_public_key(const TrustStore& store, const Bytes32& device_id) {
  auto it = store.entries.find(device_id);
  if (it == store.entries.end() || it->second.state != TrustState::verified) return std::nullopt;
  return it->second.public_key;
}

// The key is compared before the state, so a blocked id that shows up with another key gives
// mismatch, not blocked. An id without an entry gives unknown, unless it already differs from the
// expected one.
TrustDecision trust_decision(const TrustStore& store, const PeerKey& peer,
                             const std::optional<Bytes32>& expected_device_id) {
  if (expected_device_id && *expected_device_id != peer.device_id) return TrustDecision::mismatch;
  auto it = store.entries.find(peer.device_id);
  if (it == store.entries.end()) return TrustDecision::unknown;
  if (it->second.public_key != peer.public_key) return TrustDecision::mismatch;
  return it->second.state == TrustState::verified ? TrustDecision::verified : TrustDecision::blocked;
}

Result<void, IdentityError> record_trust_decision(TrustStore& store, const PeerKey& peer,
                                                  PeerDecision decision) {
  if (decision == PeerDecision::reject) return fail(IdentityError::of(IdentityErrorKind::rejected));
  // Only a new device needs a free place; one already listed can change state while the store is
  // full.
  if (!store.entries.contains(peer.device_id) && store.entries.size() >= kTrustStoreCapacity) {
    return fail(IdentityError::of(IdentityErrorKind::trust_store_full));
  }
  const auto state = decision == PeerDecision::accept ? TrustState::verified : TrustState::blocked;
  // Memory must not trust (or block) a peer the file does not: a failed save
  // puts back the entry as it was, or none.
  std::optional<TrustEntry> previous;
  if (auto it = store.entries.find(peer.device_id); it != store.entries.end()) previous = it->second;
  // Replaces state and key together, so accepting a blocked peer turns its entry into a verified
  // one.
  store.entries.insert_or_assign(peer.device_id, TrustEntry{state, peer.public_key});
  if (auto saved = serialize_trust_store(store); !saved) {
    if (previous) {
      store.entries.insert_or_assign(peer.device_id, *previous);
    } else {
      store.entries.erase(peer.device_id);
    }
    return saved;
  }
  // A saved block still returns an error of kind blocked, so callers must look at the kind to tell
  // it from a failed save, as record_peer_trust does.
  if (decision == PeerDecision::block) return fail(IdentityError::of(IdentityErrorKind::blocked));
  return {};
}

// An absent or verified device is left alone and counts as success, without writing the file.
Result<void, IdentityError> remove_blocked_entry(TrustStore& store, const Bytes32& device_id) {
  auto it = store.entries.find(device_id);
  if (it == store.entries.end() || it->second.state != TrustState::blocked) return {};
  store.entries.erase(it);
  return serialize_trust_store(store);
}

namespace {
// An empty state means no filter.
std::vector<Bytes32> ids_where(const TrustStore& store, std::optional<TrustState> state) {
  std::vector<Bytes32> out;
  for (const auto& [device_id, entry] : store.entries) {
    if (!state || entry.state == *state) out.push_back(device_id);
  }
  return out;
}
}  // namespace

// Returns each id in the store, blocked ones included; verified_device_ids gives only the verified
// ones.
std::vector<Bytes32> list_trusted_device_ids(const TrustStore& store) {
  return ids_where(store, std::nullopt);
}
std::vector<Bytes32> verified_device_ids(const TrustStore& store) {
  return ids_where(store, TrustState::verified);
}
std::vector<Bytes32> blocked_device_ids(const TrustStore& store) {
  return ids_where(store, TrustState::blocked);
}

}  // namespace tarnuvo::identity
