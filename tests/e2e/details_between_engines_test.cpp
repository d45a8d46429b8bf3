// The transfer details page over what two engine processes show, each
// watching its side's details as the page does. Every check is made twice:
// on the engines' lines, and on the real page fed those lines in order (the
// tasks as the dashboard gave them, the detail snapshots as the bytes the
// interface receives), with the UI clock moved by the time between lines.
//   - A pause by the other side brings the queue row's rate and time left
//     down within the stall bound on both ends; they return when bytes move.
//   - After the sender cancels, its details end, both sides' last snapshots
//     show the item where it stopped, and the sender's queue header reads
//     done and incomplete.
//   - On a fast receive of one file the ring, its arc and the card's bar
//     agree at every step, and the queue row agrees with the ring within one
//     detail publication.
//
// The sender's link is shaped to 50 Mbit/s for the pauses (the transfer is
// still running when they come); the fast receive runs on the bare link.
#include <gtest/gtest.h>
#include <signal.h>

#include <QColor>
#include <QQmlContext>
#include <QQuickItem>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_files.hpp"
#include "engine_process.hpp"
#include "receive_fixture.hpp"
#include "tarnuvo/interface_codec/snapshot_codec.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"
#include "tarnuvo/testing/support.hpp"
#include "tarnuvo/transport/progress.hpp"
#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/engine/model_mapping.hpp"
#include "tarnuvo/ui/features/progress_glide.hpp"
#include "tarnuvo/ui/features/transfer_details_model.hpp"

namespace tarnuvo::e2e::details {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t number_field(const std::string& line, std::string_view key) {
  const std::string text = json_field(line, key);
  return text.empty() ? 0 : std::stoull(text);
}

bool is_event(const std::string& line, std::string_view event, std::string_view id) {
  return json_field(line, "event") == event && json_field(line, "transfer_id") == id;
}

// How long a side may take to show a stall: the bound, one check, and room
// for the bytes in flight when the other side stopped and for a loaded
// machine.
constexpr auto kStallShown =
    std::chrono::duration_cast<std::chrono::milliseconds>(state::kTransferStallBound + state::kTransferStallCheck) + 8s;

// ------------------------------------------------------------ the page

// The page inside a loader, as the shell shows it.
const QByteArray kPageHost = R"(
  import QtQuick
  import Tarnuvo.App
  import Tarnuvo.Features
  Rectangle {
    color: Theme.background
    property QtObject theme: Theme
    Loader {
      anchors.fill: parent
      sourceComponent: TransferDetailsPage { seams: seamsUnderTest; transferId: idUnderTest }
    }
  }
)";

ui::TransferTaskStatus status_of(const std::string& word) {
  using S = ui::TransferTaskStatus;
  if (word == "awaiting_acceptance") return S::awaitingAcceptance;
  if (word == "preparing") return S::preparing;
  if (word == "transferring") return S::transferring;
  if (word == "retrying") return S::retrying;
  if (word == "paused") return S::paused;
  if (word == "failed") return S::failed;
  if (word == "completed") return S::completed;
  return S::cancelled;
}

// The interface's task as a task line gives it.
ui::TransferTask task_of(const std::string& line) {
  ui::TransferTask task;
  task.id = json_field(line, "transfer_id");
  task.direction = json_field(line, "direction") == "receive" ? ui::TransferDirection::receive
                                                                : ui::TransferDirection::send;
  task.status = status_of(json_field(line, "status"));
  task.peerName = "the other engine";
  task.itemPath = json_field(line, "path");
  task.itemCount = 1;
  task.totalBytes = static_cast<std::int64_t>(number_field(line, "total"));
  task.transferredBytes = static_cast<std::int64_t>(number_field(line, "transferred"));
  task.verifiedBytes = static_cast<std::int64_t>(number_field(line, "verified"));
  task.bytesPerSecond = static_cast<std::int64_t>(number_field(line, "rate"));
  task.averageBytesPerSecond = static_cast<std::int64_t>(number_field(line, "average"));
  task.elapsedMs = static_cast<std::int64_t>(number_field(line, "elapsed_ms"));
  if (const std::string code = json_field(line, "code"); !code.empty()) task.errorCode = code;
  return task;
}

// The snapshot a details line carries, decoded as the interface decodes it.
ui::TransferDetailPtr detail_of(const std::string& line) {
  const std::string hex = json_field(line, "bytes");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  if (bytes.empty()) return nullptr;
  auto decoded =
      interface_codec::decode_exactly<interface_codec::TransferDetailSnapshot>(std::span(bytes).subspan(1));
  if (!decoded) return nullptr;
  return ui::toModel(std::move(*decoded));
}

