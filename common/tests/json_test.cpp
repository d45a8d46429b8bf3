// The one JSON reader: where each value starts, the two ways with a
// repeated name, the nesting bound (also far past it), the byte-order mark,
// and where and why a refusal happened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "tarnuvo/common/json.hpp"

namespace tarnuvo::jsondoc {
namespace {

TEST(JsonReaderTest, ValuesKnowTheLineTheyStartOn) {
  const std::string text = "{\n  \"a\": 12,\n  \"b\": [\n    true,\n    \"x\"\n  ],\n  \"c\": -3.5\n}\n";
  auto value = read(text);
  ASSERT_TRUE(value) << value.error().describe();
  EXPECT_EQ(value->line, 1u);
  ASSERT_EQ(value->object.size(), 3u);
  EXPECT_EQ(value->object[0].value.line, 2u);  // a number is known only from the byte after it
  EXPECT_EQ(value->object[1].value.line, 3u);
  EXPECT_EQ(value->object[1].value.array[0].line, 4u);
  EXPECT_EQ(value->object[1].value.array[1].line, 5u);
  EXPECT_EQ(value->object[2].value.line, 7u);
  EXPECT_EQ(value->object[2].value.number, -3.5);
  EXPECT_FALSE(value->object[2].value.integer);
}

TEST(JsonReaderTest, ANumberBeyondADoubleReadsAsInfiniteAndOnlyOneBeyondALongDoubleIsRefused) {
  auto huge = read("[1e400, -1e999, 0.1, 2.2250738585072011e-308]");
  ASSERT_TRUE(huge) << huge.error().describe();
  EXPECT_EQ(huge->array[0].number, std::numeric_limits<double>::infinity());
  EXPECT_EQ(huge->array[1].number, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(huge->array[2].number, std::strtod("0.1", nullptr));
  EXPECT_EQ(huge->array[3].number, std::strtod("2.2250738585072011e-308", nullptr));
  auto refused = read("[1e5000]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "json.syntax");
  EXPECT_NE(refused.error().reason.find("1e5000"), std::string::npos) << refused.error().reason;
}

TEST(JsonReaderTest, ARepeatedNameIsKeptOrRefusedWhereItStands) {
  const std::string text = "{\"a\": 1,\n \"b\": {\"a\": 2},\n \"a\": 3}";
  auto kept = read(text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->object.size(), 3u);
  EXPECT_EQ(kept->find("a")->integer, 3);
  // The same name in another object is no repetition.
  auto refused = read(text, {.repeated_names = RepeatedNames::refuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "json.repeated_name");
  EXPECT_EQ(refused.error().line, 3u);
  EXPECT_NE(refused.error().reason.find("\"a\""), std::string::npos) << refused.error().reason;
  EXPECT_TRUE(read("{\"a\": 1, \"b\": {\"a\": 2}}", {.repeated_names = RepeatedNames::refuse}));
}

TEST(JsonReaderTest, NestingIsBoundedAndFarDeeperInputIsRefusedAtTheBound) {
  struct Case {
    int max_depth;
    int depth;
    bool read;
  };
  const Case cases[] = {{64, 64, true}, {64, 65, false}, {32, 32, true}, {32, 33, false}, {64, 1'000'000, false}};
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "0";
    for (int i = c.depth - 1; i >= 0; --i) text += i % 2 ? "}" : "]";
    auto value = read(text, {.max_depth = c.max_depth});
    EXPECT_EQ(value.has_value(), c.read) << c.max_depth << " " << c.depth;
    if (!value) {
      EXPECT_EQ(value.error().code(), "json.too_deep");
      // At the opening bracket one past the bound: "[" and "{\"k\":" take 3
      // bytes a level on average.
      EXPECT_EQ(value.error().offset, static_cast<std::size_t>(3 * c.max_depth)) << c.max_depth;
    }
  }
}

TEST(JsonReaderTest, AByteOrderMarkIsSkippedOnlyWhenAllowed) {
  const std::string text = "\xEF\xBB\xBF{\"a\": \"b\"}";
  auto refused = read(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "json.byte_order_mark");
  auto skipped = read(text, {.byte_order_mark = true});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->find("a")->string, "b");
  EXPECT_FALSE(read("\xEF\xBB\xBF\xEF\xBB\xBF{}", {.byte_order_mark = true}));
}

TEST(JsonReaderTest, ARefusalSaysWhereAndWhy) {
  struct Case {
    const char* text;
    std::size_t offset;
    std::uint32_t line;
    std::uint32_t column;
  };
  const Case cases[] = {
      {"{\"a\": 1,}", 8, 1, 9},          // a member name was due
      {"[1,\n 2,\n tru]", 12, 3, 5},     // the literal breaks at the bracket
      {"\"caf\xC3\"", 5, 1, 6},          // ill-formed UTF-8
      {"{\"a\": 1} x", 9, 1, 10},        // something after the document
      {"", 0, 1, 1},
  };
  for (const Case& c : cases) {
    auto value = read(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().code(), "json.syntax") << c.text;
    EXPECT_EQ(value.error().offset, c.offset) << c.text << ": " << value.error().describe();
    EXPECT_EQ(value.error().line, c.line) << c.text;
    EXPECT_EQ(value.error().column, c.column) << c.text;
    EXPECT_FALSE(value.error().reason.empty());
    EXPECT_EQ(value.error().reason.find("json.exception"), std::string::npos) << value.error().reason;
  }
}

}  // namespace
}  // namespace tarnuvo::jsondoc
