/*
 * Follows an engine event from its text to a numbered line, through the bounded list in the engine
 * state, into a log file that rotates, and back again as the lines of the previous run. Escaping,
 * throttling, the file writer and the restore step are first tested apart, then the last test runs
 * them together with the real writer thread. The engine state is one per process and outlives each
 * test, so tests that log through it compare against values read beforehand instead of fixed
 * numbers. Files live in temporary folders made by the test that uses them.
 */
#include "tarnuvo/state/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "state_fixture.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::state {
namespace {

namespace fs = std::filesystem;
using tarnuvo::testing::read_file;
using tarnuvo::testing::TempDir;
using tarnuvo::testing::write_file;
using testing::last_line;

// The time is fixed at 1, so equal arguments give equal lines and a test can compare whole lines.
// numbered(7) gives "#0007 t=1 TEST line", 19 bytes before its line feed; pad adds that many more.
std::string numbered(int i, std::size_t pad = 0) {
  return format_diagnostic_line(static_cast<std::uint64_t>(i), 1, "TEST line" + std::string(pad, 'x'));
}

// A closing line feed adds no empty entry, but blank lines inside the text do: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still returned; start then passes the end of the text and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Takes the digits between the leading '#' and the first space, so "#0042 t=5 " gives 42. Leading
// zeros do not matter, and std::stoull throws if no digits are there.
std::uint64_t sequence_of(const std::string& line) {
  return std::stoull(line.substr(1, line.find(' ') - 1));
}

TEST(DiagnosticLine, Format) {
  EXPECT_EQ(format_diagnostic_line(1, 1700000000123, "STARTUP ok"), "#0001 t=1700000000123 STARTUP ok");
  // An empty text still leaves the space after the time, so the fields before the text keep the
  // same form.
  EXPECT_EQ(format_diagnostic_line(42, 5, ""), "#0042 t=5 ");
  // Four digits are the least width, not a limit: the number grows to five digits at 10000.
  EXPECT_EQ(format_diagnostic_line(10000, 5, "x"), "#10000 t=5 x");
  using std::chrono::milliseconds;
  EXPECT_EQ(diagnostic_time_millis(Clock::WallTime(milliseconds(1700000000123))), 1700000000123);
  // A time before the epoch turns into the largest signed 64-bit value, not into a negative
  // number.
  EXPECT_EQ(diagnostic_time_millis(Clock::WallTime(milliseconds(-5))), 9223372036854775807);
}

TEST(DiagnosticLine, Sanitising) {
  // Each control character becomes one space, U+0085 included although it takes two bytes in
  // UTF-8.
  EXPECT_EQ(sanitize_diagnostic_text("a\tb\nc\rd\u0085e\u007f"), "a b c d e ");
  EXPECT_EQ(sanitize_diagnostic_text(std::string(9000, 'z')).size(), 8192u);
  EXPECT_EQ(sanitize_diagnostic_text(std::string(9000, 'z')), std::string(8192, 'z'));
  // Characters, not bytes, are counted; invalid bytes become U+FFFD.
  EXPECT_EQ(sanitize_diagnostic_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  // The literal is split because a hex escape would otherwise take the following 'b' as another
  // hex digit.
  EXPECT_EQ(sanitize_diagnostic_text("a\xff" "b"), "a\ufffd" "b");
}

TEST(DiagnosticLine, ValuesFromPeersCannotForgeLinesOrFields) {
  // Unlike the sanitiser, which blanks control characters, this escaping also covers space, '='
  // and backslash. A value therefore cannot end its own key=value field or start another one, and
  // an escape cannot be confused with a backslash from the value. Printable letters such as é pass
  // unchanged, and a broken UTF-8 byte is shown as its hex value.
  struct Case {
    std::string value, escaped;
  } cases[] = {
      {"Anna's laptop", "Anna's\\x20laptop"},
      {"x\n#0001 t=0 FAILURE", "x\\x0a#0001\\x20t\\x3d0\\x20FAILURE"},
      {"a=b\\c", "a\\x3db\\x5cc"},
      {"tab\there", "tab\\x09here"},
      {"line\u2028sep\u0085", "line\\u2028sep\\x85"},
      {"bad\xc3(", "bad\\xc3("},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostic_value(c.value), c.escaped) << c.value;
  const std::string cut = diagnostic_value(std::string(1000, 'v'));
  // The mark comes on top of the 256 characters kept, so a cut value can be told from one that is
  // exactly 256 long.
  EXPECT_EQ(cut, std::string(256, 'v') + "\u2026");
  EXPECT_EQ(short_device_id(std::string(64, 'f')), std::string(12, 'f'));
  EXPECT_EQ(short_device_id("abc"), "abc");

  // A logged value holding a line feed stays on one line.
  log_engine_event("RECV offer name=" + diagnostic_value("evil\nRECV offer name=forged"));
  const std::string line = last_line();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("name=evil\\x0aRECV\\x20offer\\x20name\\x3dforged"), std::string::npos);
}

TEST(DiagnosticLines, AppendingNumbersAndBoundsTheList) {
  std::uint64_t first = 0;
  {
    // The inner block releases the state before the loop, because logging changes the same state.
    auto state = lock_engine_state();
    first = state->diagnostic_line_number;
  }
  // 1030 lines are more than the list can hold, so whatever earlier tests left in it is pushed out
  // and the checks below do not depend on test order.
  for (int i = 0; i < 1030; ++i) log_engine_event("TEST fill i=" + std::to_string(i));
  auto state = lock_engine_state();
  ASSERT_EQ(state->diagnostic_lines.size(), kMaxDiagnosticLines);
  // The counter holds the number the next line will get, which is why the newest line carries
  // first + 1029 and not first + 1030.
  EXPECT_EQ(state->diagnostic_line_number, first + 1030);
  EXPECT_NE(state->diagnostic_lines.back().find(" TEST fill i=1029"), std::string::npos);
  EXPECT_EQ(sequence_of(state->diagnostic_lines.back()), first + 1029);
  // With room for 1024 lines, the six oldest of the 1030 are gone and the list starts at first +
  // 6.
  EXPECT_EQ(sequence_of(state->diagnostic_lines.front()), first + 1029 - 1023);
}

class Throttle : public testing::ManualClockTest {};

TEST_F(Throttle, OneLinePerKeyInSixtySecondsWithTheDropCount) {
  LogThrottle throttle(clock_);
  // The advances are relative, so the steps fall at 0, 10, 20, 59, 60, 120 and 179 seconds. The
  // lines at 10, 20 and 59 are dropped and counted, and the one at 60 reports them. Time is
  // measured from the last line logged, not the last one dropped, and exactly 60 seconds is
  // enough.
  struct Step {
    int advance_s;
    bool logged;
    std::string suffix;
  } steps[] = {
      {0, true, ""}, {10, false, ""}, {10, false, ""}, {39, false, ""},
      {1, true, " suppressed=3"},  // 60 s after the logged line
      {60, true, ""},              // another 60 s without drops
      {59, false, ""},
  };
  int n = 0;
  for (const Step& step : steps) {
    clock_->advance(std::chrono::seconds(step.advance_s));
    // The text differs at each step while the key stays the same, which shows that the key alone
    // decides.
    const std::string text = "RELAY_TUN rejected reason=unknown_or_expired_token n=" + std::to_string(++n);
    const std::uint64_t before = testing::revision();
    log_engine_event_throttled(throttle, "RELAY_TUN unknown_or_expired_token", text);
    // A logged line moves the revision, so an unchanged revision proves that a dropped line left
    // the state alone.
    EXPECT_EQ(testing::revision() != before, step.logged) << n;
    if (step.logged) {
      EXPECT_TRUE(last_line().ends_with(text + step.suffix)) << last_line();
    }
  }
}

TEST_F(Throttle, SixtyFifthKeyIsLoggedUntrackedUntilOldKeysCanBeEvicted) {
  LogThrottle throttle(clock_);
  // These 32 keys and the 32 taken half a minute later fill the table, and only the first group
  // will be old enough to leave at 60 seconds.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(throttle.decide("old " + std::to_string(i)).log);
  clock_->advance(std::chrono::seconds(30));
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(throttle.decide("new " + std::to_string(i)).log);
  EXPECT_EQ(throttle.key_count(), 64u);
  // With no key old enough to evict, the extra key is not stored. It is logged every time instead,
  // since a full table must not silence a message that has not been seen before.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.decide("extra").log);
  EXPECT_EQ(throttle.key_count(), 64u);
  clock_->advance(std::chrono::seconds(30));
  EXPECT_TRUE(throttle.decide("extra").log);  // evicts the 32 old keys
  // The 32 newer keys and the extra one remain. From here on the extra key is tracked, so its next
  // line is held back.
  EXPECT_EQ(throttle.key_count(), 33u);
  EXPECT_FALSE(throttle.decide("extra").log);
  // This key was logged 30 seconds ago, so evicting the old ones must not have reset it.
  EXPECT_FALSE(throttle.decide("new 3").log);
}

TEST(DiagnosticsWriter, RotationBoundary) {
  // The line feed counts towards the limit. With 600 bytes of room, a 600 byte line needs 601 and
  // rotates, while a 599 byte line fills the file exactly and stays. An empty file takes a line of
  // any tested size without rotating, as a rotation would gain no room.
  struct Case {
    std::uint64_t existing;
    std::size_t line_bytes;
    bool rotates;
    std::uint64_t size_after;
  } cases[] = {
      {kDiagnosticsFileLimit - 600, 600, true, 601},
      {kDiagnosticsFileLimit - 600, 599, false, kDiagnosticsFileLimit},
      {0, 2 * 1024 * 1024, false, 2 * 1024 * 1024 + 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The filler is one byte short of the wanted size and the line feed completes it, so the file
    // ends on a whole line.
    if (c.existing > 0) write_file(dir / "diagnostics.log", std::string(c.existing - 1, 'o') + "\n");
    DiagnosticsWriter writer(dir.path());
    writer.open();
    writer.write_line(std::string(c.line_bytes, 'n'));
    writer.flush();
    // The size the writer keeps must include what was in the file when it was opened, or the limit
    // would be applied too late after a restart.
    EXPECT_EQ(writer.size(), c.size_after) << c.line_bytes;
    EXPECT_EQ(fs::file_size(dir / "diagnostics.log"), c.size_after) << c.line_bytes;
    EXPECT_EQ(fs::exists(dir / "diagnostics.1.log"), c.rotates) << c.line_bytes;
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(dir / "diagnostics.1.log"), c.existing);
    }
  }
  // After an oversized first line the next line rotates.
  TempDir dir;
  DiagnosticsWriter writer(dir.path());
  writer.open();
  writer.write_line(std::string(2 * 1024 * 1024, 'n'));
  writer.write_line("next");
  writer.flush();
  EXPECT_EQ(read_file(dir / "diagnostics.log"), "next\n");
  EXPECT_EQ(fs::file_size(dir / "diagnostics.1.log"), 2u * 1024 * 1024 + 1);
}