// A manual UI clock in force while it lives.
class UiClockScope {
 public:
  UiClockScope() { ui::UiClock::setCurrent(&clock); }
  ~UiClockScope() { ui::UiClock::setCurrent(nullptr); }
  UiClockScope(const UiClockScope&) = delete;
  UiClockScope& operator=(const UiClockScope&) = delete;
  ui::ManualUiClock clock;
};

// What the page shows after one line.
struct PageStep {
  std::int64_t ms = 0;
  bool detail = false;           // the line was a details snapshot
  ui::TransferTaskStatus status = ui::TransferTaskStatus::preparing;
  double task_progress = 0;      // what the task line said
  QString percent;               // the ring's text
  double arc = 0;                // the ring's arc
  double bar = 0;                // the card's bar
  QString row_speed;             // the queue row's rate and time left
  double row = 0;                // the queue row's bar
  bool row_active = false;       // the row shows its item moving
  QString summary;               // the queue header's counts
  QColor row_colour;             // the row's percent
  QColor quiet;                  // the theme's secondary text colour
};

// Feeds the lines of transfer `id` from one engine to the real details page
// in order, moving the UI clock by the time between them, and reads the
// page after each.
std::vector<PageStep> replay(const std::vector<std::string>& lines, const std::string& id) {
  std::vector<std::string> ours;
  for (const auto& line : lines) {
    const std::string event = json_field(line, "event");
    if ((event == "task" || event == "details") && json_field(line, "transfer_id") == id) ours.push_back(line);
  }
  const auto first = std::find_if(ours.begin(), ours.end(),
                                  [](const std::string& line) { return json_field(line, "event") == "task"; });
  if (first == ours.end()) return {};
  UiClockScope time;
  ui::testing::ReceiveWorld world;
  EXPECT_TRUE(world.start(ui::testing::snapshot(1, {task_of(*first)})));
  ui::testing::QuickKit kit({700, 1400});
  kit.engine().rootContext()->setContextProperty(QStringLiteral("idUnderTest"), QString::fromStdString(id));
  EXPECT_TRUE(ui::testing::show(kit, world, kPageHost));
  auto* ring = qobject_cast<ui::ProgressRingItem*>(kit.find("details-progress-ring"));
  EXPECT_NE(ring, nullptr);
  if (ring == nullptr) return {};

  std::vector<PageStep> steps;
  std::int64_t revision = 1;
  std::int64_t at = static_cast<std::int64_t>(number_field(*first, "ms"));
  ui::TransferTask task = task_of(*first);
  for (auto it = first; it != ours.end(); ++it) {
    const std::string& line = *it;
    const auto ms = static_cast<std::int64_t>(number_field(line, "ms"));
    if (ms > at) time.clock.advance(ms - at);
    at = std::max(at, ms);
    PageStep step;
    step.ms = ms;
    if (json_field(line, "event") == "task") {
      task = task_of(line);
      world.stream(ui::testing::snapshot(++revision, {task}));
    } else if (auto detail = detail_of(line)) {
      step.detail = true;
      if (world.shell.engine.detailStreams.empty()) continue;
      world.shell.engine.detailStreams.back().add(std::move(detail));
    }
    kit.settle();
    step.status = task.status;
    step.task_progress = task.progress().value_or(0);
    step.percent = ui::testing::textOf(kit, "details-percent");
    step.arc = ring->progress();
    step.bar = kit.property("details-progress-bar", "position").toDouble();
    step.row_speed = ui::testing::textOf(kit, "details-queue-speed-0");
    step.row = kit.property("details-queue-bar-0", "value").toDouble();
    step.row_active = kit.isShown("details-queue-percent-0");
    step.summary = ui::testing::textOf(kit, "details-queue-summary");
    step.row_colour = kit.property("details-queue-percent-0", "color").value<QColor>();
    step.quiet = kit.root()->property("theme").value<QObject*>()->property("textSecondary").value<QColor>();
    steps.push_back(step);
  }
  return steps;
}

