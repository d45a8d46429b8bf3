// The activity stores: counts and details recorded, sent and acknowledged,
// their files read back, bounded and trimmed, and the current run's lines.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "tarnuvo/ui/core/small_file.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/updates/activity_stores.hpp"

namespace tarnuvo::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

// Bad JSON fails the test with its text and yields a default value, so the caller never reads an
// empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string text(const json::Value& value) { return json::write(value); }

void writeText(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// Each test gets its own folder and a clock it moves by hand, so day keys and file contents can be
// compared exactly.
class ActivityStoresTest : public ::testing::Test {
 protected:
  void SetUp() override { UiClock::setCurrent(&clock); }
  // The clock is a member, so the global pointer to it must go before the fixture does.
  void TearDown() override { UiClock::setCurrent(nullptr); }
  fs::path dir() const { return folder.path().toStdString(); }
  std::string today() const { return dayKey(clock.wallMs()); }
  std::string onDisk(const fs::path& path) const { return read_small_file(path, 1 << 20).value_or("<none>"); }

  QTemporaryDir folder;
  ManualUiClock clock{1'760'000'000'000};  // mid-October 2025
};

TEST_F(ActivityStoresTest, CountsSentSurviveOnlyWhatWasRecordedSince) {
  ActionCounter counter(dir());
  counter.record("send");
  counter.record("send");
  counter.record("sendFail");
  const json::Value sent = counter.pending();
  EXPECT_EQ(text(sent), R"({")" + today() + R"(":{"send":2,"sendFail":1}})");
  counter.record("send");  // while the request is out
  // Subtracts the snapshot rather than clearing: send goes 3 - 2 = 1, and sendFail, at 1 - 1 = 0,
  // loses its entry.
  counter.acknowledge(sent);
  EXPECT_EQ(text(counter.pending()), R"({")" + today() + R"(":{"send":1}})");
  EXPECT_EQ(onDisk(counter.filePath()), text(counter.pending()));

  // Acknowledging again, or something never stored, removes nothing more.
  counter.acknowledge(parse(R"({"19990101":{"send":5}})"));
  counter.acknowledge(json::Value::makeObject({}));
  // A second counter on the same folder sees only the file, so this proves the remainder was
  // saved.
  EXPECT_EQ(text(ActionCounter(dir()).pending()), R"({")" + today() + R"(":{"send":1}})");
}

TEST_F(ActivityStoresTest, CountsFileIsReadWithinItsLimitAndCleaned) {
  // Only whole counts above zero should survive: recv 0, the string "4", 1.5 and the day holding
  // an array are dropped.
  const std::string valid = R"({"20251014":{"send":3,"recv":0,"x":"4","y":1.5},"20251015":[],"20251013":{"recv":2}})";
  for (std::size_t size : {kActsFileLimit, kActsFileLimit + 1}) {
    SCOPED_TRACE(size);
    QTemporaryDir own;
    ActionCounter counter(own.path().toStdString());
    // Trailing spaces are valid JSON, so the two runs differ only in size, at the limit and one
    // byte past it.
    std::string padded = valid + std::string(size - valid.size(), ' ');
    writeText(counter.filePath(), padded);
    if (size == kActsFileLimit) {
      EXPECT_EQ(text(counter.pending()), R"({"20251014":{"send":3},"20251013":{"recv":2}})");
    } else {
      EXPECT_EQ(text(counter.pending()), "{}");
      EXPECT_EQ(onDisk(counter.filePath()), padded);  // not deleted; the next change replaces it
      counter.record("recv");
      EXPECT_EQ(onDisk(counter.filePath()), R"({")" + today() + R"(":{"recv":1}})");
    }
  }
}

TEST_F(ActivityStoresTest, DaysOlderThanAWeekLeaveBothStores) {
  ActionCounter counter(dir());
  ActionDetailStore details(dir());
  const std::string first = today();
  counter.record("send");
  details.recordSuccess(10, 1, true, 0, 100);
  clock.advance(7 * kDayMs);  // the first day is the cutoff day: kept
  EXPECT_TRUE(counter.pending().find(first));
  EXPECT_TRUE(details.pending().find(first));
  clock.advance(kDayMs);
  // Only the counter records here; the details store must leave out the old day when merely asked
  // for its pending entries.
  counter.record("recv");
  EXPECT_FALSE(counter.pending().find(first));
  EXPECT_FALSE(details.pending().find(first));
  EXPECT_EQ(onDisk(counter.filePath()), R"({")" + today() + R"(":{"recv":1}})");
}

TEST_F(ActivityStoresTest, FailureAndSuccessDetailsAreBoundedOldestFirst) {
  ActionDetailStore details(dir());
  for (int i = 1; i <= 6; ++i) {
    // Odd numbers carry a stage, and the first three are sends. The bound of five spans both
    // buckets, so the sixth failure pushes out code1 although the receive bucket holds only three.
    details.recordFailure("code" + std::to_string(i), i % 2 ? std::optional<std::string>("stage") : std::nullopt,
                          {"line " + std::to_string(i)}, i <= 3);
  }
  // The oldest ("code1", a send) went; the order of buckets is send, then receive.
  const json::Value failures = details.pending(true);
  EXPECT_EQ(text(failures),
            R"({")" + today() +
                R"(":{"sendFail":[{"code":"code2","logs":["line 2"]},{"code":"code3","stage":"stage","logs":["line 3"]}],)"
                R"("recvFail":[{"code":"code4","logs":["line 4"]},{"code":"code5","stage":"stage","logs":["line 5"]},)"
                R"({"code":"code6","logs":["line 6"]}]}})");
  EXPECT_EQ(text(details.pending(false)), "{}");

  // One more than the bound of 200. The elapsed time is the first argument but the last element
  // stored, so i ends each entry.
  for (int i = 0; i < 201; ++i) details.recordSuccess(i, 1, true, 2, 1000);
  const json::Value successes = details.pending();
  const json::Value* sends = successes.find(today())->find("send");
  ASSERT_EQ(sends->array.size(), 200u);
  EXPECT_EQ(text(sends->array.front()), "[2,1,1000,1]");  // elapsed 0 went
  EXPECT_EQ(text(sends->array.back()), "[2,1,1000,200]");

  // A failure with 500 lines keeps the last 200, addresses masked.
  ActionDetailStore many(folder.path().toStdString() + "/many");
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) lines.push_back("dial 8.8.4." + std::to_string(i % 256) + " #" + std::to_string(i));
  // A missing code and an empty stage must both leave their keys out.
  many.recordFailure(std::nullopt, std::string(), lines, false);
  const json::Value pendingFailures = many.pending(true);
  const json::Value* detail = &pendingFailures.find(today())->find("recvFail")->array.front();
  EXPECT_FALSE(detail->find("code"));
  EXPECT_FALSE(detail->find("stage"));
  ASSERT_EQ(detail->find("logs")->array.size(), 200u);
  // Of 500 lines the last 200 stay, which makes #300 the first one kept.
  EXPECT_EQ(detail->find("logs")->array.front().string, "dial 8.*.*.* #300");
  EXPECT_EQ(detail->find("logs")->array.back().string, "dial 8.*.*.* #499");
}

