// The transfer-details registry: first snapshots, limits, eviction, live and
// final publications, and the watch function's id check.
#include <gtest/gtest.h>

#include <thread>

#include "detail_test_support.hpp"
#include "tarnuvo/commands/transfer_details.hpp"

namespace tarnuvo::commands {
namespace {

using testing::detail_item_bytes;
using testing::FakeDetailState;
using testing::RecordingSink;

// `items` sets only the count and leaves the item list empty. The tests use the number as a mark
// to tell one snapshot from another.
state::TransferDetailSnapshot live_snapshot(std::string id, std::uint64_t items) {
  state::TransferDetailSnapshot snapshot;
  snapshot.transfer_id = std::move(id);
  snapshot.peer_platform = "linux";
  snapshot.item_count = items;
  return snapshot;
}

// `fake` is declared before `registry` because the registry keeps queries that point into it.
// Members are destroyed in reverse order, so the fake outlives the registry.
class RegistryTest : public ::testing::Test {
 protected:
  FakeDetailState fake;
  TransferDetailsRegistry registry{fake.queries()};
};

// A watcher may arrive before the transfer has published anything. It gets a snapshot holding just
// the id and the engine's peak, and it stays registered for what follows.
TEST_F(RegistryTest, UnknownIdGetsADefaultSnapshotAndStays) {
  fake.peaks["new"] = 42;
  auto sink = std::make_shared<RecordingSink>();
  registry.watch_transfer_details_stream("new", sink);
  state::TransferDetailSnapshot expected;
  expected.transfer_id = "new";
  expected.peak_bytes_per_second = 42;
  ASSERT_EQ(sink->items(), std::vector<std::vector<std::uint8_t>>{detail_item_bytes(expected)});
  EXPECT_FALSE(sink->released());
  EXPECT_EQ(registry.watcher_count("new"), 1u);
  EXPECT_EQ(registry.total_detail_watchers(), 1u);
  // Watching made an entry but stored nothing in it: the default snapshot was built for this
  // watcher alone.
  EXPECT_FALSE(registry.stored_snapshot("new"));

  registry.store_live_details("new", live_snapshot("new", 3));
  EXPECT_EQ(sink->posts(), 2u);
  // The live post carries the snapshot as given, with peak 0. The engine's 42 is merged into a
  // watcher's first snapshot, not into later live ones.
  EXPECT_EQ(sink->items().back(), detail_item_bytes(live_snapshot("new", 3)));
}

TEST_F(RegistryTest, StoredSnapshotGetsTheLargerPeak) {
  auto stored = live_snapshot("t", 1);
  stored.peak_bytes_per_second = 10;
  registry.store_live_details("t", stored);
  // The stored peak is 10. An engine peak of 5 leaves 10 in the first snapshot, and one of 20
  // replaces it, so neither source can lower the other.
  for (std::uint64_t state_peak : {5u, 20u}) {
    fake.peaks["t"] = state_peak;
    auto sink = std::make_shared<RecordingSink>();
    registry.watch_transfer_details_stream("t", sink);
    auto expected = stored;
    expected.peak_bytes_per_second = std::max<std::uint64_t>(10, state_peak);
    EXPECT_EQ(sink->items().front(), detail_item_bytes(expected)) << state_peak;
  }
}

// The watcher comes after the end, when no later publication would release it. It therefore gets
// the stored result and its release in the same call and is not registered.
TEST_F(RegistryTest, FinishedTransferGivesOneSnapshotAndTheEnd) {
  registry.publish_transfer_details("done", live_snapshot("done", 2));
  fake.finished["done"] = true;
  auto sink = std::make_shared<RecordingSink>();
  registry.watch_transfer_details_stream("done", sink);
  EXPECT_EQ(sink->posts(), 1u);
  EXPECT_EQ(sink->releases(), 1);
  EXPECT_EQ(registry.watcher_count("done"), 0u);
}

// A sink that refuses its first item is released once and leaves no count behind, so a reader that
// has already gone takes up none of the watcher limit.
TEST_F(RegistryTest, RefusedFirstPostEndsTheStream) {
  auto sink = std::make_shared<RecordingSink>(false);
  registry.watch_transfer_details_stream("t", sink);
  EXPECT_EQ(sink->releases(), 1);
  EXPECT_EQ(registry.total_detail_watchers(), 0u);
}

// One transfer takes 16 watchers. The one over the limit still sees the current state once before
// it is released, and the sixteenth, at index 15, is undisturbed.
TEST_F(RegistryTest, SeventeenthWatcherGetsOneSnapshotThenTheEnd) {
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  for (int i = 0; i < 17; ++i) {
    sinks.push_back(std::make_shared<RecordingSink>());
    registry.watch_transfer_details_stream("t", sinks.back());
  }
  EXPECT_EQ(registry.watcher_count("t"), 16u);
  EXPECT_EQ(sinks[16]->posts(), 1u);
  EXPECT_EQ(sinks[16]->releases(), 1);
  EXPECT_FALSE(sinks[15]->released());
}

TEST_F(RegistryTest, FullOfWatchedEntriesStoresNothingNew) {
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  // Each of the 64 entries has a watcher, and watched entries cannot be evicted, so there is no
  // room to make.
  for (int i = 0; i < 64; ++i) {
    sinks.push_back(std::make_shared<RecordingSink>());
    registry.watch_transfer_details_stream("w" + std::to_string(i), sinks.back());
  }
  registry.store_live_details("late", live_snapshot("late", 1));
  EXPECT_FALSE(registry.stored_snapshot("late"));
  EXPECT_EQ(registry.entry_count(), 64u);

  auto late_watcher = std::make_shared<RecordingSink>();
  registry.watch_transfer_details_stream("late", late_watcher);
  EXPECT_EQ(late_watcher->posts(), 1u);  // the default snapshot
  // Without an entry there is nowhere to register the watcher, so it is released right after its
  // snapshot.
  EXPECT_EQ(late_watcher->releases(), 1);

  // The final publication is stored all the same.
  registry.publish_transfer_details("late", live_snapshot("late", 9));
  EXPECT_EQ(registry.stored_snapshot("late"), live_snapshot("late", 9));
  // The count goes one past the limit of 64: a final result is kept even when nothing can be
  // evicted for it.
  EXPECT_EQ(registry.entry_count(), 65u);
}

// Fills the registry to its limit and then adds one more entry. The victim is the entry stored
// longest ago among those without a watcher, which takes two steps to reach e2.
TEST_F(RegistryTest, OldestUnwatchedEntryIsEvicted) {
  // The entries are filed under the id argument; the "x" inside the snapshots plays no part in the
  // lookup.
  for (int i = 0; i < 64; ++i) registry.store_live_details("e" + std::to_string(i), live_snapshot("x", 1));
  auto sink = std::make_shared<RecordingSink>();
  registry.watch_transfer_details_stream("e0", sink);    // watched: kept
  registry.store_live_details("e1", live_snapshot("x", 2));  // refreshed: now newer than e2
  registry.store_live_details("fresh", live_snapshot("fresh", 1));
  EXPECT_EQ(registry.entry_count(), 64u);
  EXPECT_TRUE(registry.stored_snapshot("e0"));
  EXPECT_TRUE(registry.stored_snapshot("e1"));
  EXPECT_FALSE(registry.stored_snapshot("e2"));
  EXPECT_TRUE(registry.stored_snapshot("fresh"));
}

TEST_F(RegistryTest, RefusedLivePostDropsOnlyThatWatcher) {
  // Accepts its first snapshot, refuses the live one after it.
  struct FlakySink final : state::SnapshotSink {
    int posts = 0;
    int releases = 0;
    // The count rises before the comparison, so refused posts are counted as well.
    bool post(std::span<const std::uint8_t>) override { return ++posts == 1; }
    void release() override { ++releases; }
  };
  auto good = std::make_shared<RecordingSink>();
  auto flaky = std::make_shared<FlakySink>();
  registry.watch_transfer_details_stream("t", good);
  registry.watch_transfer_details_stream("t", flaky);
  EXPECT_EQ(registry.total_detail_watchers(), 2u);
  registry.store_live_details("t", live_snapshot("t", 2));
  EXPECT_EQ(flaky->releases, 1);
  EXPECT_EQ(registry.watcher_count("t"), 1u);
  EXPECT_EQ(registry.total_detail_watchers(), 1u);
  registry.store_live_details("t", live_snapshot("t", 3));
  // One accepted and one refused post. The third publication no longer reaches this sink, since it
  // was dropped when it refused.
  EXPECT_EQ(flaky->posts, 2);
  // The default first snapshot and the two live ones: the other sink's refusal cost this one
  // nothing.
  EXPECT_EQ(good->posts(), 3u);
}

// An end without a snapshot of its own falls back on the last live one. If that is missing too,
// the watchers are released without a further post, and the entry that watching had created goes
// away.
TEST_F(RegistryTest, FinalPublicationEndsEveryWatcher) {
  struct Case {
    const char* what;
    bool stored_before;
    std::optional<state::TransferDetailSnapshot> final_snapshot;
    std::size_t posts_after_first;  // what each watcher gets after its first snapshot
    bool entry_kept;
  };
  const std::vector<Case> cases = {
      {"with a snapshot", false, live_snapshot("t", 5), 1, true},
      {"cancelled, a live snapshot stored", true, std::nullopt, 1, true},
      {"cancelled, nothing stored", false, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A registry per case keeps the entry and watcher totals from carrying over.
    TransferDetailsRegistry local{fake.queries()};
    if (c.stored_before) local.store_live_details("t", live_snapshot("t", 1));
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    local.watch_transfer_details_stream("t", a);
    local.watch_transfer_details_stream("t", b);
    local.publish_transfer_details("t", c.final_snapshot);
    for (const auto& sink : {a, b}) {
      EXPECT_EQ(sink->posts(), 1 + c.posts_after_first);
      EXPECT_EQ(sink->releases(), 1);
      EXPECT_EQ(sink->posts_after_release(), 0);
    }
    EXPECT_EQ(local.total_detail_watchers(), 0u);
    EXPECT_EQ(local.entry_count(), c.entry_kept ? 1u : 0u);
  }
}

// Removal differs from a final publication with no snapshot: a live snapshot is stored here as
// well, but it is not sent again before the release.
TEST_F(RegistryTest, RemoveReleasesWithoutPosting) {
  auto sink = std::make_shared<RecordingSink>();
  registry.store_live_details("t", live_snapshot("t", 1));
  registry.watch_transfer_details_stream("t", sink);
  registry.remove_transfer_details("t");
  EXPECT_EQ(sink->posts(), 1u);
  EXPECT_EQ(sink->releases(), 1);
  EXPECT_EQ(registry.entry_count(), 0u);
  EXPECT_EQ(registry.total_detail_watchers(), 0u);
}

TEST_F(RegistryTest, WatchChecksTheId) {
  struct Case {
    std::string id;
    bool watched;
  };
  // An id needs 1 to 128 bytes and no NUL. The explicit length 3 is needed because a string built
  // from the bare literal would stop at the NUL. Whether the transfer is known does not matter, as
  // the last row shows.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(129, 'a'), false},
      {std::string("a\0b", 3), false},
      {std::string(128, 'a'), true},
      {"not-a-known-transfer", true},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    watch_transfer_details(c.id, sink, registry);
    // A refused id gets a release and no snapshot at all, unlike a watcher turned away by a limit,
    // which gets one.
    EXPECT_EQ(sink->posts(), c.watched ? 1u : 0u) << c.id.size();
    EXPECT_EQ(sink->released(), !c.watched) << c.id.size();
  }
}

// Three peaks meet here: the engine query gives 50 and the hook brings its own. With 900 the
// stored peak is 900, with 3 it stays 50. A cancelled transfer stores nothing, so its watcher is
// released after the first snapshot alone.
TEST_F(RegistryTest, FinalPublicationThroughTheCompletionHook) {
  struct Case {
    state::TransferTaskStatus status;
    std::uint64_t state_peak;
    std::size_t posts;  // including the first snapshot
  };
  const std::vector<Case> cases = {{state::TransferTaskStatus::completed, 900, 2},
                                   {state::TransferTaskStatus::completed, 3, 2},
                                   {state::TransferTaskStatus::cancelled, 900, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.status)) + " peak " + std::to_string(c.state_peak));
    TransferDetailsRegistry local{fake.queries()};
    fake.peaks["fin"] = 50;
    DetailEntry entry;
    entry.path = "D/a";
    entry.size = 10;
    entry.file_id = testing::detail_file_id(1);
    auto tracker = build_transfer_detail_items("fin", DetailHeader{"linux", "AB12", "10.0.0.2"}, {entry}, local);
    auto sink = std::make_shared<RecordingSink>();
    local.watch_transfer_details_stream("fin", sink);
    const auto hook = final_detail_publication(*tracker, ManualClock().steady_now());
    EXPECT_EQ(sink->posts(), 1u);  // nothing leaves before the hook runs
    hook(c.status, c.state_peak);
    EXPECT_EQ(sink->posts(), c.posts);
    EXPECT_EQ(sink->releases(), 1);
    if (c.status == state::TransferTaskStatus::completed) {
      const auto stored = local.stored_snapshot("fin");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->peak_bytes_per_second, std::max<std::uint64_t>(50, c.state_peak));
      // The tracker saw no progress at all; the completed status alone closes the item.
      EXPECT_EQ(stored->completed_item_count, 1u);
      EXPECT_EQ(stored->peer_code, std::optional<std::string>("AB12"));
      EXPECT_EQ(sink->items().back(), detail_item_bytes(*stored));
    } else {
      EXPECT_EQ(local.entry_count(), 0u);
    }
  }
}

