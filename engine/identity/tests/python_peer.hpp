/*
 * Lets tests call a Python script and use what it prints. A test first skips itself through the
 * macro when the interpreter or its module is absent, then calls python_keygen or python_peer and
 * turns hex fields into bytes with unhex.
 */
#pragma once
// Runs the python3-cryptography peer of tests/data/peer.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::identity::testing {

inline bool have_python_peer() {
  auto probe = tarnuvo::testing::run_command(std::string(tarnuvo::testing::kSystemPython) +
                                             " -c 'import cryptography' 2>/dev/null");
  return probe.exit_code == 0;
}

// Runs one command of the peer and returns its output without the line feed.
inline std::string python_peer(const std::vector<std::string>& args) {
  std::string command = std::string(tarnuvo::testing::kSystemPython) + " " +
                        tarnuvo::testing::shell_quote(std::string(TARNUVO_TEST_DATA_DIR) + "/peer.py");
  for (const auto& arg : args) command += " " + tarnuvo::testing::shell_quote(arg);
  auto result = tarnuvo::testing::run_command(command);
  EXPECT_EQ(result.exit_code, 0) << command;
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

struct PythonKey {
  std::string seed_hex;
  std::string public_key_hex;
  std::string pkcs8_v1_hex;
};

inline PythonKey python_keygen() {
  auto line = python_peer({"keygen"});
  PythonKey key;
  auto first = line.find(' ');
  // The reply is three fields parted by single spaces. For "ab cd ef", first is 2 and second is 5,
  // so the middle field is substr(3, 2).
  auto second = line.find(' ', first + 1);
  key.seed_hex = line.substr(0, first);
  key.public_key_hex = line.substr(first + 1, second - first - 1);
  key.pkcs8_v1_hex = line.substr(second + 1);
  return key;
}

inline std::vector<std::uint8_t> unhex(const std::string& text) {
  auto bytes = tarnuvo::from_hex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// This is a macro because GTEST_SKIP returns from the function it is expanded in; inside a helper
// function it would leave the helper and the test would run on.
#define SKIP_WITHOUT_PYTHON_PEER()                                                     \
  if (!::tarnuvo::identity::testing::have_python_peer())                               \
  GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not installed"

}  // namespace tarnuvo::identity::testing