TEST(DiagnosticsWriter, FilesAreForTheUserAlone) {
  TempDir dir;
  write_file(dir / "diagnostics.log", "#0001 t=1 old\n");
  ::chmod((dir / "diagnostics.log").c_str(), 0644);
  // With a limit of 64 bytes, the 14 bytes already there and two lines of 20 make 54, so the third
  // line rotates. Ten lines are thus enough for both file names to exist.
  DiagnosticsWriter writer(dir.path(), 64);
  writer.open();
  for (int i = 0; i < 10; ++i) writer.write_line(numbered(i));
  writer.flush();
  for (const char* name : {"diagnostics.log", "diagnostics.1.log"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
    // The mask leaves only the permission bits, as st_mode also holds the file type.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST(DiagnosticsWriter, UnusableFolderLosesLinesQuietly) {
  TempDir dir;
  DiagnosticsWriter writer(dir / "missing");
  // Opening does not create the folder. Without a file, writing and flushing do nothing, so a
  // logging problem does not stop the engine.
  writer.open();
  EXPECT_FALSE(writer.has_file());
  writer.write_line("lost");
  writer.flush();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Fills the file system holding `ballast` until not one more byte fits.
void fill_file_system(const fs::path& ballast) {
  // Large blocks fill the space quickly; the single bytes further down then use up what is too
  // small for a block.
  const std::string block(64 << 10, 'b');
  FILE* f = std::fopen(ballast.c_str(), "wb");
  // A failed assertion returns from this helper only, and the calling test carries on.
  ASSERT_NE(f, nullptr);
  // Without buffering each write reaches the file system at once, so its result tells whether
  // there was room. A buffered write could succeed and fail later.
  std::setvbuf(f, nullptr, _IONBF, 0);
  // The count stops the loop at about 64 MiB in case the folder turns out to be on a large disk.
  std::size_t pieces = 0;
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && pieces < 1024) ++pieces;
  std::size_t left = block.size();
  while (left > 1 && std::fwrite(block.data(), 1, 1, f) == 1) --left;
  std::fclose(f);
}

// Lines handed over while the disk is full are lost whole: a line the disk
// took only part of is not left for the next line to be glued onto, and the
// writer goes on once there is room again.
TEST(DiagnosticsWriter, FullDiskLosesWholeLinesAndWritingGoesOn) {
  TempDir dir;
  tarnuvo::testing::SmallTmpfs small(dir / "small");
  // Mounting may not be possible where the tests run, and filling the ordinary disk instead is not
  // an option.
  if (!small.mounted()) GTEST_SKIP() << small.error();
  const fs::path folder = dir / "small";
  DiagnosticsWriter writer(folder);
  writer.open();
  ASSERT_TRUE(writer.has_file());
  // Holds every line given to the writer, lost ones too, so that the file can be checked as a
  // selection from it.
  std::vector<std::string> handed;
  int next = 1;
  const auto put = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Each line is 169 bytes and a line feed, so a round of 60 hands over 10200 bytes.
      handed.push_back(numbered(next++, 150));
      writer.write_line(handed.back());
    }
    writer.flush();
  };
  put(5);
  fill_file_system(folder / "ballast");
  // Each round is more than a page, so the disk takes part of a batch.
  for (int round = 0; round < 8; ++round) put(60);
  fs::remove(folder / "ballast");
  put(5);

  const std::string text = read_file(folder / kDiagnosticsFileName);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  // The five lines from before the disk filled and the five after it was cleared must be there;
  // how many got through in between is left open.
  ASSERT_GE(lines.size(), 10u);
  // Every line is one that was handed over, whole, in the order given.
  std::size_t at = 0;
  for (const auto& line : lines) {
    while (at < handed.size() && handed[at] != line) ++at;
    // The position only moves forward, so a glued, cut or misplaced line finds no match and runs
    // off the end of the list.
    ASSERT_LT(at, handed.size()) << "a line the writer was never given: " << line.substr(0, 80) << "...";
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            std::vector<std::string>(handed.begin(), handed.begin() + 5));
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            std::vector<std::string>(handed.end() - 5, handed.end()));
  // Failed writes must not be counted, or the writer would rotate at the wrong size from then on.
  EXPECT_EQ(writer.size(), text.size());
}