// The page never shows the row's rate longer after the last byte moved than
// the stall bound (with one check and a second for the publication): answers
// how often the row, having shown a rate, went quiet while its transfer ran
// on and then showed one again.
int check_the_row_follows_the_bytes(const std::vector<std::string>& lines, const std::string& id,
                                    const std::vector<PageStep>& steps) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(state::kTransferStallBound + state::kTransferStallCheck + 1s)
          .count();
  // When the item's bytes were last seen to move, by the details lines.
  std::vector<std::pair<std::int64_t, std::uint64_t>> moved;  // (ms, bytes)
  for (const auto& line : lines) {
    if (!is_event(line, "details", id)) continue;
    const std::uint64_t done = number_field(line, "item_done");
    if (moved.empty() || done > moved.back().second) moved.emplace_back(number_field(line, "ms"), done);
  }
  const auto last_moved = [&](std::int64_t ms) {
    std::int64_t found = -1;
    for (const auto& [at, done] : moved) {
      if (at <= ms) found = at;
    }
    return found;
  };
  int stretches = 0;
  bool shown = false;
  bool quiet_shown = false;
  for (const PageStep& step : steps) {
    const std::int64_t since = step.ms - last_moved(step.ms);
    if (!step.row_speed.isEmpty()) {
      EXPECT_LE(since, limit) << "the row still reads " << step.row_speed.toStdString() << " at " << step.ms;
      if (quiet_shown) ++stretches;
      shown = true;
      quiet_shown = false;
    } else if (shown && step.status == ui::TransferTaskStatus::transferring && step.row_active) {
      quiet_shown = true;  // the row went quiet while its transfer ran on
    }
  }
  return stretches;
}

class DetailsBetweenEngines : public ui::testing::ReceiveTest {
 protected:
  void SetUp() override {
    ui::testing::ReceiveTest::SetUp();
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    ::signal(SIGPIPE, SIG_IGN);
    if (!tarnuvo::testing::have_program("tc")) GTEST_SKIP() << "tc is not installed";
    receiver_ = start(End::b, "b");
    ASSERT_TRUE(receiver_);
    sender_ = start(End::a, "a");
    ASSERT_TRUE(sender_);
  }

  void TearDown() override {
    for (auto* engine : {sender_.get(), receiver_.get()}) {
      if (!engine) continue;
      if (HasFailure()) {
        for (const auto& line : engine->lines()) std::cerr << "  engine: " << line.substr(0, 400) << "\n";
        std::cerr << "  engine stderr: " << engine->error_output() << "\n";
      }
      engine->stop();
    }
    ui::testing::ReceiveTest::TearDown();
  }

  void shape() {
    const auto shaped = links_.run_in(End::a, "tc qdisc add dev veth-a root tbf rate 50mbit burst 256kb latency 400ms");
    ASSERT_EQ(shaped.exit_code, 0) << shaped.output;
  }

  std::unique_ptr<EngineProcess> start(End end, const std::string& name) {
    std::string error;
    EngineSetup setup{root_ / (name + "-support"), root_ / (name + "-received"), "", 600, root_ / (name + ".stderr")};
    auto engine = EngineProcess::start(links_, end, std::move(setup), error);
    EXPECT_TRUE(engine) << error;
    if (!engine) return nullptr;
    EXPECT_TRUE(engine->wait_ready(60s)) << engine->error_output();
    return engine;
  }

  // Sends one file and watches both sides' details; answers the receiver's
  // transfer id once both sides show the item moving.
  std::string send_watched(const std::string& id, const fs::path& file) {
    const std::string address =
        std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(receiver_->port());
    EXPECT_TRUE(sender_->send_line("send\t" + id + "\tfiles\t" + receiver_->device_id() + "\t" + address + "\t" +
                                   file.string()));
    EXPECT_TRUE(sender_->send_line("watch\t" + id));
    const auto receiving = receiver_->wait_for(
        [&](const std::string& line) {
          return json_field(line, "event") == "task" && json_field(line, "direction") == "receive" &&
                 json_field(line, "path") == file.filename().string();
        },
        90s);
    if (!receiving) return {};
    const std::string receive_id = json_field(*receiving, "transfer_id");
    EXPECT_TRUE(receiver_->send_line("watch\t" + receive_id));
    return receive_id;
  }

  // The first details line of `id` from line `from` on that `match` accepts,
  // waiting at most `limit`.
  static std::optional<std::string> details(const EngineProcess& engine, const std::string& id, std::size_t from,
                                            const std::function<bool(const std::string&)>& match,
                                            std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    engine.wait_until(
        [&](const std::vector<std::string>& lines) {
          for (std::size_t i = from; i < lines.size() && !found; ++i) {
            if (is_event(lines[i], "details", id) && match(lines[i])) found = lines[i];
          }
          return found.has_value();
        },
        limit);
    return found;
  }

  static bool moving(const std::string& line) {
    return json_field(line, "item_status") == "transferring" && number_field(line, "item_rate") > 0;
  }
  static bool still(const std::string& line) {
    return json_field(line, "item_status") == "transferring" && number_field(line, "item_rate") == 0;
  }

