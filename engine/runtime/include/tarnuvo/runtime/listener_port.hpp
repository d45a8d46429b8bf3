#pragma once
// The session listener's port record and its bind at start-up.
//
// The record "listener-port.v1" in the support folder holds the port of the
// last listener as two lines: "TRANSFER-LISTENER-PORT-V1" and the port in
// decimal, each ended by a line feed. Start-up prefers a requested port, then
// the recorded one, then any free port, and rewrites the record when the port
// changed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/files/system.hpp"
#include "tarnuvo/runtime/error.hpp"

namespace tarnuvo::runtime {

inline constexpr std::string_view kListenerPortFileName = "listener-port.v1";
inline constexpr std::string_view kListenerPortHeader = "TRANSFER-LISTENER-PORT-V1";

// The recorded port; none when the record is missing, unreadable or malformed.
std::optional<std::uint16_t> load_listener_port(const std::filesystem::path& support_directory);

// Writes the record through a temporary file ("listener-port.v1.<pid>.tmp"),
// flushed and renamed over the old record. When any step fails, the old
// record stays untouched and the first failed step comes back
// ("create_port_record", "write_port_record", "sync_port_record",
// "close_port_record", "rename_port_record").
Result<void, IoError> save_listener_port(const std::filesystem::path& support_directory, std::uint16_t port);

struct ListenerBinding {
  files::UniqueFd socket;  // listening on 0.0.0.0:port, non-blocking
  std::uint16_t port = 0;
  bool port_reused = false;  // the requested or the recorded port was bound
};

// A listening TCP socket on 0.0.0.0 and `port` (0: any free port), with
// address reuse; the failed call ("socket", "set_address_reuse", "bind",
// "listen") and its errno otherwise.
Result<files::UniqueFd, IoError> bind_listening_socket(std::uint16_t port);

// Binds the session listener: the requested port, else the recorded port,
// else any free port. Fails with "dashboard.listener_bind",
// "dashboard.listener_configure" or "dashboard.listener_address", each with
// the failed call and its errno.
Result<ListenerBinding, EngineError> bind_session_listener(const std::filesystem::path& support_directory,
                                                          std::optional<std::uint16_t> requested_port);

}  // namespace tarnuvo::runtime
