/*
 * Skips tests that can't run on this machine: one session pointer, shared by the whole process,
 * tells whether there is a display, and the macro reads it before it looks for the programs a test
 * names.
 */
#pragma once
// The display of a screenshot test process with Qt on X (see x_main.cpp).
#include <gtest/gtest.h>

#include "tarnuvo/host/testing/x_session.hpp"

namespace tarnuvo::screenshot::testing {

// This process's session; null while listing the tests.
extern host::testing::XSession* session;

// GTEST_SKIP returns from the enclosing function, so expand this directly in a test body or SetUp,
// before using the session; in a helper it would leave only the helper. A null session skips with
// an empty reason.
#define TARNUVO_REQUIRE_SCREENSHOT_X(...)                                                             \
  do {                                                                                                \
    if (::tarnuvo::screenshot::testing::session == nullptr ||                                         \
        !::tarnuvo::screenshot::testing::session->ready())                                            \
      GTEST_SKIP() << "no X display: "                                                                \
                   << (::tarnuvo::screenshot::testing::session                                        \
                           ? ::tarnuvo::screenshot::testing::session->error()                         \
                           : std::string());                                                          \
    if (auto missing = ::tarnuvo::host::testing::missingProgram({__VA_ARGS__}))                       \
      GTEST_SKIP() << "no " << *missing;                                                              \
  } while (false)

}  // namespace tarnuvo::screenshot::testing
