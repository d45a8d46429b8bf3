/*
 * Keeps two process-wide registries, one of open file descriptors and one of directory ids, and
 * works with text tokens that name their entries. A lease starts unowned, and
 * claim_selection_leases ties it to a transfer id. From then on the two native release functions
 * leave it alone until the transfer's own release call drops it. Opening a platform locator asks
 * the installed callback for a file token, duplicates the descriptor registered under it and drops
 * the entry. Each registry has its own mutex, and code that holds both takes the file lock first.
 * Callbacks run with no registry lock held.
 */
#include "tarnuvo/files/leases.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tarnuvo/common/thread_group.hpp"

namespace tarnuvo::files {
namespace {

struct DirectoryLease {
  // Transfer id that claimed the lease; empty means it is unclaimed and may still be released by
  // its token.
  std::optional<std::string> owner;
};

struct FileLease {
  std::optional<std::string> owner;
  // Held through a pointer so a release can move the descriptor out of the map and let it close
  // after the registry lock is dropped.
  std::shared_ptr<UniqueFd> file;
};

struct DirectoryRegistry {
  std::mutex lock;
  std::map<std::string, DirectoryLease, std::less<>> leases;
};

struct FileRegistry {
  std::mutex lock;
  std::map<std::string, FileLease, std::less<>> leases;
};

struct CallbackSlot {
  std::mutex lock;
  std::shared_ptr<NativeSourceCallbacks> callbacks;
};

// Allocated once and never deleted, so the registry stays usable for threads still running while
// static objects are destroyed at exit.
DirectoryRegistry& directories() {
  static auto* registry = new DirectoryRegistry;
  return *registry;
}

FileRegistry& files_registry() {
  static auto* registry = new FileRegistry;
  return *registry;
}

CallbackSlot& callback_slot() {
  static auto* slot = new CallbackSlot;
  return *slot;
}

std::atomic<std::int64_t> callback_wait_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kPlatformCallbackWait).count()};

std::chrono::milliseconds callback_wait() {
  return std::chrono::milliseconds(callback_wait_ms.load(std::memory_order_relaxed));
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool is_file_token(std::string_view locator) { return starts_with(locator, kFileLeasePrefix); }

bool is_platform_uri(std::string_view text) {
  return starts_with(text, "content://") || starts_with(text, "ios-scoped:v1:");
}

// Accepts 1 to 64 ASCII letters, digits or hyphens. A colon must stay out, since
// directory_lease_id ends the id at the first colon of a directory file token.
bool valid_directory_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

LeaseError no_lease_permission() { return LeaseError::of(LeaseErrorKind::source_permission); }

std::shared_ptr<NativeSourceCallbacks> current_callbacks() {
  auto& slot = callback_slot();
  std::lock_guard guard(slot.lock);
  return slot.callbacks;
}

}  // namespace

void watch_directory_files(NativeSourceCallbacks callbacks) {
  auto fresh = std::make_shared<NativeSourceCallbacks>(std::move(callbacks));
  auto& slot = callback_slot();
  // Declared outside the block so the replaced callbacks, with whatever they captured, are
  // destroyed after the slot lock is dropped.
  std::shared_ptr<NativeSourceCallbacks> old;
  {
    std::lock_guard guard(slot.lock);
    old = std::exchange(slot.callbacks, std::move(fresh));
  }
}

bool is_lease_token(std::string_view locator) {
  return starts_with(locator, kFileLeasePrefix) || starts_with(locator, kDirectoryLeasePrefix) ||
         starts_with(locator, kDirectoryFilePrefix);
}

bool has_lease_tokens(std::span<const std::string> locators) {
  return std::any_of(locators.begin(), locators.end(),
                     [](const std::string& locator) { return is_lease_token(locator); });
}

std::optional<std::string> directory_lease_id(std::string_view token) {
  if (starts_with(token, kDirectoryLeasePrefix))
    return std::string(token.substr(kDirectoryLeasePrefix.size()));
  if (starts_with(token, kDirectoryFilePrefix)) {
    auto rest = token.substr(kDirectoryFilePrefix.size());
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, colon));
  }
  return std::nullopt;
}

std::string file_lease_key(std::string_view token) {
  if (!is_file_token(token)) return std::string(token);
  auto colon = token.find(':', kFileLeasePrefix.size());
  return std::string(token.substr(0, colon));
}

std::optional<std::string> lease_token_uri(std::string_view token) {
  std::string_view rest;
  if (starts_with(token, kFileLeasePrefix))
    rest = token.substr(kFileLeasePrefix.size());
  else if (starts_with(token, kDirectoryFilePrefix))
    rest = token.substr(kDirectoryFilePrefix.size());
  else
    return std::nullopt;
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto uri = rest.substr(colon + 1);
  if (!is_platform_uri(uri)) return std::nullopt;
  return std::string(uri);
}