  std::string control(EngineProcess& engine, const std::string& id, const std::string& action) {
    return engine.command("control\t" + id + "\t" + action, "control");
  }

  VethNamespaces links_;
  tarnuvo::testing::TempDir dir_;
  fs::path root_ = dir_.path();
  std::unique_ptr<EngineProcess> receiver_;
  std::unique_ptr<EngineProcess> sender_;
};

// Each side pauses in turn while the other watches: the watching side's
// queue item keeps its status and reads a rate of 0 within the stall bound
// (so the row shows neither rate nor time left), and a rate again once the
// pause ends. Then the sender cancels: its details end, and both sides'
// last snapshots show the item where it stopped.
TEST_F(DetailsBetweenEngines, APauseByTheOtherSideBringsTheQueueRateDownOnBothEndsAndACancelEndsTheDetails) {
  shape();
  const fs::path file = root_ / "large.bin";
  put_file(file, seeded_bytes(160 * kMiB, 41));
  const std::string send_id = "paused-on-both-ends";
  const std::string receive_id = send_watched(send_id, file);
  ASSERT_FALSE(receive_id.empty());
  ASSERT_TRUE(details(*sender_, send_id, 0, moving, 90s)) << "the sender's item never showed a rate";
  ASSERT_TRUE(details(*receiver_, receive_id, 0, moving, 90s)) << "the receiver's item never showed a rate";

  struct Round {
    const char* name;
    EngineProcess* pausing;
    std::string pausing_id;
    EngineProcess* watching;
    std::string watching_id;
  };
  for (const Round& round : {Round{"the sender pauses", sender_.get(), send_id, receiver_.get(), receive_id},
                             Round{"the receiver pauses", receiver_.get(), receive_id, sender_.get(), send_id}}) {
    SCOPED_TRACE(round.name);
    const std::size_t from = round.watching->lines().size();
    ASSERT_EQ(control(*round.pausing, round.pausing_id, "pause"), "");
    const auto paused_at = std::chrono::steady_clock::now();
    const auto stopped = details(*round.watching, round.watching_id, from, still, kStallShown);
    ASSERT_TRUE(stopped) << "the watching side's item kept its rate";
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, kStallShown);
    // Nothing moved meanwhile, yet the details kept coming: the watching
    // side's details are published while no byte moves.
    const std::size_t resumed_from = round.watching->lines().size();
    ASSERT_EQ(control(*round.pausing, round.pausing_id, "resume"), "");
    ASSERT_TRUE(details(*round.watching, round.watching_id, resumed_from, moving, 60s))
        << "the rate did not come back";
  }

  ASSERT_EQ(control(*sender_, send_id, "cancel"), "");
  // The cancel ends the sender's details; the receiver's transfer fails
  // with the sender's cancel, and its details keep their last snapshot.
  ASSERT_TRUE(sender_->wait_for([&](const std::string& line) { return is_event(line, "details_end", send_id); }, 60s))
      << "the sender's details did not end";
  for (auto [engine, id] : {std::pair{sender_.get(), send_id}, std::pair{receiver_.get(), receive_id}}) {
    SCOPED_TRACE(id);
    // The last snapshot shows the one item still counted as moving, short of
    // its size: the page reads it with the task's end.
    std::optional<std::string> last;
    for (const auto& line : engine->lines()) {
      if (is_event(line, "details", id)) last = line;
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(number_field(*last, "completed"), 0u);
    EXPECT_EQ(json_field(*last, "item_status"), "transferring");
    EXPECT_LT(number_field(*last, "item_done"), number_field(*last, "item_total"));
    const auto ended = engine->wait_for_task_end(id, 60s);
    ASSERT_TRUE(ended);
    EXPECT_NE(json_field(*ended, "status"), "completed");
  }
  EXPECT_EQ(json_field(*sender_->wait_for_task_end(send_id, 1s), "status"), "cancelled");

  // The pages of both sides, fed what their engines showed.
  for (auto [engine, id] : {std::pair{receiver_.get(), receive_id}, std::pair{sender_.get(), send_id}}) {
    SCOPED_TRACE("the page of " + id);
    const auto lines = engine->lines();
    const std::vector<PageStep> steps = replay(lines, id);
    ASSERT_FALSE(steps.empty());
    // The other side's pause: the row's rate and time left went and came back.
    EXPECT_GE(check_the_row_follows_the_bytes(lines, id, steps), 1);
  }
  const std::vector<PageStep> sender_page = replay(sender_->lines(), send_id);
  ASSERT_FALSE(sender_page.empty());
  const PageStep& cancelled = sender_page.back();
  EXPECT_EQ(cancelled.status, ui::TransferTaskStatus::cancelled);
  EXPECT_EQ(cancelled.summary, QStringLiteral("0 done \u00B7 1 incomplete"));
  EXPECT_EQ(cancelled.row_colour, cancelled.quiet);
  EXPECT_TRUE(cancelled.row_speed.isEmpty());
}

