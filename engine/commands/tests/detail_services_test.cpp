// The tracker behind the runtime seam, as the sending side drives it.
#include <gtest/gtest.h>

#include "detail_test_support.hpp"
#include "tarnuvo/commands/detail_services.hpp"

namespace tarnuvo::commands {
namespace {

using namespace std::chrono_literals;
using testing::detail_file_id;
using testing::FakeDetailState;
using testing::RecordingSink;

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

TEST(DetailSession, SendingSideLifecycle) {
  FakeDetailState fake;
  TransferDetailsRegistry registry{fake.queries()};
  ManualClock clock;
  const auto t0 = clock.steady_now();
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
  registry.watch_transfer_details_stream("send-1", sink);
  Bytes32 device_id{};
  device_id[0] = 0x12;
  device_id[1] = 0x34;
  session->set_peer("linux", device_id, identity::SocketAddress::v4({10, 0, 0, 2}, 4000), t0);
  EXPECT_EQ(registry.stored_snapshot("send-1")->peer_code, std::optional<std::string>("1234"));
  EXPECT_EQ(sink->posts(), 2u);

  session->skip_files({detail_file_id(3)}, t0);
  session->apply_detail_progress_event({transport::kBytesSent, 100, detail_file_id(1)}, t0 + 1s);
  const auto hook = session->final_publication(t0 + 2s);
  hook(state::TransferTaskStatus::completed, 0);
  const auto final_snapshot = registry.stored_snapshot("send-1");
  ASSERT_TRUE(final_snapshot);
  EXPECT_EQ(final_snapshot->completed_item_count, 2u);
  EXPECT_EQ(final_snapshot->items[1].bytes_per_second, 0u);  // the skipped file leaves it unmeasured
  EXPECT_EQ(sink->releases(), 1);
}

}  // namespace
}  // namespace tarnuvo::commands