Result<std::string, LeaseError> register_native_directory_lease(std::string_view id) {
  if (!valid_directory_id(id)) return fail(LeaseError::of(LeaseErrorKind::invalid_lease));
  auto& registry = directories();
  std::lock_guard guard(registry.lock);
  // A duplicate id is refused with the same limit error as a full registry, so an existing lease
  // and its owner are not overwritten.
  if (registry.leases.size() >= kMaxDirectoryLeases || registry.leases.contains(id))
    return fail(LeaseError::of(LeaseErrorKind::limit));
  registry.leases.emplace(std::string(id), DirectoryLease{});
  return std::string(kDirectoryLeasePrefix) + std::string(id);
}

bool release_native_directory_lease(std::string_view token) {
  auto id = directory_lease_id(token);
  if (!id) return false;
  auto& registry = directories();
  std::lock_guard guard(registry.lock);
  auto it = registry.leases.find(*id);
  // A claimed lease is left for release_selection_leases, so a release by token cannot pull it
  // from under its transfer.
  if (it == registry.leases.end() || it->second.owner) return false;
  registry.leases.erase(it);
  return true;
}

void release_native_file_lease(std::string_view token) {
  std::string key = file_lease_key(token);
  // Declared before the guard, so it is destroyed after it and the close happens outside the lock.
  std::shared_ptr<UniqueFd> released;
  auto& registry = files_registry();
  std::lock_guard guard(registry.lock);
  auto it = registry.leases.find(key);
  if (it == registry.leases.end() || it->second.owner) return;
  released = std::move(it->second.file);
  registry.leases.erase(it);
}