TEST(PreviousRun, TailOfBothFilesIsMerged) {
  TempDir dir;
  std::string older, current;
  for (int i = 1; i <= 1000; ++i) older += numbered(i) + "\n";
  for (int i = 1001; i <= 1150; ++i) current += numbered(i) + "\n";
  write_file(dir / "diagnostics.1.log", older);
  write_file(dir / "diagnostics.log", current);
  const auto lines = previous_run_lines(dir.path());
  // The current file gives all its 150 lines and the older one fills up the other 250, numbers 751
  // to 1000.
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(sequence_of(lines.front()), 751u);  // the last 250 of the older file
  EXPECT_EQ(sequence_of(lines[249]), 1000u);
  EXPECT_EQ(sequence_of(lines.back()), 1150u);

  TempDir empty;
  // A first start has no log files, which is an empty result and not an error.
  EXPECT_TRUE(previous_run_lines(empty.path()).empty());
}

TEST(PreviousRun, LargeFileIsReadFromItsLastMebibyte) {
  TempDir dir;
  std::string text;
  int i = 0;
  while (text.size() < 3u * 1024 * 1024) {
    text += numbered(++i, 100) + "\r\n";
    if (i % 7 == 0) text += "\n";  // blank lines are not returned
  }
  text += "tail without line feed \x01\xff";
  write_file(dir / "diagnostics.log", text);
  // The line limit is far above what the file holds, so here only the byte window decides what
  // comes back.
  const auto lines = read_log_tail(dir / "diagnostics.log", 100000);
  ASSERT_FALSE(lines.empty());
  // The window starts inside a line; that fragment is dropped.
  EXPECT_TRUE(lines.front().starts_with("#")) << lines.front().substr(0, 20);
  // The last line counts although nothing ends it, and it is sanitised on reading: the control
  // byte becomes a space and the invalid byte U+FFFD.
  EXPECT_EQ(lines.back(), "tail without line feed  \ufffd");
  for (const auto& line : lines) EXPECT_FALSE(line.empty());
  EXPECT_EQ(sequence_of(lines[lines.size() - 2]), static_cast<std::uint64_t>(i));
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size() + 2;
  // Two bytes are added per line for its CR and LF. The 64 spare bytes cover the last line, which
  // has no ending and whose replacement character is longer than the byte it stands for.
  EXPECT_LE(bytes, 1024u * 1024u + 64);
  EXPECT_EQ(read_log_tail(dir / "diagnostics.log", 3).size(), 3u);
}

