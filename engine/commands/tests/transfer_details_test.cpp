// The per-transfer detail tracker: building items from manifest entries,
// progress and completion, windows, live rates and the publication throttle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "detail_test_support.hpp"
#include "tarnuvo/commands/transfer_details.hpp"

namespace tarnuvo::commands {
namespace {

using namespace std::chrono_literals;
using state::TransferDetailItemStatus;
using testing::detail_file_id;
using testing::FakeDetailState;
using testing::RecordingSink;

// Builds a manifest entry for one file. The small id goes through detail_file_id, so a test
// reaches the same file later by passing the same number to that helper. done is stored as given,
// even beyond size, which lets a test feed in an excessive count.
DetailEntry file_entry(std::string path, std::uint64_t size, std::uint8_t id, std::uint64_t done = 0,
                       bool finished = false) {
  DetailEntry entry;
  entry.path = std::move(path);
  entry.size = size;
  entry.done = done;
  entry.file_id = detail_file_id(id);
  entry.finished = finished;
  return entry;
}

// Sets no size, byte count or file id, so the entry tells the tracker just that a folder of this
// name exists.
DetailEntry dir_entry(std::string path) {
  DetailEntry entry;
  entry.path = std::move(path);
  entry.is_directory = true;
  return entry;
}

// Members are constructed in declaration order, and registry takes its queries from fake, so fake
// has to stay declared above it.
class TrackerTest : public ::testing::Test {
 protected:
  FakeDetailState fake;
  TransferDetailsRegistry registry{fake.queries()};
  // Tests take a start point from this clock and add fixed offsets to it, so no result depends on
  // how fast the machine runs.
  ManualClock clock;

