// The port hub on its own: refusals, order, release of every frame exactly
// once, and eight threads posting while the UI side opens, drains and closes
// ports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "tarnuvo/ui/engine/port_hub.hpp"

namespace tarnuvo::ui {
namespace {

// Drives a PortHub with hand-made frames: open ties a handler to a new port number, post queues a
// frame, the wake callback asks for a drain, and drain runs the handlers. Ownership follows the
// result of post: after 1 the frame is the hub's and ends in releaseFrame, after 0 the poster
// frees it itself, uncounted. Comparing this counter with the accepted posts therefore shows a
// lost or doubly released frame. It is shared by the whole process, so each test must start it
// from zero.
std::atomic<int> g_released{0};
void releaseFrame(std::uint8_t* frame) {
  ++g_released;
  std::free(frame);
}

// Builds a five-byte frame, the first byte and then the tag in native byte order. It uses malloc
// because releaseFrame and the refusal paths call free, and memcpy because the tag sits at an
// unaligned address.
std::uint8_t* frameOf(std::uint8_t first, std::uint32_t tag = 0) {
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(5));
  bytes[0] = first;
  std::memcpy(bytes + 1, &tag, 4);
  return bytes;
}

struct HubFixture : ::testing::Test {
  void SetUp() override { g_released = 0; }
  std::atomic<int> wakes{0};
  // Declared after wakes so that it is destroyed first and its callback cannot touch a dead
  // counter.
  PortHub hub{&releaseFrame, [this] { ++wakes; }};
};

TEST_F(HubFixture, RefusesUnknownAndClosedPortsAndKeepsNothingOfThem) {
  std::vector<std::uint8_t> seen;
  const std::int64_t port = hub.open([&](Frame frame) { seen.push_back(frame.bytes()[0]); });
  EXPECT_EQ(port, 1);
  std::uint8_t* unknown = frameOf(7);
  EXPECT_EQ(hub.post(port + 1, unknown, 5), 0);
  std::free(unknown);  // a refused frame stays the poster's
  // A null frame is refused even on an open port, and leaves nothing to free.
  EXPECT_EQ(hub.post(port, nullptr, 0), 0);
  EXPECT_EQ(hub.post(port, frameOf(1), 5), 1);
  hub.close(port);
  EXPECT_EQ(g_released, 1) << "the queued frame of a closed port is released unread";
  std::uint8_t* late = frameOf(2);
  EXPECT_EQ(hub.post(port, late, 5), 0);
  std::free(late);
  hub.drain();
  EXPECT_TRUE(seen.empty());
  // Numbers are never reused.
  EXPECT_EQ(hub.open([](Frame) {}), 2);
}

TEST_F(HubFixture, DrainsInPostingOrderWithOneWakePerBatch) {
  std::vector<std::pair<std::int64_t, std::uint8_t>> seen;
  const std::int64_t a = hub.open([&](Frame frame) { seen.emplace_back(1, frame.bytes()[0]); });
  const std::int64_t b = hub.open([&](Frame frame) { seen.emplace_back(2, frame.bytes()[0]); });
  ASSERT_EQ(hub.post(a, frameOf(10), 5), 1);
  ASSERT_EQ(hub.post(b, frameOf(11), 5), 1);
  ASSERT_EQ(hub.post(a, frameOf(12), 5), 1);
  EXPECT_EQ(wakes, 1);
  hub.drain();
  // The order holds across ports: delivery port by port would give 10, 12, 11.
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::uint8_t>>{{1, 10}, {2, 11}, {1, 12}}));
  EXPECT_EQ(g_released, 3);
  ASSERT_EQ(hub.post(b, frameOf(13), 5), 1);
  EXPECT_EQ(wakes, 2) << "a frame after a drain asks for a new one";
  hub.drain();
  EXPECT_EQ(g_released, 4);
}

TEST_F(HubFixture, AHandlerThatClosesItsPortDropsTheRestOfItsBatch) {
  int handled = 0;
  // Declared before open because the handler reads it by reference, during a drain, when the
  // number is already known.
  std::int64_t port = 0;
  port = hub.open([&](Frame) {
    ++handled;
    hub.close(port);
  });
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_EQ(hub.post(port, frameOf(i), 5), 1);
  hub.drain();
  EXPECT_EQ(handled, 1);
  // One frame was handled and two were dropped unread; all three are released.
  EXPECT_EQ(g_released, 3);
  EXPECT_EQ(hub.openPorts(), 0u);
}