Result<UniqueFd, LeaseError> resolve_file_lease(std::string_view token) {
  std::string key = file_lease_key(token);
  auto& registry = files_registry();
  std::lock_guard guard(registry.lock);
  auto it = registry.leases.find(key);
  if (it == registry.leases.end() || !it->second.file)
    return fail(no_lease_permission());
  // The caller gets its own descriptor, which outlives the lease, but both refer to one open file
  // and therefore share one read offset.
  UniqueFd duplicate(::fcntl(it->second.file->get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate) return fail(LeaseError::duplicate_failed(errno));
  return duplicate;
}

Result<UniqueFd, LeaseError> open_leased_source(std::string_view locator) {
  // The local shared pointer keeps the callbacks alive for the whole wait, even if they are
  // replaced meanwhile.
  auto callbacks = current_callbacks();
  if (!callbacks || !callbacks->open_callback) return fail(no_lease_permission());
  std::future<std::string> pending = callbacks->open_callback(std::string(locator));
  // A platform that never answers must not hang the send.
  if (!pending.valid() || pending.wait_for(callback_wait()) != std::future_status::ready)
    return fail(no_lease_permission());
  std::string answer;
  try {
    answer = pending.get();
  } catch (...) {
    return fail(no_lease_permission());
  }
  if (!is_file_token(answer)) return fail(no_lease_permission());
  auto resolved = resolve_file_lease(answer);
  // The entry is dropped whether or not the duplication worked, unless a transfer has claimed it.
  // The duplicate in resolved stays open.
  release_native_file_lease(answer);
  return resolved;
}

Result<UniqueFd, LeaseError> open_directory_lease_source(std::string_view locator) {
  auto id = directory_lease_id(locator);
  if (!id) return fail(no_lease_permission());
  bool registered = false;
  {
    auto& registry = directories();
    std::lock_guard guard(registry.lock);
    registered = registry.leases.contains(*id);
  }
  if (!registered) return fail(no_lease_permission());
  return open_leased_source(locator);
}

Result<UniqueFd, LeaseError> open_uri_source(std::string_view locator) {
  if (!is_platform_uri(locator)) return fail(no_lease_permission());
  return open_leased_source(locator);
}

// Tests presence only, not ownership, so a lease claimed by another transfer still passes here.
// Locators that carry no lease token are ignored.
bool check_selection_leases(std::span<const std::string> locators) {
  auto& file_registry = files_registry();
  auto& directory_registry = directories();
  std::lock_guard file_guard(file_registry.lock);
  bool ok = true;
  for (const auto& locator : locators) {
    if (is_file_token(locator) && !file_registry.leases.contains(file_lease_key(locator))) {
      ok = false;
      break;
    }
  }
  std::lock_guard directory_guard(directory_registry.lock);
  if (!ok) return false;
  for (const auto& locator : locators) {
    auto id = directory_lease_id(locator);
    if (id && !directory_registry.leases.contains(*id)) return false;
  }
  return true;
}

Result<void, LeaseError> claim_selection_leases(std::string_view transfer_id,
                                                 std::span<const std::string> locators) {
  // Sets fold repeats: a hundred files below one directory lease claim a single id.
  std::set<std::string> ids;
  std::set<std::string> keys;
  for (const auto& locator : locators) {
    if (auto id = directory_lease_id(locator)) ids.insert(*id);
    if (is_file_token(locator)) keys.insert(file_lease_key(locator));
  }
  auto& file_registry = files_registry();
  auto& directory_registry = directories();
  std::lock_guard file_guard(file_registry.lock);
  std::lock_guard directory_guard(directory_registry.lock);
  auto claimable = [&](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it != map.end() && (!it->second.owner || *it->second.owner == transfer_id);
  };
  // Everything is checked before the first owner is written, and both locks stay held throughout,
  // so a refused claim changes nothing. Claiming again with the same transfer id succeeds.
  for (const auto& id : ids)
    if (!claimable(directory_registry.leases, id)) return fail(no_lease_permission());
  for (const auto& key : keys)
    if (!claimable(file_registry.leases, key)) return fail(no_lease_permission());
  for (const auto& key : keys) file_registry.leases.find(key)->second.owner = std::string(transfer_id);
  for (const auto& id : ids) directory_registry.leases.find(id)->second.owner = std::string(transfer_id);
  return {};
}

void release_leases_for(std::string_view owner) {
  // Collects the descriptors ahead of the guard, so they close once it has unlocked. Directory
  // leases of the same owner are not touched here; release_selection_leases drops those.
  std::vector<std::shared_ptr<UniqueFd>> released;
  auto& registry = files_registry();
  std::lock_guard guard(registry.lock);
  for (auto it = registry.leases.begin(); it != registry.leases.end();) {
    if (it->second.owner && *it->second.owner == owner) {
      released.push_back(std::move(it->second.file));
      it = registry.leases.erase(it);
    } else {
      ++it;
    }
  }
}

void release_selection_leases(std::string_view owner) {
  // Ids are gathered first and reported after the lock is gone, since each callback may block for
  // up to the callback wait. Three callbacks that never answer cost three waits in a row.
  std::vector<std::string> removed;
  {
    auto& registry = directories();
    std::lock_guard guard(registry.lock);
    for (auto it = registry.leases.begin(); it != registry.leases.end();) {
      if (it->second.owner && *it->second.owner == owner) {
        removed.push_back(it->first);
        it = registry.leases.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto callbacks = current_callbacks();
  if (!callbacks || !callbacks->release_callback) return;
  for (const auto& id : removed) {
    std::future<bool> done = callbacks->release_callback(id);
    // The answer is ignored; a releaser that never answers costs one bounded wait.
    if (done.valid()) done.wait_for(callback_wait());
  }
}

void release_selection_leases_on_thread(ThreadGroup& threads, std::string owner) {
  // Copies the owner, because the fallback below still needs it when the thread cannot be started;
  // the release then runs, and waits, on the calling thread.
  auto body = [owner] { release_selection_leases(owner); };
  if (!threads.start(body)) release_selection_leases(owner);
}

namespace lease_testing {

void insert_file_lease(std::string key, UniqueFd file) {
  auto& registry = files_registry();
  std::lock_guard guard(registry.lock);
  // The key must have the form file_lease_key returns, or lookups by token will miss it. An
  // existing entry is replaced and its owner cleared.
  registry.leases[std::move(key)] = FileLease{std::nullopt, std::make_shared<UniqueFd>(std::move(file))};
}

void reset() {
  {
    auto& registry = files_registry();
    std::lock_guard guard(registry.lock);
    registry.leases.clear();
  }
  {
    auto& registry = directories();
    std::lock_guard guard(registry.lock);
    registry.leases.clear();
  }
  auto& slot = callback_slot();
  std::lock_guard guard(slot.lock);
  slot.callbacks.reset();
  callback_wait_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(kPlatformCallbackWait).count());
}

// The outer optional is empty when there is no such lease, the inner one when the lease exists but
// is unclaimed.
std::optional<std::optional<std::string>> directory_owner(std::string_view id) {
  auto& registry = directories();
  std::lock_guard guard(registry.lock);
  auto it = registry.leases.find(id);
  if (it == registry.leases.end()) return std::nullopt;
  return it->second.owner;
}

std::optional<std::optional<std::string>> file_owner(std::string_view key) {
  auto& registry = files_registry();
  std::lock_guard guard(registry.lock);
  auto it = registry.leases.find(key);
  if (it == registry.leases.end()) return std::nullopt;
  return it->second.owner;
}

std::vector<std::string> directory_ids() {
  auto& registry = directories();
  std::lock_guard guard(registry.lock);
  std::vector<std::string> ids;
  for (const auto& [id, lease] : registry.leases) ids.push_back(id);
  return ids;
}

void set_callback_wait(std::chrono::milliseconds wait) { callback_wait_ms.store(wait.count()); }

}  // namespace lease_testing

}  // namespace tarnuvo::files