// Watchers join and leave while a tracker publishes; run under the thread
// sanitizer build as well.
TEST_F(RegistryTest, WatchersJoinAndLeaveDuringPublications) {
  DetailEntry entry;
  entry.path = "big";
  entry.size = 1'000'000;
  entry.file_id = testing::detail_file_id(1);
  auto tracker = build_transfer_detail_items("t", DetailHeader{}, {entry}, registry);
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    ManualClock clock;
    for (int i = 0; i < 2000; ++i) {
      // Steps of 300 ms exceed the 250 ms spacing between publications, so the spacing does not
      // swallow the rounds.
      clock.advance(std::chrono::milliseconds(300));
      // 2000 rounds of 10 bytes make 20,000 of 1,000,000, so the file stays unfinished and keeps
      // giving progress to publish.
      tracker->apply_detail_progress_event(
          transport::SendProgressEvent{transport::kBytesSent, 10, testing::detail_file_id(1)}, clock.steady_now());
    }
    stop = true;
  });
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  while (!stop) {
    auto sink = std::make_shared<RecordingSink>();
    registry.watch_transfer_details_stream("t", sink);
    sinks.push_back(sink);
    // Removing the entry after every eighth watcher releases sinks while the publisher may be
    // posting to them. It also keeps the watchers below the limit of 16, so new ones go on being
    // registered.
    if (sinks.size() % 8 == 0) registry.remove_transfer_details("t");
  }
  publisher.join();
  // This comes after the join, so no live publication can follow it. It releases the sinks left
  // since the last removal, without which the check on each sink below would not hold.
  registry.publish_transfer_details("t", std::nullopt);
  for (const auto& sink : sinks) {
    EXPECT_TRUE(sink->released());
    EXPECT_EQ(sink->posts_after_release(), 0);
  }
  EXPECT_EQ(registry.total_detail_watchers(), 0u);
}

}  // namespace
}  // namespace tarnuvo::commands
