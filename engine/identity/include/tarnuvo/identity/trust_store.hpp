#pragma once
// The trust store: the pinned public key of every peer the user accepted
// (verified) or blocked, keyed by device id, and its file "peer.trust".
//
// The store holds no lock of its own; the engine keeps it in a
// `SharedTrustStore`, whose one mutex every user holds for the whole of a
// lookup or a change, save included.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/identity/errors.hpp"

namespace tarnuvo::identity {

inline constexpr std::string_view kTrustFileName = "peer.trust";
inline constexpr std::string_view kTrustHeader = "TRANSFER-TRUST-V1";
inline constexpr std::size_t kTrustFileLimit = 65536;
inline constexpr std::size_t kTrustStoreCapacity = 256;

enum class TrustState : std::uint8_t { verified, blocked };

// "verified" or "blocked", as in the trust file and the devices table.
std::string_view trust_state_word(TrustState state);

struct TrustEntry {
  TrustState state = TrustState::verified;
  Bytes32 public_key{};
  bool operator==(const TrustEntry&) const = default;
};

// The answer of `trust_decision`, with its fixed numbers.
enum class TrustDecision : std::uint8_t { unknown = 0, verified = 1, mismatch = 2, blocked = 3 };

// What is decided about an authenticated peer.
enum class PeerDecision : std::uint8_t { accept, reject, block };

// A peer that passed the authentication proof: its device id is BLAKE3 of
// its public key.
struct PeerKey {
  Bytes32 device_id{};
  Bytes32 public_key{};
};

struct TrustStore {
  std::filesystem::path path;
  // Ordered by the device id's bytes, ascending.
  std::map<Bytes32, TrustEntry> entries;
  // Told of a save whose folder flush failed after the file was in place.
  FolderFlushNotice folder_flush_notice;
  // Every save writes through this file system; never null.
  FileSystem* file_system = &tarnuvo::file_system();
};

// Reads the trust file; a missing file gives an empty store with that path,
// which saves through `fs`.
Result<TrustStore, IdentityError> read_trust_store(std::filesystem::path path,
                                                   FileSystem& fs = tarnuvo::file_system());

// The file text of a store (header, then one line per entry in ascending
// device id order); kind trust_store_full above 65536 bytes.
Result<std::string, IdentityError> trust_file_text(const TrustStore& store);

// Writes the store to its path (atomic replacement) through its file system.
Result<void, IdentityError> serialize_trust_store(const TrustStore& store);

Result<void, IdentityError> write_trust_file(const std::filesystem::path& path, std::string_view text,
                                             const FolderFlushNotice& notice = {},
                                             FileSystem& fs = tarnuvo::file_system());

bool is_device_verified(const TrustStore& store, const Bytes32& device_id);
std::optional<Bytes32> verified_public_key(const TrustStore& store, const Bytes32& device_id);

TrustDecision trust_decision(const TrustStore& store, const PeerKey& peer,
                             const std::optional<Bytes32>& expected_device_id = std::nullopt);

// Accept pins the peer as verified, block as blocked (then fails with kind
// blocked once the block is saved), reject fails with kind rejected and
// touches nothing. A save failure is returned and leaves the store in memory
// as it was (the previous entry, or none).
Result<void, IdentityError> record_trust_decision(TrustStore& store, const PeerKey& peer,
                                                  PeerDecision decision);

// Removes a blocked entry and saves; a verified or absent device is left
// alone and nothing is written.
Result<void, IdentityError> remove_blocked_entry(TrustStore& store, const Bytes32& device_id);

// Device ids in ascending order: every entry, the verified ones, the blocked ones.
std::vector<Bytes32> list_trusted_device_ids(const TrustStore& store);
std::vector<Bytes32> verified_device_ids(const TrustStore& store);
std::vector<Bytes32> blocked_device_ids(const TrustStore& store);

// The trust store behind the one mutex the engine shares it under. Every
// lookup or change, with its save, runs inside `with_lock`.
class SharedTrustStore {
 public:
  explicit SharedTrustStore(TrustStore store) : store_(std::move(store)) {}

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(store_);
  }

 private:
  std::mutex mutex_;
  TrustStore store_;
};

}  // namespace tarnuvo::identity
