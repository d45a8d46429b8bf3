/*
 * Drives the send and receive progress contexts with a hand-moved clock and checks when they pass
 * figures on. The recording fakes are lent to each context by pointer, so they are declared before
 * it and outlive it. The order of calls matters, because what is published depends on the totals
 * and times left by earlier calls.
 */
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::transport {
namespace {

using namespace std::chrono_literals;

struct Publisher final : TransferProgressPublisher {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> updates;
  void update_transfer_progress(std::string_view, std::uint64_t c, std::uint64_t t) override {
    updates.emplace_back(c, t);
  }
};

struct Tracker final : DetailProgressTracker {
  std::vector<std::uint64_t> file_progress;
  std::vector<std::uint8_t> events;
  std::optional<Time> last;
  int detail_publications = 0;
  void add_detail_file_progress(const FileId&, std::uint64_t bytes, Time) override {
    file_progress.push_back(bytes);
  }
  void apply_detail_progress_event(const SendProgressEvent& e, Time) override {
    events.push_back(e.kind);
  }
  // Empty means never published, which makes details due at once. The fake has to keep the time it
  // was handed: if this stayed empty, the third piece of the receive test would publish details as
  // well.
  std::optional<Time> last_detail_publication() const override { return last; }
  void update_transfer_details_progress(Time now) override {
    ++detail_publications;
    last = now;
  }
};

struct Watchers final : DetailWatcherCount {
  std::size_t count = 0;
  std::size_t total_detail_watchers() const override { return count; }
};

TEST(SendProgress, PublishesFirstEventEvery125msAndOnCompletion) {
  auto clock = std::make_shared<ManualClock>();
  Publisher publisher;
  Tracker tracker;
  SendProgressContext context;
  context.total = 1000;
  context.publisher = &publisher;
  context.detail_tracker = &tracker;
  context.clock = clock;
  context.on_send_progress({kBytesSent, 100, {}});         // first: published
  context.on_send_progress({kBytesSent, 100, {}});         // too soon
  clock->advance(125ms);
  context.on_send_progress({kBytesSent, 100, {}});         // interval passed
  context.on_send_progress({kBytesCommitted, 1000, {}});   // committed reaches total
  context.on_send_progress({kFileFinished, 7, {}});        // no counter; still complete
  context.on_send_progress({kBytesSent, UINT64_MAX, {}});  // saturates
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // The second event only adds to the sum, hence 300 in the next pair. The clock stands still for
  // the last three, so completion alone lets them through. The commit of 1000 also lifts the
  // second figure from 300 to 1000.
  EXPECT_EQ(publisher.updates,
            (std::vector<P>{{0, 100}, {0, 300}, {1000, 1000}, {1000, 1000}, {1000, UINT64_MAX}}));
  // Six events against five publications: the one held back from the publisher still reaches the
  // tracker.
  EXPECT_EQ(tracker.events, (std::vector<std::uint8_t>{0, 0, 0, 1, 2, 0}));
}

TEST(ReceiveProgress, PublishesDashboardAndDetailsAtTheirIntervals) {
  auto clock = std::make_shared<ManualClock>();
  Publisher publisher;
  Tracker tracker;
  Watchers watchers;
  std::uint64_t committed = 50;
  ReceiveProgressContext context;
  context.committed = &committed;
  context.publisher = &publisher;
  context.detail_tracker = &tracker;
  context.detail_watchers = &watchers;
  context.clock = clock;
  record_received_piece(context, 10);  // first dashboard publication; nobody watches details
  watchers.count = 1;
  record_received_piece(context, 10);  // details publish (never published before)
  clock->advance(125ms);
  record_received_piece(context, 10);  // dashboard again; details only 125 ms old
  clock->advance(125ms);
  record_received_piece(context, 10);  // both
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Receiving leaves the committed figure at 50. The 30 includes the second piece, counted but not
  // published.
  EXPECT_EQ(publisher.updates, (std::vector<P>{{50, 10}, {50, 30}, {50, 40}}));
  EXPECT_EQ(tracker.file_progress, (std::vector<std::uint64_t>{10, 10, 10, 10}));
  // Published at 0 ms by the second piece and at 250 ms by the fourth.
  EXPECT_EQ(tracker.detail_publications, 2);
  EXPECT_EQ(context.received, 40u);
}

}  // namespace
}  // namespace tarnuvo::transport
