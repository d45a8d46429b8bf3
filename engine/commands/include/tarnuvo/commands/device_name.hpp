#pragma once
// This device's display name: its rules, its file "device-name.v1" in the
// support folder (the marker line, then the name and a line feed), and the
// rename that makes discovery, the snapshot and new handshakes use it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tarnuvo/commands/error.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::commands {

inline constexpr std::string_view kDeviceNameFileName = "device-name.v1";
inline constexpr std::string_view kDeviceNameMarker = "TRANSFER-DEVICE-NAME-V1";
inline constexpr std::size_t kMaxDeviceNameBytes = 128;
inline constexpr std::size_t kMaxDeviceNameClusters = 32;
inline constexpr std::string_view kInvalidDeviceName = "dashboard.invalid_device_name";
inline constexpr std::string_view kDeviceNameStorage = "dashboard.device_name_storage";

// The name with white space trimmed at both ends: no control or
// bidirectional formatting character anywhere, 1 to 128 bytes and at most 32
// user-perceived characters; else "dashboard.invalid_device_name".
Result<std::string, CommandError> validate_device_name(std::string_view text);

// Validates and writes the name file atomically (a temporary file of its
// own, removed on every failure); "dashboard.device_name_storage" when the
// folder or the file cannot be written, with the failed call as its cause.
// The file is written through `fs`.
Result<std::string, CommandError> store_device_name(const std::filesystem::path& support, std::string_view name,
                                                    FileSystem& fs = file_system());

// The stored name; without a file, `proposed` stored. A damaged file, or one
// whose name breaks a rule, is "dashboard.device_name_storage" (a failed
// read carries the call as its cause). A store of `proposed` goes through `fs`.
Result<std::string, CommandError> load_device_name(const std::filesystem::path& support, std::string_view proposed,
                                                   FileSystem& fs = file_system());

// Renames this device; `context` null: the engine has not started.
state::DashboardCommandResult update_local_device_display_name(std::shared_ptr<state::EngineContext> context,
                                                               std::string_view name);

}  // namespace tarnuvo::commands
