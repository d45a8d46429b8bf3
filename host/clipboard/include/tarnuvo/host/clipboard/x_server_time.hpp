#pragma once
// The X server's clock, read on a connection of its own: what a claim on a
// selection (or a window's user time) is measured against.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnuvo::host {

// The server's time now: a window made for the purpose on a connection of
// its own to `display` (empty: $DISPLAY), a zero-length append to one of its
// properties, and the time of the PropertyNotify that causes. One round
// trip; nothing without a server.
std::optional<std::uint32_t> x_server_time(const std::string& display = {});

// Whether X time `a` is later than `b`. The clock wraps after 2^32 ms, so
// the nearer way round counts.
constexpr bool x_time_later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace tarnuvo::host