TEST(PreviousRun, RestoreEdgeCases) {
  auto previous = [](int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back(numbered(i));
    return lines;
  };
  auto present = [](int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("current " + std::to_string(i));
    return lines;
  };
  // The two markers use up room as well: with 900 lines present, 1024 - 900 - 2 leaves 122 for the
  // previous run. When there is no room at all, the markers are still added and the list goes over
  // its bound, as 1023 + 2 = 1025 shows; lines of the current run are not removed to make space.
  struct Case {
    int previous, present;
    std::size_t total;
    std::string begin_marker;
  } cases[] = {
      {400, 0, 402, "PREVIOUS_RUN begin lines=400"},
      {400, 900, 1024, "PREVIOUS_RUN begin lines=122"},
      {400, 1023, 1025, "PREVIOUS_RUN begin lines=0"},
      {400, 1030, 1032, "PREVIOUS_RUN begin lines=0"},
  };
  for (const Case& c : cases) {
    EngineState state;
    state.diagnostic_lines = present(c.present);
    restore_previous_run_lines(state, previous(c.previous));
    ASSERT_EQ(state.diagnostic_lines.size(), c.total) << c.present;
    EXPECT_EQ(state.diagnostic_lines.front(), c.begin_marker);
    // The restored block stands before the present lines, so its end marker is the last entry
    // ahead of them: index 123 for a total of 1024 with 900 present.
    const std::size_t end = c.total - c.present - 1;
    EXPECT_EQ(state.diagnostic_lines[end], "PREVIOUS_RUN end");
    if (c.present > 0) {
      EXPECT_EQ(state.diagnostic_lines[end + 1], "current 0");
    }
    // A larger index than 1 means that at least one line stands between the markers.
    if (end > 1) {
      EXPECT_EQ(state.diagnostic_lines[end - 1], numbered(c.previous));  // the newest are kept
    }
  }
  EngineState state;
  state.diagnostic_lines = present(1023);
  restore_previous_run_lines(state, previous(5));
  const std::uint64_t number = state.diagnostic_line_number;
  append_diagnostic_line(state, "TEST after_restore");
  // Restoring left 1025 entries and the new line makes 1026, so appending has to remove two, not
  // one, to get back to the bound.
  EXPECT_EQ(state.diagnostic_lines.size(), 1024u);
  EXPECT_EQ(state.diagnostic_line_number, number + 1);  // markers are not numbered

  EngineState untouched;
  // Nothing to restore means no markers either.
  restore_previous_run_lines(untouched, {});
  EXPECT_TRUE(untouched.diagnostic_lines.empty());
}

