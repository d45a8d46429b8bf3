// The tracker behind the runtime seam, as the send task, the receive session
// and start-up recovery drive it.
#include <gtest/gtest.h>

#include "detail_test_support.hpp"
#include "tarnuvo/commands/detail_services.hpp"

namespace tarnuvo::commands {
namespace {

using namespace std::chrono_literals;
using testing::detail_file_id;
using testing::FakeDetailState;
using testing::RecordingSink;

// The expected code is the first two id bytes in uppercase hex, so 0xab and 0x0c give "AB0C" with
// the leading zero of the second byte kept. The address text drops the port (53317 and 9 leave no
// trace) but keeps the scope of a link-local v6 address, here the 3 after the percent sign.
TEST(DetailHeaderFromPeer, CodeAndAddressText) {
  Bytes32 device_id{};
  device_id[0] = 0xab;
  device_id[1] = 0x0c;
  struct Case {
    identity::SocketAddress remote;
    std::string address;
  };
  const std::vector<Case> cases = {
      {identity::SocketAddress::v4({192, 168, 1, 20}, 53317), "192.168.1.20"},
      {identity::SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9, 0, 3), "fe80::1%3"},
  };
  for (const Case& c : cases) {
    const DetailHeader header = transfer_detail_header("macos", device_id, c.remote);
    EXPECT_EQ(header.peer_platform, "macos");
    EXPECT_EQ(header.peer_code, std::optional<std::string>("AB0C"));
    EXPECT_EQ(header.peer_address, std::optional<std::string>(c.address));
  }
}

// Follows one outgoing transfer from creation to its end. The session writes through the registry
// passed to it, so the test reads results from `stored_snapshot` and from a sink, not from the
// session itself.
TEST(DetailSession, SendingSideLifecycle) {
  FakeDetailState fake;
  TransferDetailsRegistry registry{fake.queries()};
  ManualClock clock;
  const auto t0 = clock.steady_now();
  // Items are grouped by the first path component. The folder row and its two pictures make one
  // item and notes.txt the other, hence two items; the folder row itself does not count as a file,
  // hence three files.
  std::vector<runtime::DetailSourceFile> files = {
      {"Photos", 0, true, {}}, {"Photos/a.jpg", 100, false, detail_file_id(1)},
      {"Photos/b.jpg", 100, false, detail_file_id(2)}, {"notes.txt", 10, false, detail_file_id(3)}};
  auto session = make_transfer_details_session("send-1", files, false, t0, registry);

  // Published at once, before any watcher.
  auto first = registry.stored_snapshot("send-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item_count, 2u);
  EXPECT_EQ(first->file_count, 3u);
  EXPECT_EQ(first->peer_platform, "");

  auto sink = std::make_shared<RecordingSink>();
  // The watcher gets the stored snapshot at once, which is post one. The peer details set below
  // are post two.
  registry.watch_transfer_details_stream("send-1", sink);
  Bytes32 device_id{};
  device_id[0] = 0x12;
  device_id[1] = 0x34;
  session->set_peer("linux", device_id, identity::SocketAddress::v4({10, 0, 0, 2}, 4000), t0);
  EXPECT_EQ(registry.stored_snapshot("send-1")->peer_code, std::optional<std::string>("1234"));
  EXPECT_EQ(sink->posts(), 2u);

  session->skip_files({detail_file_id(3)}, t0);
  session->apply_detail_progress_event({transport::kBytesSent, 100, detail_file_id(1)}, t0 + 1s);
  // Taking the hook and running it are separate steps: the end time is fixed here, while the
  // outcome and the peak arrive when the hook is called.
  const auto hook = session->final_publication(t0 + 2s);
  hook(state::TransferTaskStatus::completed, 0);
  const auto final_snapshot = registry.stored_snapshot("send-1");
  ASSERT_TRUE(final_snapshot);
  // b.jpg never reported a byte, yet Photos counts as completed, because the completed status
  // passed to the hook settles what progress events left open.
  EXPECT_EQ(final_snapshot->completed_item_count, 2u);
  EXPECT_EQ(final_snapshot->items[1].bytes_per_second, 0u);  // the skipped file leaves it unmeasured
  EXPECT_EQ(sink->releases(), 1);
}

// Describes one file as a receive plan or a recovery would: `done` is the number of bytes already
// held, and `finished` marks a file held whole whatever `done` says. The defaults give an
// untouched file.
runtime::DetailSourceFile detail_source(std::string path, std::uint64_t size, std::uint8_t id,
                                        std::uint64_t done = 0, bool finished = false) {
  runtime::DetailSourceFile file;
  file.relative_path = std::move(path);
  file.size = size;
  file.file_id = detail_file_id(id);
  file.done = done;
  file.finished = finished;
  return file;
}

// Time is passed in with each call, so the 250 ms spacing is tested with exact offsets from `t0`
// and no sleeping.
TEST(DetailSession, ReceivingSideStartsFromThePlanAndPublishesCompletionsAtMostEvery250Ms) {
  FakeDetailState fake;
  TransferDetailsRegistry registry{fake.queries()};
  ManualClock clock;
  const auto t0 = clock.steady_now();
  // A reopened file holding 40 bytes, one the plan holds whole, one new.
  std::vector<runtime::DetailSourceFile> files = {detail_source("Album/x.jpg", 100, 1, 40),
                                                  detail_source("Album/y.jpg", 50, 2, 0, true),
                                                  detail_source("z.txt", 10, 3)};
  auto session = make_transfer_details_session("incoming-1", files, false, t0, registry);
  auto first = registry.stored_snapshot("incoming-1");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].status, state::TransferDetailItemStatus::transferring);
  // The reopened file brings 40 bytes. The finished one counts with its full size of 50 although
  // its `done` is 0, which makes 90.
  EXPECT_EQ(first->items[0].transferred_bytes, 90u);
  EXPECT_EQ(first->items[0].completed_file_count, 1u);
  EXPECT_EQ(first->items[1].status, state::TransferDetailItemStatus::waiting);

