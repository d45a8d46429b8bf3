#pragma once
// The display of an X test program, and what its tests share.
#include <gtest/gtest.h>

#include <string>

#include "tarnuvo/host/testing/x_session.hpp"

namespace tarnuvo::host::testing {

// This process's session; null while listing the tests.
extern XSession* session;

#define TARNUVO_REQUIRE_X(...)                                                             \
  do {                                                                                     \
    if (::tarnuvo::host::testing::session == nullptr || !::tarnuvo::host::testing::session->ready()) \
      GTEST_SKIP() << "no X display: "                                                     \
                   << (::tarnuvo::host::testing::session ? ::tarnuvo::host::testing::session->error() : ""); \
    if (auto missing = ::tarnuvo::host::testing::missingProgram({__VA_ARGS__}))            \
      GTEST_SKIP() << "no " << *missing;                                                   \
  } while (false)

// The first output line of `command` on the session, trimmed.
inline std::string firstLine(const std::string& command) {
  std::string out = session->run(command).output;
  auto end = out.find('\n');
  return end == std::string::npos ? out : out.substr(0, end);
}

}  // namespace tarnuvo::host::testing
