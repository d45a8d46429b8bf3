#pragma once
// Durations as whole seconds plus nanoseconds, the form they take on the wire
// and in records.
#include <chrono>
#include <compare>
#include <cstdint>

namespace tarnuvo {

struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  constexpr bool is_zero() const { return seconds == 0 && nanos == 0; }

  static constexpr Duration from_chrono(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    auto ns = static_cast<std::uint64_t>(d.count());
    return {ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)};
  }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000u, static_cast<std::uint32_t>((ms % 1000u) * 1'000'000u)};
  }
  // Saturates at the largest representable nanosecond count.
  constexpr std::chrono::nanoseconds to_chrono() const {
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000'000u - 1;
    if (seconds > max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1'000'000'000u + nanos));
  }
  constexpr std::uint64_t to_millis() const {
    return seconds * 1000u + nanos / 1'000'000u;
  }
  constexpr double to_seconds_f() const { return static_cast<double>(seconds) + nanos / 1e9; }

  constexpr auto operator<=>(const Duration&) const = default;
};

}  // namespace tarnuvo