  // Nobody watches: completions publish nothing.
  session->complete_file(detail_file_id(3), false, t0 + 1s);
  // The completion is still recorded in the tracker. It surfaces later, when z.txt counts as
  // completed in the snapshot read near the end.
  EXPECT_EQ(registry.stored_snapshot("incoming-1"), first);

  auto sink = std::make_shared<RecordingSink>();
  registry.watch_transfer_details_stream("incoming-1", sink);
  // The session hands out the registry itself, compared here by address, so its caller can ask how
  // many watchers exist.
  EXPECT_EQ(&session->detail_watchers(), &registry);
  EXPECT_EQ(session->detail_watchers().total_detail_watchers(), 1u);
  EXPECT_EQ(sink->posts(), 1u);  // the stored snapshot

  // The reopened file: one more chunk, then its completion 100 ms later.
  session->add_detail_file_progress(detail_file_id(1), 10, t0 + 2s);
  // The added progress and this update cost one post between them, and the post starts the 250 ms
  // window that the next completions are measured against.
  session->update_transfer_details_progress(t0 + 2s);
  EXPECT_EQ(sink->posts(), 2u);
  // Only the publication is held back. The completion itself is kept, and the next snapshot to go
  // out carries it.
  session->complete_file(detail_file_id(1), false, t0 + 2s + 100ms);
  EXPECT_EQ(sink->posts(), 2u);  // within 250 ms of the last publication
  // z.txt is an item of its own, so the new file name becomes the item's name in the next
  // snapshot.
  session->rename_file(detail_file_id(3), "z (1).txt");
  session->complete_file(detail_file_id(3), false, t0 + 2s + 300ms);  // already finished: only the publication
  ASSERT_EQ(sink->posts(), 3u);
  const auto latest = registry.stored_snapshot("incoming-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->completed_item_count, 2u);
  // The album is whole now: x.jpg went from 40 to 50 with the chunk and was filled up to 100 by
  // its completion, and y.jpg adds its 50.
  EXPECT_EQ(latest->items[0].transferred_bytes, 150u);
  EXPECT_EQ(latest->items[0].duration_ms, 0u);  // it had progress before the tracker saw it
  EXPECT_EQ(latest->items[1].name, "z (1).txt");

  session->final_publication(t0 + 3s)(state::TransferTaskStatus::completed, 0);
  EXPECT_EQ(sink->releases(), 1);
}

// After a restart the tracker is rebuilt from the file list and then told how far each file had
// come. The map is matched by file id, so its order and extra rows do not matter.
TEST(DetailSession, RecoveredSendRestoresTheResumeMap) {
  FakeDetailState fake;
  TransferDetailsRegistry registry{fake.queries()};
  ManualClock clock;
  const auto t0 = clock.steady_now();
  std::vector<runtime::DetailSourceFile> files = {detail_source("a.bin", 100, 1), detail_source("d/b.bin", 100, 2),
                                                  detail_source("d/c.bin", 100, 3), detail_source("e.bin", 10, 4)};
  auto session = make_transfer_details_session("recovered-1", files, true, t0, registry);
  session->restore_progress({{detail_file_id(1), 100, true},
                             {detail_file_id(2), 30, false},
                             {detail_file_id(3), 500, false},  // held at the file's size
                             {detail_file_id(9), 5, true}});   // names no file
  session->update_transfer_details_progress(t0 + 1s);
  const auto snapshot = registry.stored_snapshot("recovered-1");
  ASSERT_TRUE(snapshot);
  // The three items are a.bin, the folder d and e.bin. The restored row with the unknown id adds
  // no fourth.
  ASSERT_EQ(snapshot->items.size(), 3u);
  EXPECT_EQ(snapshot->items[0].status, state::TransferDetailItemStatus::completed);
  EXPECT_EQ(snapshot->items[1].status, state::TransferDetailItemStatus::transferring);
  // Folder d holds 30 bytes of b.bin and 100 of c.bin, whose restored 500 is cut to its size.
  EXPECT_EQ(snapshot->items[1].transferred_bytes, 130u);
  // c.bin has its full byte count but was restored as not finished, so a full count alone does not
  // complete a file.
  EXPECT_EQ(snapshot->items[1].completed_file_count, 0u);
  EXPECT_EQ(snapshot->items[2].status, state::TransferDetailItemStatus::waiting);

  // Everything measured from here on is still unmeasured: no average, no duration.
  session->apply_detail_progress_event({transport::kBytesSent, 10, detail_file_id(4)}, t0 + 2s);
  // The finish event carries 0 bytes; the file was already filled by the event before it.
  session->apply_detail_progress_event({transport::kFileFinished, 0, detail_file_id(4)}, t0 + 3s);
  session->final_publication(t0 + 4s)(state::TransferTaskStatus::completed, 0);
  const auto final_snapshot = registry.stored_snapshot("recovered-1");
  ASSERT_TRUE(final_snapshot);
  // d/b.bin stopped at 30 of 100 bytes, and the completed status still closes its item.
  EXPECT_EQ(final_snapshot->completed_item_count, 3u);
  for (const auto& item : final_snapshot->items) {
    EXPECT_EQ(item.duration_ms, 0u) << item.name;
    EXPECT_EQ(item.bytes_per_second, 0u) << item.name;
  }
}

}  // namespace
}  // namespace tarnuvo::commands
