#pragma once
// Sizes the sending tests state their files and windows in.
#include <cstdint>

namespace tarnuvo::send::test_support {

inline constexpr std::uint64_t MiB = 1024 * 1024;

}  // namespace tarnuvo::send::test_support