TEST_F(ActivityStoresTest, OversizedDetailsLoseOldestLinesOfTheLastFailure) {
  ActionDetailStore details(dir());
  // Recorded first so that it is the oldest entry when the size bound takes effect.
  details.recordSuccess(1, 1, false, 0, 1);
  // 200 lines of 400 bytes: about 80 KB of JSON.
  std::vector<std::string> lines;
  // A four-digit number and 396 letters make 400 bytes; the quotes and a comma bring each to 403
  // in the file.
  for (int i = 0; i < 200; ++i) lines.push_back(std::to_string(1000 + i) + std::string(396, 'x'));
  details.recordFailure("io", "write", lines, true);
  const std::string file = onDisk(details.filePath());
  EXPECT_LE(file.size(), kActDetailsWrittenLimit);
  const json::Value stored = parse(file);
  const json::Value& logs = *stored.find(today())->find("sendFail")->array.front().find("logs");
  // Lines went one by one from the front, and only as many as needed; the
  // success detail, older than the failure, stays.
  EXPECT_EQ(logs.array.back().string.substr(0, 4), "1199");
  EXPECT_GT(file.size() + 403, kActDetailsWrittenLimit);  // one line more would not fit
  // Numbers run from 1000 to 1199, so if 150 lines were left the first would be 1050; together
  // with the check on the last line this shows that the cut was made at the front.
  EXPECT_EQ(logs.array.front().string.substr(0, 4), std::to_string(1200 - logs.array.size()));
  EXPECT_TRUE(stored.find(today())->find("recv"));

  // A single line that alone is too large: the detail goes, then nothing more.
  ActionDetailStore huge(folder.path().toStdString() + "/huge");
  huge.recordFailure("io", std::nullopt, {std::string(70000, 'y')}, true);
  EXPECT_EQ(text(huge.pending(true)), "{}");
  // The day is left without entries and goes too, so an empty object is written.
  EXPECT_EQ(onDisk(huge.filePath()), "{}");
}