  // The tracker is built under the id "t1". Tests that watch a stream or read a stored snapshot
  // must use that same id to meet this tracker.
  std::unique_ptr<TransferDetailTracker> make(std::vector<DetailEntry> entries) {
    return build_transfer_detail_items("t1", DetailHeader{}, entries, registry);
  }
};

// Entries are grouped by the first component of their path, and the items keep the order in which
// those names first appear. A file's own name is the last component, so Photos/2024/b.jpg is
// listed in item Photos as b.jpg.
TEST_F(TrackerTest, ItemsComeFromTopLevelNames) {
  struct Case {
    const char* what;
    std::vector<DetailEntry> entries;
    // item_names, directories and file_names run in parallel: index i in each describes the i-th
    // expected item.
    std::vector<std::string> item_names;
    std::vector<bool> directories;
    std::vector<std::vector<std::string>> file_names;
  };
  const std::vector<Case> cases = {
      {"file, nested folder files, folder entry",
       {file_entry("a.txt", 1, 1), file_entry("Photos/2024/b.jpg", 2, 2), file_entry("Photos/c.jpg", 3, 3),
        dir_entry("Photos")},
       {"a.txt", "Photos"},
       {false, true},
       {{"a.txt"}, {"b.jpg", "c.jpg"}}},
      {"slashes trimmed, only slashes skipped",
       {file_entry("/docs/", 5, 1), file_entry("///", 7, 2)},
       {"docs"},
       {false},
       {{"docs"}}},
      {"a second top-level file of the same name joins the item",
       {file_entry("x.bin", 5, 1), file_entry("x.bin", 6, 2)},
       {"x.bin"},
       {false},
       {{"x.bin", "x.bin"}}},
      {"a later folder member turns the item into a folder",
       {file_entry("Music", 5, 1), file_entry("Music/a.mp3", 6, 2)},
       {"Music"},
       {true},
       {{"Music", "a.mp3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tracker = make(c.entries);
    // Stops the test here on a wrong count, because the loop below indexes items() by the expected
    // number.
    ASSERT_EQ(tracker->items().size(), c.item_names.size());
    for (std::size_t i = 0; i < c.item_names.size(); ++i) {
      const DetailItemProgress& item = tracker->items()[i];
      EXPECT_EQ(item.name, c.item_names[i]);
      EXPECT_EQ(item.is_directory, c.directories[i]);
      std::vector<std::string> names;
      // An item holds indexes into tracker->files(), not the files themselves, so each name has to
      // be looked up there.
      for (std::size_t f : item.files) names.push_back(tracker->files()[f].name);
      EXPECT_EQ(names, c.file_names[i]);
      // The explicit folder entry adds nothing to the count: Photos is named by three entries but
      // holds two files.
      EXPECT_EQ(item.file_count, c.file_names[i].size());
    }
  }
  auto photos = make(cases[0].entries);
  // b.jpg with 2 bytes and c.jpg with 3 give 5. The transfer's file count is 3, with a.txt
  // included and the folder entry left out.
  EXPECT_EQ(photos->items()[1].total_bytes, 5u);
  EXPECT_EQ(photos->total_file_count(), 3u);
}

// Covers a transfer that is picked up again: each entry's finished flag and done count decide the
// first status, before any event arrives.
TEST_F(TrackerTest, StatusAfterBuildingFollowsBytesAlreadyDone) {
  auto tracker = make({file_entry("done.txt", 10, 1, 0, true), file_entry("half.txt", 10, 2, 4),
                       file_entry("over.txt", 10, 3, 99), file_entry("new.txt", 10, 4), dir_entry("empty")});
  const auto& items = tracker->items();
  EXPECT_EQ(items[0].status, TransferDetailItemStatus::completed);
  // The finished flag wins over a done count of 0. The tracker saw none of those bytes move, so
  // the item is marked as having no usable timing.
  EXPECT_TRUE(items[0].unmeasured);
  EXPECT_EQ(items[1].status, TransferDetailItemStatus::transferring);
  EXPECT_EQ(items[1].transferred_bytes, 4u);
  EXPECT_EQ(items[2].transferred_bytes, 10u);  // bytes done held at the size
  EXPECT_EQ(items[3].status, TransferDetailItemStatus::waiting);
  EXPECT_FALSE(items[3].unmeasured);
  EXPECT_EQ(items[4].status, TransferDetailItemStatus::completed);  // an empty folder has nothing to wait for
}

// The two reports of 70 add up to 140, which is held at the file's size of 100.
TEST_F(TrackerTest, ProgressStopsAtTheSize) {
  auto tracker = make({file_entry("D/a", 100, 1), file_entry("D/b", 50, 2)});
  const auto now = clock.steady_now();
  tracker->add_detail_file_progress(detail_file_id(1), 70, now);
  tracker->add_detail_file_progress(detail_file_id(1), 70, now);
  // The file already stands at 100. A plain unsigned addition would wrap round to 99 here, so the
  // limit has to be applied without first forming the sum.
  tracker->add_detail_file_progress(detail_file_id(1), UINT64_MAX, now);
  tracker->add_detail_file_progress(detail_file_id(9), 5, now);  // unknown: ignored
  EXPECT_EQ(tracker->files()[0].transferred, 100u);
  EXPECT_EQ(tracker->items()[0].transferred_bytes, 100u);
  EXPECT_LE(tracker->items()[0].transferred_bytes, tracker->items()[0].total_bytes);
  // 100 of the folder's 150 bytes are there and D/b has not started, so the item goes on.
  EXPECT_EQ(tracker->items()[0].status, TransferDetailItemStatus::transferring);
  // D/a has its full size but was never reported complete, so it is still the active child.
  EXPECT_EQ(tracker->items()[0].active_child, std::optional<std::size_t>(0));
}

// An item's duration runs from its first progress to the completion of its last file, and the
// final rate is the item's total bytes over that time: 2000 bytes in 2 s give 1000 per second and
// 2000 ms.
TEST_F(TrackerTest, CompletionTiming) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds elapsed;
    // Passed as the second argument when D/b completes. One skipped file is enough to drop rate
    // and duration for the whole item, since its bytes did not travel in that time.
    bool skip_other;
    std::uint64_t rate;
    std::uint64_t duration_ms;
  };
  const std::vector<Case> cases = {
      {"two seconds", 2s, false, 1000, 2000},
      {"under one millisecond", 900us, false, 0, 0},
      {"a skipped file", 2s, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tracker = make({file_entry("D/a", 1500, 1), file_entry("D/b", 500, 2)});
    const auto start = clock.steady_now();
    // Starts the item's time. The other 1490 bytes of D/a are never reported; completing the file
    // fills them in and the item still counts as measured.
    tracker->add_detail_file_progress(detail_file_id(1), 10, start);
    tracker->complete_detail_file(detail_file_id(1), false, start + c.elapsed / 2);
    // One of the two files is complete, so the folder has to wait for the other.
    EXPECT_EQ(tracker->items()[0].status, TransferDetailItemStatus::transferring);
    tracker->complete_detail_file(detail_file_id(2), c.skip_other, start + c.elapsed);
    const auto snapshot = tracker->estimate_transfer_speed(start + c.elapsed, 0);
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0].status, TransferDetailItemStatus::completed);
    // In the 900 µs case the duration comes out as 0 whole milliseconds, and the rate is given as
    // 0 as well.
    EXPECT_EQ(snapshot.items[0].bytes_per_second, c.rate);
    EXPECT_EQ(snapshot.items[0].duration_ms, c.duration_ms);
    // A skipped file counts with its full size and as a completed file, so the item still reaches
    // 1500 + 500 bytes.
    EXPECT_EQ(snapshot.items[0].transferred_bytes, 2000u);
    EXPECT_EQ(snapshot.items[0].completed_file_count, 2u);
  }
}

// Closing the whole transfer must not touch an item that already has its own result, while an item
// cut short gets its full size but no rate.
TEST_F(TrackerTest, CompleteAllLeavesFinishedItemsAndMarksTheRestUnmeasured) {
  auto tracker = make({file_entry("a", 100, 1), file_entry("b", 100, 2)});
  const auto start = clock.steady_now();
  tracker->add_detail_file_progress(detail_file_id(1), 100, start);
  tracker->complete_detail_file(detail_file_id(1), false, start + 1s);
  tracker->add_detail_file_progress(detail_file_id(2), 40, start);
  tracker->complete_all_detail_items(start + 2s);
  const auto snapshot = tracker->estimate_transfer_speed(start + 2s, 0);
  EXPECT_EQ(snapshot.completed_item_count, 2u);
  // 100 bytes in 1 s. Measured again up to the closing at 2 s, it would have read 50.
  EXPECT_EQ(snapshot.items[0].bytes_per_second, 100u);  // kept from its own completion
  EXPECT_EQ(snapshot.items[0].duration_ms, 1000u);
  EXPECT_EQ(snapshot.items[1].bytes_per_second, 0u);  // 60 bytes never seen
  EXPECT_EQ(snapshot.items[1].duration_ms, 0u);
  EXPECT_EQ(snapshot.items[1].transferred_bytes, 100u);
  // The closing reaches down to the files, not just to the item's status.
  EXPECT_TRUE(tracker->files()[1].finished);
}

// A snapshot lists at most 100 items. The window starts ten before the first transferring item, so
// 120 gives 110. It is held inside the list: 200 would give 190 but stops at 250 - 100 = 150, and
// 5 stops at 0.
TEST_F(TrackerTest, WindowFollowsTheFirstTransferringItem) {
  struct Case {
    const char* what;
    std::optional<std::size_t> transferring;  // none: all completed
    std::size_t first_listed;
  };
  const std::vector<Case> cases = {
      {"at 120", 120, 110}, {"at 200", 200, 150}, {"at 5", 5, 0}, {"all completed", std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DetailEntry> entries;
    for (std::size_t i = 0; i < 250; ++i) {
      entries.push_back(file_entry("item" + std::to_string(i), 10, 0, 0, false));
      // All 250 entries were made with the same id 0, so it is removed rather than left shared.
      // This test sends no events and needs no ids.
      entries.back().file_id.reset();
    }
    // One byte of ten makes the chosen item transferring. Finishing everything before it makes it
    // the first such item, and those after it stay waiting.
    if (c.transferring) {
      entries[*c.transferring].done = 1;
      for (std::size_t i = 0; i < *c.transferring; ++i) entries[i].finished = true;
    } else {
      for (auto& entry : entries) entry.finished = true;
    }
    auto tracker = make(entries);
    const auto snapshot = tracker->estimate_transfer_speed(clock.steady_now(), 0);
    ASSERT_EQ(snapshot.items.size(), 100u);
    EXPECT_EQ(snapshot.items.front().name, "item" + std::to_string(c.first_listed));
    EXPECT_EQ(snapshot.items.back().name, "item" + std::to_string(c.first_listed + 99));
    EXPECT_EQ(snapshot.omitted_item_count, 150u);
    EXPECT_EQ(snapshot.item_count, 250u);
  }
}

// A rate needs two samples. The second one sets it directly, and later ones move it towards the
// newest speed by a share of 1 - e^-1 for a gap of one second.
TEST_F(TrackerTest, LiveRateFollowsTheSmoothingFormula) {
  // The 500 bytes done beforehand belong to the first sample, so they do not raise the rate
  // measured after it.
  auto tracker = make({file_entry("big", 100'000'000, 1, 500)});
  const auto t0 = clock.steady_now();
  auto first = tracker->estimate_transfer_speed(t0, 7);
  EXPECT_EQ(first.items[0].bytes_per_second, 0u);  // only a sample
  // The second argument comes back as the snapshot's peak when no live rate exceeds it.
  EXPECT_EQ(first.peak_bytes_per_second, 7u);
  tracker->add_detail_file_progress(detail_file_id(1), 1'000'000, t0 + 1s);
  EXPECT_EQ(tracker->estimate_transfer_speed(t0 + 1s, 0).items[0].bytes_per_second, 1'000'000u);
  tracker->add_detail_file_progress(detail_file_id(1), 3'000'000, t0 + 2s);
  // The last second ran at 3,000,000 against a smoothed 1,000,000: 1,000,000 + 0.63212 × 2,000,000
  // = 2,264,241.
  EXPECT_EQ(tracker->estimate_transfer_speed(t0 + 2s, 0).items[0].bytes_per_second, 2'264'241u);
}

// Converting a double outside the range of the integer type is undefined in C++, so negative, NaN
// and huge rates need an answer before the cast. Values in range lose their fraction.
TEST(DetailRate, ConvertsWithSaturation) {
  struct Case {
    double rate;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {{-5.0, 0},
                                   {std::nan(""), 0},
                                   {12.9, 12},
                                   {1e30, UINT64_MAX},
                                   {std::numeric_limits<double>::infinity(), UINT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(detail_rate_to_integer(c.rate), c.expected) << c.rate;
}

// The file that moved last is the active child, so D/c is shown although D/b comes earlier and has
// more bytes.
TEST_F(TrackerTest, ActiveChildOfATransferringFolder) {
  auto tracker = make({file_entry("D/a", 10, 1), file_entry("D/b", 10, 2), file_entry("D/c", 10, 3)});
  const auto now = clock.steady_now();
  tracker->add_detail_file_progress(detail_file_id(2), 4, now);
  tracker->add_detail_file_progress(detail_file_id(3), 3, now);
  auto snapshot = tracker->estimate_transfer_speed(now, 0);
  ASSERT_TRUE(snapshot.items[0].active_child);
  EXPECT_EQ(snapshot.items[0].active_child->name, "c");
  // With D/c complete the choice falls back to the list order. D/a is passed over because it has
  // no bytes yet.
  tracker->complete_detail_file(detail_file_id(3), false, now);
  snapshot = tracker->estimate_transfer_speed(now, 0);
  ASSERT_TRUE(snapshot.items[0].active_child);
  EXPECT_EQ(snapshot.items[0].active_child->name, "b");  // first unfinished file with bytes
  EXPECT_EQ(snapshot.items[0].active_child->transferred_bytes, 4u);
}

// Restoring replaces the counts with given values, which may be lower than what was already shown.
TEST_F(TrackerTest, RestoreAndRename) {
  auto tracker = make({file_entry("D/a", 10, 1), file_entry("D/b", 10, 2), file_entry("solo", 10, 3)});
  const auto now = clock.steady_now();
  tracker->add_detail_file_progress(detail_file_id(3), 5, now);
  // Each element is a file id, its bytes and whether it is finished. Id 9 belongs to no file here
  // and is passed over.
  tracker->restore_detail_progress({{detail_file_id(1), 0, true}, {detail_file_id(2), 3, false},
                                    {detail_file_id(3), 0, false}, {detail_file_id(9), 5, true}});
  EXPECT_EQ(tracker->items()[0].status, TransferDetailItemStatus::transferring);
  // The finished D/a counts with its full 10 bytes although 0 was given, plus 3 for D/b.
  EXPECT_EQ(tracker->items()[0].transferred_bytes, 13u);
  EXPECT_TRUE(tracker->items()[0].unmeasured);
  EXPECT_EQ(tracker->items()[1].status, TransferDetailItemStatus::waiting);
  // Back at 0 bytes, the item also loses its start time, so a new run is not timed from the old
  // one.
  EXPECT_FALSE(tracker->items()[1].start_time);

  // For a file at the top level the item takes the new name, with the outer slashes trimmed.
  tracker->rename_detail_file(detail_file_id(3), "/solo (1)/");
  EXPECT_EQ(tracker->items()[1].name, "solo (1)");
  // Inside a folder just the file's last component changes, and the item keeps the folder's name.
  tracker->rename_detail_file(detail_file_id(2), "D/b (1)");
  EXPECT_EQ(tracker->files()[1].name, "b (1)");
  EXPECT_EQ(tracker->items()[0].name, "D");
  // Nothing is left of this path after trimming, so the old name stays.
  tracker->rename_detail_file(detail_file_id(1), "///");
  EXPECT_EQ(tracker->files()[0].name, "a");
}

TEST_F(TrackerTest, PublicationThrottle) {
  auto sink = std::make_shared<RecordingSink>();
  auto tracker = make({file_entry("a", 1000, 1)});
  transport::SendProgressEvent event{transport::kBytesSent, 10, detail_file_id(1)};
  const auto t0 = clock.steady_now();

  tracker->apply_detail_progress_event(event, t0);
  tracker->apply_detail_progress_event(event, t0 + 100ms);
  // The check is on the registry, so it shows that the two events stored no snapshot at all.
  EXPECT_EQ(registry.entry_count(), 0u);  // no watcher anywhere: nothing built
  EXPECT_FALSE(tracker->last_detail_publication());

  registry.watch_transfer_details_stream("t1", sink);
  // Starting to watch posts once by itself, before any further event. The counts below include
  // that post.
  ASSERT_EQ(sink->posts(), 1u);
  tracker->apply_detail_progress_event(event, t0 + 200ms);
  tracker->apply_detail_progress_event(event, t0 + 300ms);
  EXPECT_EQ(sink->posts(), 2u);  // at most one of the two
  // This comes 250 ms after the first watched event, far enough for another publication.
  tracker->apply_detail_progress_event(event, t0 + 450ms);
  EXPECT_EQ(sink->posts(), 3u);
  // Just 10 ms after the previous event, so the throttle would hold back ordinary progress here.
  tracker->apply_detail_progress_event(transport::SendProgressEvent{transport::kResetUnfinished, 0, {}},
                                       t0 + 460ms);
  EXPECT_EQ(sink->posts(), 4u);  // a reset always publishes
  EXPECT_TRUE(tracker->items()[0].unmeasured);
}

// While no byte moves the transfer's watch ticks once a second: each tick
// publishes, so the item's rate falls by the smoothing formula, and from the
// stall bound on it reads 0 (the row shows neither rate nor time left)
// until bytes move again.
TEST_F(TrackerTest, TicksWhileNothingMovesLetTheRateFallAndLapseAtTheStallBound) {
  // The watcher is registered before the tracker exists, so the very first event can already be
  // published.
  auto sink = std::make_shared<RecordingSink>();
  registry.watch_transfer_details_stream("t1", sink);
  auto tracker = make({file_entry("big", 1'000'000'000, 1)});
  const auto t0 = clock.steady_now();
  const transport::SendProgressEvent bytes{transport::kBytesSent, 1'000'000, detail_file_id(1)};
  const transport::SendProgressEvent tick{transport::kTick, 0, {}};
  // 4 MB/s for three seconds, a piece every 250 ms.
  auto last = t0;
  // Both ends are included, which makes 13 pieces, and last ends at t0 + 3 s. The ticks below are
  // counted from that moment.
  for (auto at = t0; at <= t0 + 3s; at += 250ms) {
    tracker->apply_detail_progress_event(bytes, at);
    last = at;
  }
  // Reads what was published. Asking the tracker for an estimate instead would take a sample and
  // disturb the rate under test.
  const auto rate = [&] { return registry.stored_snapshot("t1")->items.at(0).bytes_per_second; };
  const std::uint64_t moving = rate();
  EXPECT_GT(moving, 3'000'000u);
  EXPECT_LT(moving, 5'000'000u);

  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(state::kTransferStallBound).count();
  std::uint64_t before = moving;
  // Runs two seconds past the bound to show that the rate stays at 0 once it has lapsed.
  for (long second = 1; second <= bound + 2; ++second) {
    SCOPED_TRACE(second);
    const std::size_t posts = sink->posts();
    tracker->apply_detail_progress_event(tick, last + std::chrono::seconds(second));
    EXPECT_EQ(sink->posts(), posts + 1);  // every tick publishes
    const std::uint64_t now = rate();
    // At the bound itself the rate is already 0, so the falling part ends one second earlier. A
    // rate of 4,000,000 would read about 1,471,518 after one quiet second and 541,341 after two.
    if (second < bound) {
      // The formula over one quiet second: a factor of e^-1.
      EXPECT_NEAR(static_cast<double>(now), static_cast<double>(before) * std::exp(-1.0), 2.0);
      EXPECT_GT(now, 0u);
    } else {
      EXPECT_EQ(now, 0u);
    }
    // The published value is a whole number with its fraction cut off, which is why the comparison
    // above allows a small difference.
    before = now;
  }
  // Bytes again: the rate comes back with the first publication.
  const auto again = last + std::chrono::seconds(bound + 2) + 250ms;
  tracker->apply_detail_progress_event(bytes, again);
  EXPECT_GT(rate(), 0u);
  EXPECT_EQ(registry.stored_snapshot("t1")->items.at(0).status, TransferDetailItemStatus::transferring);
  // A tick soon after bytes moved changes nothing but may publish.
  tracker->apply_detail_progress_event(tick, again + 1s);
  EXPECT_GT(rate(), 0u);
}

}  // namespace
}  // namespace tarnuvo::commands
