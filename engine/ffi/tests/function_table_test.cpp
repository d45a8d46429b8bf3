/*
 * Pins the engine's function table as callers depend on it: ids count up from 1 in name order,
 * lookup by id agrees with the table, and the answer families and the interface fingerprint keep
 * their recorded values.
 */
#include "tarnuvo/ffi/function_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tarnuvo::ffi {
namespace {

TEST(FunctionTable, IdsFollowTheSortedNames) {
  const auto table = function_table();
  ASSERT_EQ(table.size(), 42u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, static_cast<std::int32_t>(i + 1));
    // Addresses are compared, not contents, so lookup has to hand back the table's own entry
    // rather than a copy of it.
    EXPECT_EQ(find_function(table[i].id), &table[i]);
    if (i > 0) {
      EXPECT_LT(table[i - 1].name, table[i].name) << table[i].name;
    }
  }
  EXPECT_EQ(find_function(0), nullptr);
  EXPECT_EQ(find_function(43), nullptr);
  EXPECT_EQ(find_function(-1), nullptr);
}

TEST(FunctionTable, FamiliesHaveTheirMembers) {
  // The six lists together hold 42 ids without a repeat. Ids follow name order, so a function
  // added between two names shifts the later ids here too.
  std::map<AnswerFamily, std::vector<std::int32_t>> families;
  for (const auto& info : function_table()) families[info.family].push_back(info.id);
  EXPECT_EQ(families[AnswerFamily::command_result],
            (std::vector<std::int32_t>{1, 3, 4, 5, 8, 9, 10, 17, 20, 21, 28, 29, 30, 31, 32, 34, 37, 38}));
  EXPECT_EQ(families[AnswerFamily::text_error],
            (std::vector<std::int32_t>{2, 13, 14, 15, 18, 22, 23, 24, 26, 27, 33, 35, 36}));
  EXPECT_EQ(families[AnswerFamily::value], (std::vector<std::int32_t>{6, 7, 11, 25}));
  EXPECT_EQ(families[AnswerFamily::nothing], (std::vector<std::int32_t>{16, 19}));
  EXPECT_EQ(families[AnswerFamily::stream], (std::vector<std::int32_t>{12, 39, 42}));
  EXPECT_EQ(families[AnswerFamily::callback_registration], (std::vector<std::int32_t>{40, 41}));
}

// A change of the interface (an id, an argument, a record's fields) changes
// this value; update it on purpose together with the interface side.
TEST(FunctionTable, FingerprintIsPinned) {
  EXPECT_EQ(interface_fingerprint(), "d321ae176b787dddfd7f31de9fdebedfacbfb1abe9b07e0f9c630a7747fc89d4");
}

}  // namespace
}  // namespace tarnuvo::ffi