TEST_F(ActivityStoresTest, AcknowledgingRemovesTheSentRunEvenAfterBoundsDroppedItsHead) {
  ActionDetailStore details(dir());
  const json::Value a = parse("[0,1,1,1]"), b = parse("[0,1,1,2]"), c = parse("[0,1,1,3]");
  for (int i = 2; i <= 4; ++i) details.recordSuccess(i, 1, true, 0, 1);  // B, C, D
  // The request held [A, B, C]; A was dropped meanwhile and D came after.
  json::Value sent = parse(R"({")" + today() + R"(":{"send":[]}})");
  // Filled by hand because A was never recorded here: object[0] is the day, and its own object[0]
  // the send list.
  sent.object[0].value.object[0].value.array = {a, b, c};
  // The stored list is B, C, D and the sent one ends in B, C; that overlap goes and D stays.
  details.acknowledge(sent);
  EXPECT_EQ(text(details.pending()), R"({")" + today() + R"(":{"send":[[0,1,1,4]]}})");

  // What was sent of failures goes, a failure recorded since stays.
  details.recordFailure("first", std::nullopt, {"a"}, false);
  // Taken between the two failures, so it holds only the first.
  const json::Value failures = details.pending(true);
  details.recordFailure("second", std::nullopt, {"b"}, false);
  details.acknowledge(failures);
  EXPECT_EQ(text(details.pending(true)), R"({")" + today() + R"(":{"recvFail":[{"code":"second","logs":["b"]}]}})");
  // Acknowledging failures must not touch the successes.
  EXPECT_EQ(onDisk(details.filePath()), R"({")" + today() +
                                            R"(":{"send":[[0,1,1,4]],"recvFail":[{"code":"second","logs":["b"]}]}})");
}

TEST_F(ActivityStoresTest, DetailsFileKeepsOnlyValidEntries) {
  ActionDetailStore details(dir());
  // A success needs four whole numbers, so the short one, the one with 4.5 and "x" go, as does the
  // unknown bucket. A failure without logs is dropped, while one with a stray 5 among its logs
  // loses just that element and its empty code. Days left with nothing disappear.
  writeText(details.filePath(), R"({"20251014":{"send":[[1,2,3,4],[1,2,3],[1,2,3,4.5],"x"],"other":[[1,2,3,4]],)"
                                R"("recvFail":[{"logs":["a",5,"b"],"code":"","stage":"s"},{"code":"x"},3]},)"
                                R"("20251013":{"recv":[]},"20251012":[]})");
  EXPECT_EQ(text(details.pending()), R"({"20251014":{"send":[[1,2,3,4]]}})");
  EXPECT_EQ(text(details.pending(true)), R"({"20251014":{"recvFail":[{"stage":"s","logs":["a","b"]}]}})");
}

TEST(CurrentLaunchLogsTest, LinesAfterTheLastMarkerAtMost200) {
  // Half-open: from is included, to is not.
  auto numbered = [](int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back("l" + std::to_string(i));
    return lines;
  };
  // Puts the marker before index at, so an index equal to the size appends it.
  auto with = [](std::vector<std::string> lines, std::size_t at) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "PREVIOUS_RUN end");
    return lines;
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  // In the two-marker case the second insertion counts the first marker, so index 6 falls just
  // before l5 and five lines remain. In the last case there are 301 entries, and keeping 200 makes
  // l100 the first.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no marker, 300 lines", numbered(0, 300), numbered(100, 300)},
      {"no marker, 3 lines", numbered(0, 3), numbered(0, 3)},
      {"marker last", with(numbered(0, 5), 5), {}},
      {"marker only", {"PREVIOUS_RUN end"}, {}},
      {"marker in the middle", with(numbered(0, 10), 4), numbered(4, 10)},
      {"two markers", with(with(numbered(0, 10), 2), 6), numbered(5, 10)},
      {"marker early, 300 after", with(numbered(0, 300), 0), numbered(100, 300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActionDetailStore::extractCurrentLaunchLogs(c.lines), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarnuvo::ui
