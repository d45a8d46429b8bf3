/*
 * Checks the engine state as its watchers see it: the bytes of an encoded snapshot, the revision
 * that grows with each change, and the delivery of snapshots to registered sinks. A sink gets the
 * current snapshot on registration and one more for each published change, until it refuses one
 * and is dropped. State and watcher list belong to the whole process, so a test has to undo its
 * changes. For sinks this means setting refuse and logging once more, since it takes a delivery to
 * drop them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_sink.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/engine_state.hpp"
#include "tarnuvo/state/interface.hpp"

namespace tarnuvo::state {
namespace {

using testing::RecordingSink;

TEST(SnapshotCodec, EmptySnapshotHasTheFixedLayout) {
  DashboardSnapshot empty;
  // A fresh snapshot starts as ready. Loading is encoded as zero, which lets the whole item be
  // compared with zero bytes.
  empty.discovery_status = DiscoveryStatus::loading;
  const auto item = encode_snapshot_item(empty);
  // Status byte, then 8 revision + 4 status + 8 lists x 4 + 3 texts x 4 +
  // 2 port + 21 relay section.
  ASSERT_EQ(item.size(), 1u + 79u);
  EXPECT_TRUE(std::all_of(item.begin(), item.end(), [](std::uint8_t b) { return b == 0; }));

  WireWriter relay;
  encode(relay, DashboardRelaySnapshot{});
  EXPECT_EQ(relay.bytes().size(), 21u);
}

TEST(SnapshotCodec, FieldsAreWrittenInOrder) {
  WireWriter out;
  DashboardRelaySnapshot relay;
  relay.fixed_port = 443;
  encode(out, relay);
  // The port follows the first byte with its high byte in front: 443 is 1 x 256 + 187, or 01 BB.
  const std::vector<std::uint8_t> expected_head = {0x00, 0x01, 0xBB, 0x01, 0x00, 0x00, 0x00};
  // Only as many bytes as the expected head holds are compared; the rest of the section is not
  // looked at.
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), out.bytes().begin()));

  WireWriter task_bytes;
  TransferTask task;
  encode(task_bytes, task);
  // Ids and texts empty (4 x 4), counts (2 x 8), flags and kind (3), one
  // presence byte, two enumerations (2 x 4), six figures (6 x 8), five
  // presence bytes.
  EXPECT_EQ(task_bytes.bytes().size(), 16u + 16u + 3u + 1u + 8u + 48u + 5u);
}

// The state is one per process, so its first value is checked in a fresh
// copy of this test program.
TEST(EngineState, FreshProcessStartsFromTheInitialValues) {
  // The variable marks the child process. Without this branch the child would start a copy of
  // itself again, and so on without end.
  if (std::getenv("TARNUVO_FRESH_STATE_CHILD") != nullptr) {
    const DashboardSnapshot snapshot = dashboard_snapshot();
    DashboardSnapshot initial;  // revision 0, discovery ready, everything empty
    EXPECT_EQ(snapshot, initial);
    EXPECT_EQ(lock_engine_state()->diagnostic_line_number, 1u);
    log_engine_event("STARTUP first");
    // The first line gets number 1, the value the counter held before it was logged.
    EXPECT_TRUE(dashboard_snapshot().diagnostic_lines.at(0).starts_with("#0001 t="));
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto child = tarnuvo::testing::run_command(
      "TARNUVO_FRESH_STATE_CHILD=1 " + tarnuvo::testing::shell_quote(self) +
      " --gtest_filter=EngineState.FreshProcessStartsFromTheInitialValues 2>&1");
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(EngineState, RevisionSaturatesAtItsMaximum) {
  std::uint64_t saved = 0;
  {
    auto state = lock_engine_state();
    saved = state->revision;
    // Starting one below the maximum, the first line reaches it and the second must stay there,
    // not wrap to 0 and look older to watchers.
    state->revision = kMaxRevision - 1;
  }
  log_engine_event("TEST saturate step=1");
  EXPECT_EQ(dashboard_snapshot().revision, kMaxRevision);
  log_engine_event("TEST saturate step=2");
  EXPECT_EQ(dashboard_snapshot().revision, kMaxRevision);
  auto state = lock_engine_state();
  // Put back because later tests expect the revision to grow by one.
  state->revision = saved;
}

TEST(EngineState, ChangeThatFindsNothingPublishesNothing) {
  auto sink = std::make_shared<RecordingSink>();
  watch_dashboard(sink);
  ASSERT_EQ(sink->count(), 1u);
  const std::uint64_t before = dashboard_snapshot().revision;
  // The callback's result tells whether it changed anything. On false the revision stays and no
  // sink is called.
  EXPECT_FALSE(change_engine_state([](EngineState&) { return false; }));
  EXPECT_EQ(dashboard_snapshot().revision, before);
  EXPECT_EQ(sink->count(), 1u);
  EXPECT_TRUE(change_engine_state([](EngineState&) { return true; }));
  EXPECT_EQ(dashboard_snapshot().revision, before + 1);
  EXPECT_EQ(sink->count(), 2u);
  // The next published line is refused, which removes this watcher before the following test
  // counts them.
  sink->refuse = true;
  log_engine_event("TEST drop");
}

TEST(DashboardWatchers, FirstValueIsTheCurrentSnapshot) {
  log_engine_event("TEST first_value");
  auto sink = std::make_shared<RecordingSink>();
  watch_dashboard(sink);
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->items()[0], encode_snapshot_item(dashboard_snapshot()));
  sink->refuse = true;
  log_engine_event("TEST drop");
}

TEST(DashboardWatchers, SeventeenthStreamGetsExactlyOneSnapshot) {
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  // Fills the places that are free, whatever the count is at the start.
  while (dashboard_watcher_count() < kMaxDashboardWatchers) {
    sinks.push_back(std::make_shared<RecordingSink>());
    watch_dashboard(sinks.back());
  }
  auto extra = std::make_shared<RecordingSink>();
  watch_dashboard(extra);
  EXPECT_EQ(extra->count(), 1u);
  // A stream over the limit is served once and let go, so its reader still gets a value but no
  // updates.
  EXPECT_TRUE(extra->released);
  log_engine_event("TEST after_limit");
  EXPECT_EQ(extra->count(), 1u);
  // Each registered sink has its first snapshot and the line logged after the limit was reached.
  // Registering further sinks did not publish anything to them.
  for (const auto& sink : sinks) EXPECT_EQ(sink->count(), 2u);
  testing::drop_sinks(sinks);
  log_engine_event("TEST drop");
  EXPECT_EQ(dashboard_watcher_count(), 0u);
}

TEST(DashboardWatchers, DeadWatcherIsDroppedAndOthersKeepReceivingInOrder) {
  auto first = std::make_shared<RecordingSink>();
  auto dead = std::make_shared<RecordingSink>();
  auto last = std::make_shared<RecordingSink>();
  // Counts are compared with this base, so the test does not rely on an empty list.
  const std::size_t base = dashboard_watcher_count();
  watch_dashboard(first);
  watch_dashboard(dead);
  watch_dashboard(last);
  ASSERT_EQ(dashboard_watcher_count(), base + 3);
  dead->refuse = true;
  log_engine_event("TEST dead_watcher");
  EXPECT_TRUE(dead->released);
  EXPECT_EQ(dashboard_watcher_count(), base + 2);
  EXPECT_EQ(first->count(), 2u);
  EXPECT_EQ(last->count(), 2u);
  // The watcher behind the dead one gets the same bytes as the one before it, so the removal skips
  // nobody.
  EXPECT_EQ(first->items().back(), last->items().back());
  log_engine_event("TEST dead_watcher_again");
  EXPECT_EQ(first->count(), 3u);
  first->refuse = true;
  last->refuse = true;
  log_engine_event("TEST drop");
}

// A sink whose first post lets other threads publish before it returns, as a
// slow port would while its watcher is being registered.
class SlowFirstPostSink : public RecordingSink {
 public:
  bool post(std::span<const std::uint8_t> item) override {
    // The exchange lets only the first call start the thread, although later posts may come from
    // other threads.
    if (first_.exchange(false)) {
      publisher = std::thread([] { log_engine_event("TEST during_registration"); });
      // The pause gives the thread time to publish. It is not joined here, because publishing may
      // have to wait until this call returns.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return RecordingSink::post(item);
  }

  // The test must join this before the sink goes away, as destroying a joinable std::thread ends
  // the program.
  std::thread publisher;

 private:
  std::atomic<bool> first_{true};
};

TEST(DashboardWatchers, ChangeDuringRegistrationReachesTheNewWatcher) {
  auto sink = std::make_shared<RecordingSink>();
  // Publish from another thread while registration runs.
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; i < 200 && !stop; ++i) log_engine_event("TEST racing_publish");
  });
  watch_dashboard(sink);
  stop = true;
  publisher.join();
  log_engine_event("TEST after_registration");
  const auto revisions = sink->revisions();
  ASSERT_FALSE(revisions.empty());
  // Whatever the race did, the watcher must end up with the newest revision.
  EXPECT_EQ(revisions.back(), dashboard_snapshot().revision);
  EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()));
  // Sorted and without equal neighbours means strictly rising: no snapshot came late or twice.
  EXPECT_EQ(std::adjacent_find(revisions.begin(), revisions.end()), revisions.end());
  sink->refuse = true;

  // A change published while the first snapshot is on its way is delivered too.
  auto slow = std::make_shared<SlowFirstPostSink>();
  watch_dashboard(slow);
  ASSERT_TRUE(slow->publisher.joinable());
  slow->publisher.join();
  const auto slow_revisions = slow->revisions();
  // Exactly two arrive: the snapshot from the registration, then the change made while it was
  // being posted.
  ASSERT_EQ(slow_revisions.size(), 2u);
  EXPECT_EQ(slow_revisions.back(), dashboard_snapshot().revision);
  slow->refuse = true;
  log_engine_event("TEST drop");
}

TEST(EngineState, SecondOfferListHasNoKeysAndKeepsOrder) {
  {
    auto state = lock_engine_state();
    // Each entry pairs a key with an offer. The snapshot takes over the offers in the same order
    // and leaves the keys behind.
    state->rejected_offers.push_back({"aaaa", IncomingOffer{.offer_id = "old"}});
    state->rejected_offers.push_back({"bbbb", IncomingOffer{.offer_id = "new"}});
  }
  const DashboardSnapshot snapshot = dashboard_snapshot();
  ASSERT_EQ(snapshot.missed_offers.size(), 2u);
  EXPECT_EQ(snapshot.missed_offers[0].offer_id, "old");
  EXPECT_EQ(snapshot.missed_offers[1].offer_id, "new");
  auto state = lock_engine_state();
  // Cleared so that later snapshots in this process do not carry these offers.
  state->rejected_offers.clear();
}

}  // namespace
}  // namespace tarnuvo::state
