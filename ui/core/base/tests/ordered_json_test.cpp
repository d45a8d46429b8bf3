// The order-keeping JSON reader and writer: member order survives a round
// trip, the reader refuses what is not one strict document, and the writer
// writes what Python's json.dumps writes for the same values.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/ui/core/ordered_json.hpp"

namespace tarnuvo::ui {
namespace {

TEST(OrderedJsonTest, MemberOrderAndRepeatedNamesSurviveARoundTrip) {
  const std::string text = R"({"z":1,"a":{"k2":"x","k1":null},"m":[true,false,-7],"a":2})";
  auto value = json::parse(text);
  ASSERT_TRUE(value) << value.error().describe();
  EXPECT_EQ(json::write(*value), text);
  ASSERT_EQ(value->object.size(), 4u);
  EXPECT_EQ(value->object[0].name, "z");
  // A repeated name reads as its last value.
  ASSERT_NE(value->find("a"), nullptr);
  EXPECT_EQ(value->find("a")->integer, 2);
}

TEST(OrderedJsonTest, NumbersAreIntegersOnlyWithoutFractionOrExponentAndInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> integer;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1700000000000", 1700000000000},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {"-1", -1},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->type, json::Value::Type::number) << c.text;
    EXPECT_EQ(value->integer, c.integer) << c.text;
  }
}

TEST(OrderedJsonTest, NumbersOutsideJsonAreWrittenAsNullSoTheDocumentReadsBack) {
  struct Case {
    double number;
    const char* written;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::infinity(), "[null]"},
      {-std::numeric_limits<double>::infinity(), "[null]"},
      {std::numeric_limits<double>::quiet_NaN(), "[null]"},
      {0.5, "[0.5]"},
  };
  for (const auto& c : cases) {
    json::Value number;
    number.type = json::Value::Type::number;
    number.number = c.number;
    json::Value array;
    array.type = json::Value::Type::array;
    array.array.push_back(number);
    const std::string text = json::write(array);
    EXPECT_EQ(text, c.written) << c.number;
    EXPECT_TRUE(json::parse(text)) << text;
  }
  // A number too large for a double reads as infinite; written again, it is
  // still a document.
  auto huge = json::parse("{\"a\":1e999,\"b\":-1e999}");
  ASSERT_TRUE(huge);
  const std::string rewritten = json::write(*huge);
  EXPECT_EQ(rewritten, "{\"a\":null,\"b\":null}");
  EXPECT_TRUE(json::parse(rewritten));
}

TEST(OrderedJsonTest, RefusesAnythingButOneStrictDocument) {
  const char* bad[] = {
      "",          "{",         "{\"a\":1,}",   "[1,]",        "{\"a\" 1}", "01",
      "1.",        "-",         "+1",           "\"\t\"",      "'a'",       "{\"a\":1} x",
      "nul",       "\"\\x\"",   "\"\\ud800\"",  "\"\\udc00x\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "{a:1}",     "[1 2]",     "\"abc",        "NaN",       "/**/1",     "\xEF\xBB\xBF{}",
  };
  for (const char* text : bad) {
    auto value = json::parse(text);
    EXPECT_FALSE(value) << text;
    if (!value) {
      EXPECT_EQ(value.error().code(), "ui.malformed_json") << text;
    }
  }
  // The refusal says where: the second line, at the broken literal.
  auto located = json::parse("{\n\"a\":tru}");
  ASSERT_FALSE(located);
  EXPECT_NE(located.error().describe().find("line 2, column"), std::string::npos) << located.error().describe();
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(json::parse(deep));
  std::string fine(64, '[');
  fine += std::string(64, ']');
  EXPECT_TRUE(json::parse(fine));
}

TEST(OrderedJsonTest, EscapesDecodeToUtf8) {
  auto value = json::parse(R"("a\"b\\c\/d\n\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->string, "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(OrderedJsonTest, WriterMatchesPythonJsonDumps) {
  if (!testing::have_program(testing::kSystemPython)) GTEST_SKIP() << "python3 missing";
  // Every escape class: quotes, backslash, the named controls, other
  // controls, DEL, slash, non-ASCII and a supplementary character.
  const std::string tricky = std::string("q\"b\\n\nr\rt\tb\bf\f") + '\x01' + '\x1f' + "\x7f/\xC3\xA9\xF0\x9F\x98\x80";
  auto value = json::Value::makeObject({
      {"s", json::Value::makeString(tricky)},
      {"n", json::Value::makeInteger(-42)},
      {"o", json::Value::makeObject({{"b", json::Value::makeNull()}, {"a", json::Value::makeInteger(1)}})},
  });
  const std::string ours = json::write(value);
  testing::TempDir dir;
  testing::write_file(dir / "in.json", ours);
  auto python = testing::run_command(
      std::string(testing::kSystemPython) +
      " -c 'import json,sys; v=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
      "sys.stdout.buffer.write(json.dumps(v,separators=(\",\",\":\"),ensure_ascii=False).encode())' " +
      testing::shell_quote((dir / "in.json").string()));
  ASSERT_EQ(python.exit_code, 0);
  EXPECT_EQ(python.output, ours);
  // And our reader takes back what we wrote.
  auto back = json::parse(ours);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("s")->string, tricky);
}

}  // namespace
}  // namespace tarnuvo::ui