TEST_F(HubFixture, AFrameKeptByItsHandlerIsReleasedWhenTheHandlerDropsIt) {
  std::vector<Frame> kept;
  // Moving the Frame takes over its release, so the end of the drain leaves the count at 0.
  const std::int64_t port = hub.open([&](Frame frame) { kept.push_back(std::move(frame)); });
  ASSERT_EQ(hub.post(port, frameOf(1), 5), 1);
  hub.drain();
  EXPECT_EQ(g_released, 0);
  kept.clear();
  EXPECT_EQ(g_released, 1);
}

TEST(PortHubThreads, EightPostersWhilePortsOpenAndCloseReleaseEveryFrameOnce) {
  g_released = 0;
  std::atomic<int> wakes{0};
  PortHub hub(&releaseFrame, [&] { ++wakes; });
  constexpr int kThreads = 8;
  constexpr int kPorts = 64;
  constexpr int kPostsPerThread = 4000;

  // Handlers run inside drain, which only the main thread calls, so this map and the port list
  // need no lock.
  std::map<std::int64_t, std::vector<std::uint32_t>> received;
  std::vector<std::int64_t> ports;
  for (int i = 0; i < kPorts; ++i) {
    ports.push_back(0);
    const int slot = i;
    // The handler keeps its slot, not its port, because the number is known only once open has
    // returned.
    ports[static_cast<std::size_t>(i)] = hub.open([&received, &ports, slot](Frame frame) {
      std::uint32_t tag = 0;
      std::memcpy(&tag, frame.bytes().data() + 1, 4);
      received[ports[static_cast<std::size_t>(slot)]].push_back(tag);
    });
  }

  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPostsPerThread; ++i) {
        // Ports 1..64 and a few beyond, which never exist.
        const std::int64_t port = 1 + (t * 7 + i) % (kPorts + 4);
        // The top byte holds the thread and the low 24 bits its post index, so thread 2 at index 5
        // gives 0x02000005.
        const auto tag = static_cast<std::uint32_t>(t << 24 | i);
        std::uint8_t* frame = frameOf(0, tag);
        // Once accepted, the frame may already be released by a concurrent drain, so the poster
        // must not touch it again.
        if (hub.post(port, frame, 5) == 1) {
          ++accepted;
        } else {
          std::free(frame);
          ++refused;
        }
      }
    });
  }
  go = true;
  // The UI side meanwhile drains and closes every fourth port.
  int closed = 0;
  for (int round = 0; round < 200; ++round) {
    hub.drain();
    // Rounds 0, 10 and so on up to 150 close slots 0, 4 and so on up to 60, sixteen ports in all.
    if (round % 10 == 0 && closed < kPorts / 4) hub.close(ports[static_cast<std::size_t>(4 * closed++)]);
    std::this_thread::yield();
  }
  // Joining first means nothing can be queued after the last drain.
  for (auto& poster : posters) poster.join();
  hub.drain();
  // Sixteen of these are closed already, so a second close must do no harm.
  for (std::int64_t port : ports) hub.close(port);

  EXPECT_EQ(accepted + refused, kThreads * kPostsPerThread);
  // Guaranteed whatever the timing of the closes: four of every 68 posts go to ports 65 to 68,
  // which were never opened.
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(g_released.load(), accepted.load()) << "every accepted frame is released exactly once";
  EXPECT_EQ(hub.queuedFrames(), 0u);
  // Each poster's frames reach a port in the order that poster posted them.
  for (const auto& [port, tags] : received) {
    std::map<std::uint32_t, std::int32_t> lastOfThread;
    for (std::uint32_t tag : tags) {
      const std::uint32_t thread = tag >> 24;
      const auto index = static_cast<std::int32_t>(tag & 0xFFFFFF);
      auto [it, fresh] = lastOfThread.emplace(thread, index);
      if (!fresh) {
        // Strictly greater, so a frame delivered twice fails too. Gaps are normal, as a thread
        // returns to a port only every 68 posts: thread 0 reaches port 2 at indexes 1, 69 and 137.
        EXPECT_GT(index, it->second) << "port " << port;
        it->second = index;
      }
    }
  }
}

}  // namespace
}  // namespace tarnuvo::ui
