#pragma once
// The display of an X test program of the main program, and what its tests
// share.
#include <gtest/gtest.h>

#include <string>

#include "tarnuvo/host/testing/x_test_env.hpp"

namespace tarnuvo::host::testing {

// The first output line of `command` on the session, trimmed.
inline std::string firstLine(const std::string& command) {
  std::string out = session->run(command).output;
  auto end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

}  // namespace tarnuvo::host::testing