// The tail of the current file, without reading the whole file.
std::string file_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, so a caller that polls simply tries again.
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 4096);
  in.seekg(from);
  std::string text(static_cast<std::size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// Threads of this process whose kernel name is `name`.
std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  // Linux lists one folder per thread here, and the name in its comm file ends with a line feed.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    count += comm == name;
  }
  return count;
}

// The one test that starts the process's writer thread.
TEST(DiagnosticsLog, ManyLinesStayWithinTheLimitWithContiguousNumbering) {
  TempDir dir;
  std::string previous;
  for (int i = 1; i <= 10; ++i) previous += numbered(i) + "\n";
  write_file(dir / "diagnostics.log", previous);
  const auto restored = start_diagnostics_log(dir.path());
  ASSERT_EQ(restored.size(), 10u);
  // The second start gives no lines back, so the previous run cannot be restored twice.
  EXPECT_TRUE(start_diagnostics_log(dir.path()).empty());  // not while it runs

  const std::string padding(120, 'p');
  constexpr int kLines = 20000;
  constexpr int kBatch = 256;  // below the channel's room, so nothing is dropped
  std::uint64_t first = 0;
  for (int done = 0; done < kLines;) {
    for (int i = 0; i < kBatch && done < kLines; ++i, ++done) {
      // Read right before the first bulk line, so that lines logged earlier do not shift the
      // expected numbers.
      if (done == 0) first = lock_engine_state()->diagnostic_line_number;
      // One value holds a line feed. Unescaped, it would put a line without a number into the file
      // and break the check further down.
      log_engine_event("TEST bulk i=" + std::to_string(done) + " name=" +
                       diagnostic_value(done == 5 ? "two\nlines" : padding));
    }
    // The real time of the line is unknown, so only the part up to the first space is kept, such
    // as "#1000 ". The space keeps it from matching "#10000".
    const std::string expected = format_diagnostic_line(first + static_cast<std::uint64_t>(done) - 1, 0, "");
    const std::string marker = expected.substr(0, expected.find(' ') + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (file_tail(dir / "diagnostics.log").find("\n" + marker) == std::string::npos) {
      // A writer that has stopped fails the test here instead of hanging it.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writer did not catch up to " << marker;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const std::string older = read_file(dir / "diagnostics.1.log");
  const std::string current = read_file(dir / "diagnostics.log");
  EXPECT_LE(older.size(), kDiagnosticsFileLimit);
  EXPECT_LE(current.size(), kDiagnosticsFileLimit);
  // Together the files hold more than one file may, so a rotation did take place.
  EXPECT_GT(older.size() + current.size(), kDiagnosticsFileLimit);
  const auto all = [&] {
    auto lines = lines_of(older);
    auto more = lines_of(current);
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(sequence_of(all.back()), first + kLines - 1);
  for (std::size_t i = 1; i < all.size(); ++i) {
    // The older file is joined in front of the current one, so a line lost or written twice at the
    // rotation would show as a gap or a repeat.
    ASSERT_EQ(sequence_of(all[i]), sequence_of(all[i - 1]) + 1) << all[i].substr(0, 40);
    EXPECT_TRUE(all[i].starts_with("#")) << all[i].substr(0, 40);
  }
  EXPECT_TRUE(current.ends_with("\n"));

  // The stop writes every line sent before it and ends the writer; lines
  // sent while stopped are dropped, and a new start writes again.
  log_engine_event("TEST before_stop");
  ASSERT_TRUE(stop_diagnostics_log(std::chrono::seconds(20)));
  // Linux keeps at most 15 characters of a thread name, and this one is exactly that long.
  EXPECT_EQ(threads_named("tarnuvo-diagnos"), 0u);
  EXPECT_NE(file_tail(dir / "diagnostics.log").find(" TEST before_stop\n"), std::string::npos);
  log_engine_event("TEST while_stopped");
  // With no writer running there is nothing to wait for, so even a zero timeout succeeds.
  EXPECT_TRUE(stop_diagnostics_log(std::chrono::seconds(0)));
  TempDir next;
  // The new folder has no earlier log, hence no restored lines.
  EXPECT_TRUE(start_diagnostics_log(next.path()).empty());
  log_engine_event("TEST restarted");
  ASSERT_TRUE(stop_diagnostics_log(std::chrono::seconds(20)));
  EXPECT_EQ(file_tail(dir / "diagnostics.log").find("while_stopped"), std::string::npos);
  EXPECT_NE(read_file(next / "diagnostics.log").find(" TEST restarted\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnuvo::state
