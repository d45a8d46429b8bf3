#pragma once
// Native selection leases: a platform layer that grants files and folders by
// handle or scoped URI registers a lease and hands the engine a token in place
// of a path. Two process-wide registries (folder leases, file leases), the
// token forms, claims by a transfer and the release paths.
//
// Lock order: the file-lease lock first, the folder-lease lock second. No
// registry lock is held while a platform callback runs.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/common/thread_group.hpp"
#include "tarnuvo/files/error.hpp"
#include "tarnuvo/files/system.hpp"

namespace tarnuvo::files {

inline constexpr std::string_view kFileLeasePrefix = "native-fd:v1:";
inline constexpr std::string_view kDirectoryLeasePrefix = "native-dir:v1:";
inline constexpr std::string_view kDirectoryFilePrefix = "native-dir-file:v1:";
inline constexpr std::size_t kMaxDirectoryLeases = 8;
// The longest wait for the platform's opener or releaser.
inline constexpr std::chrono::seconds kPlatformCallbackWait{120};

// The platform's two functions, installed together (one owner: the slot).
// `open_callback` turns a locator into a file lease token; `release_callback`
// is told about each folder lease the engine gave back. The futures must not
// block in their destructors (use std::promise, not std::async).
struct NativeSourceCallbacks {
  std::function<std::future<std::string>(std::string locator)> open_callback;
  std::function<std::future<bool>(std::string lease_id)> release_callback;
};

// Installs the pair, replacing an earlier one. Never fails.
void watch_directory_files(NativeSourceCallbacks callbacks);

bool is_lease_token(std::string_view locator);
// True when any locator is a lease token by its prefix alone.
bool has_lease_tokens(std::span<const std::string> locators);
// The folder lease id a "native-dir:v1:" or "native-dir-file:v1:" token names.
std::optional<std::string> directory_lease_id(std::string_view token);
// "native-fd:v1:" + id (up to the first ":" after the prefix); any other text is its own key.
std::string file_lease_key(std::string_view token);
// The platform URI ("content://", "ios-scoped:v1:") inside a file or folder-file token.
std::optional<std::string> lease_token_uri(std::string_view token);

// Fails with kind invalid_lease or limit.
Result<std::string, LeaseError> register_native_directory_lease(std::string_view id);
bool release_native_directory_lease(std::string_view token);
void release_native_file_lease(std::string_view token);

// Handles owned by the caller; fails with kind source_permission, or
// permission_denied or io_failed (with the failed call) from the resolution.
Result<UniqueFd, LeaseError> resolve_file_lease(std::string_view token);
Result<UniqueFd, LeaseError> open_leased_source(std::string_view locator);
Result<UniqueFd, LeaseError> open_directory_lease_source(std::string_view locator);
Result<UniqueFd, LeaseError> open_uri_source(std::string_view locator);

// Every lease token of the selection names a registered lease.
bool check_selection_leases(std::span<const std::string> locators);

// Claims every lease the selection names for `transfer_id`, all or nothing
// (kind source_permission).
Result<void, LeaseError> claim_selection_leases(std::string_view transfer_id,
                                                 std::span<const std::string> locators);
// Removes the file leases owned by `owner`.
void release_leases_for(std::string_view owner);
// Removes the folder leases owned by `owner` and tells the platform about each,
// in ascending id order, one after the other (each wait bounded).
void release_selection_leases(std::string_view owner);
// The same on a thread of `threads` (the engine's, which its stop joins), for
// when the engine runtime is gone; here, once the group takes no more.
void release_selection_leases_on_thread(ThreadGroup& threads, std::string owner);

// Test hooks: the desktop installs no callbacks and registers no file leases.
namespace lease_testing {
void insert_file_lease(std::string key, UniqueFd file);
// Empties both registries and the callback slot.
void reset();
// Nothing when the id is not registered; else its owner (maybe none).
std::optional<std::optional<std::string>> directory_owner(std::string_view id);
std::optional<std::optional<std::string>> file_owner(std::string_view key);
std::vector<std::string> directory_ids();
void set_callback_wait(std::chrono::milliseconds wait);
}  // namespace lease_testing

}  // namespace tarnuvo::files
