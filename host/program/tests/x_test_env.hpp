#pragma once
// The display of an X test program of the main program, and what its tests
// share.
#include <gtest/gtest.h>

#include <string>

#include "tarnuvo/host/testing/x_test_env.hpp"

namespace tarnuvo::host::testing {

// How long a test lets the real program take to end once told to: its quit
// waits a bounded time for the notification server and the engine, then
// tears down its window and, in sanitized builds, checks for leaks, all
// work that a loaded machine may stretch past half a minute.
inline constexpr int kProgramEndMs = 90'000;

// The first output line of `command` on the session, trimmed.
inline std::string firstLine(const std::string& command) {
  std::string out = session->run(command).output;
  auto end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

}  // namespace tarnuvo::host::testing