// A fast receive of one file on the bare link: every details snapshot the
// receiver's page is given reads, for its one item, the bytes its task read
// at most one detail publication (and one dashboard publication, and the
// host's look at the dashboard) before or after, and never goes back.
TEST_F(DetailsBetweenEngines, OnAFastReceiveTheItemAndTheTaskAgreeWithinOneDetailPublication) {
  const fs::path file = root_ / "fast.bin";
  put_file(file, seeded_bytes(192 * kMiB, 43));
  const std::string receive_id = send_watched("fast", file);
  ASSERT_FALSE(receive_id.empty());
  const auto ended = receiver_->wait_for_task_end(receive_id, 180s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(json_field(*ended, "status"), "completed");
  ASSERT_TRUE(receiver_->wait_for([&](const std::string& line) { return is_event(line, "details_end", receive_id); },
                                  30s));

  struct Shown {
    std::int64_t ms;
    std::uint64_t bytes;
  };
  std::vector<Shown> task;
  std::vector<Shown> item;
  for (const auto& line : receiver_->lines()) {
    const auto ms = static_cast<std::int64_t>(number_field(line, "ms"));
    if (json_field(line, "event") == "task" && json_field(line, "transfer_id") == receive_id) {
      task.push_back({ms, number_field(line, "transferred")});
    } else if (is_event(line, "details", receive_id) && json_field(line, "item_status") == "transferring") {
      item.push_back({ms, number_field(line, "item_done")});
    }
  }
  ASSERT_GE(task.size(), 3u);
  ASSERT_GE(item.size(), 2u);
  // What the task showed at `ms`: the last task line written by then.
  const auto task_at = [&](std::int64_t ms) {
    std::uint64_t shown = 0;
    for (const Shown& s : task) {
      if (s.ms <= ms) shown = s.bytes;
    }
    return shown;
  };
  // One detail and one dashboard publication, and room for the host's look
  // at the dashboard on a loaded machine.
  const std::int64_t window = std::chrono::milliseconds(transport::kDetailProgressInterval).count() +
                              std::chrono::milliseconds(transport::kDashboardProgressInterval).count() + 500;
  for (const Shown& s : item) {
    SCOPED_TRACE(s.ms);
    EXPECT_GE(s.bytes, task_at(s.ms - window));
    EXPECT_LE(s.bytes, task_at(s.ms + window));
  }
  for (std::size_t i = 1; i < item.size(); ++i) EXPECT_GE(item[i].bytes, item[i - 1].bytes) << i;

  // The receiver's page, step by step: the ring's arc and the card's bar
  // draw one value, at most the 180 ms move behind the ring's percent; the
  // row is never further from the ring than the engines' own window.
  const std::vector<PageStep> steps = replay(receiver_->lines(), receive_id);
  ASSERT_GE(steps.size(), 3u);
  const auto progress_at = [&](std::int64_t ms) {
    double shown = 0;
    for (const PageStep& step : steps) {
      if (step.ms <= ms) shown = step.task_progress;
    }
    return shown;
  };
  for (const PageStep& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.ms << " ms: " << step.percent.toStdString() << " arc " << step.arc
                                      << " bar " << step.bar << " row " << step.row);
    EXPECT_NEAR(step.arc, step.bar, 1e-9);
    if (step.status == ui::TransferTaskStatus::completed) continue;
    EXPECT_EQ(step.percent, QString::number(std::lround(step.task_progress * 100)) + "%");
    EXPECT_LE(step.arc, step.task_progress + 1e-9);
    EXPECT_GE(step.arc, progress_at(step.ms - ui::kProgressGlideMs) - 1e-9);
    if (step.detail && step.row_active) {
      EXPECT_GE(step.row, progress_at(step.ms - window) - 1e-9);
      EXPECT_LE(step.row, progress_at(step.ms + window) + 1e-9);
    }
  }
  EXPECT_EQ(steps.back().percent, QStringLiteral("100%"));
}

}  // namespace
}  // namespace tarnuvo::e2e::details
