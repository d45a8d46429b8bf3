// Files dragged from a GTK program onto the window, moved by xdotool.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "tarnuvo/host/host_window.hpp"
#include "x_test_env.hpp"

namespace tarnuvo::host::testing {
namespace {

// Runs the Qt event loop in slices of at most 10 ms until `ready` holds, and gives up with false
// once more than `ms` have passed. The condition is tested before the clock, so one that already
// holds succeeds even with a limit of 0.
template <class F>
bool pumpUntil(F ready, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!ready()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(DropTest, AThousandDraggedFilesGiveOneEventAndMoreGiveNone) {
  TARNUVO_REQUIRE_X("xdotool");
  // The import is tried inside the session first, so a machine without these bindings skips the
  // test instead of waiting 30 seconds for a drag source that cannot start.
  if (session->run(std::string(tarnuvo::testing::kSystemPython) + " -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")'").exit_code != 0) {
    GTEST_SKIP() << "no GTK 3 for Python (python3-gi, gir1.2-gtk-3.0)";
  }
  ui::BinaryMessenger messenger;
  HostChannels channels(messenger);
  ui::MethodChannel uiSide(messenger, ui::Side::ui, ui::kDesktopChannel);
  std::vector<ui::Value> events;
  uiSide.set_method_call_handler([&](ui::MethodCall call, ui::MethodResponder responder) {
    events.push_back(call.arguments);
    responder.success();
  });
  HostWindow host(channels, {}, {}, {"0.1.0", ""});
  QQuickWindow window;
  window.setColor(Qt::white);
  host.attach(&window, "Tarnuvo");
  // The target point is taken only after the window is exposed, because its place on the screen is
  // not settled before that.
  ASSERT_TRUE(pumpUntil([&] { return window.isExposed(); }, 10'000));
  const QPoint target = window.geometry().center();

  // The refused count goes first. An event it sent late would then show up as a second one in the
  // round of 1000, which accepts exactly one.
  for (int count : {1001, 1000}) {
    events.clear();
    ChildProcess source({tarnuvo::testing::kSystemPython, TARNUVO_DRAG_SOURCE, std::to_string(count), "/drag"}, session->environment());
    ASSERT_TRUE(pumpUntil([&] { return source.output().find("ready") != std::string::npos; }, 30'000))
        << source.errors();
    std::string sourceWindow;
    // "ready" on the output does not prove that the X server lists the window yet, so the search
    // is repeated until it prints an id.
    ASSERT_TRUE(pumpUntil(
        [&] { return !(sourceWindow = firstLine("xdotool search --onlyvisible --name '^drag-source$'")).empty(); },
        30'000));
    const std::string geometry = session->run("xdotool getwindowgeometry --shell " + sourceWindow).output;
    // Reads one KEY=number line of the `--shell` output, and gives 0 when the key is absent.
    // std::stoi stops at the line's end, so "X=120" followed by "Y=80" gives 120 for "X".
    auto value = [&](const char* key) {
      auto at = geometry.find(std::string(key) + "=");
      return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + std::strlen(key) + 1));
    };
    const int sx = value("X") + value("WIDTH") / 2;
    const int sy = value("Y") + value("HEIGHT") / 2;
    const std::string tx = std::to_string(target.x());
    const std::string ty = std::to_string(target.y());
    // xdotool runs on a second thread because this one must keep answering the drag's messages
    // while the pointer moves. The first short move of 20 pixels with the button held starts the
    // drag; the pauses give both programs time to react before the button is released.
    auto drag = std::async(std::launch::async, [&] {
      return session->run("xdotool mousemove --sync " + std::to_string(sx) + " " + std::to_string(sy) +
                          " mousedown 1 sleep 0.1 mousemove --sync " + std::to_string(sx + 20) + " " +
                          std::to_string(sy + 20) + " sleep 0.2 mousemove --sync " + tx + " " + ty +
                          " sleep 0.3 mousemove --sync " + std::to_string(target.x() + 5) + " " + ty +
                          " sleep 0.3 mouseup 1");
    });
    // A wait of 0 ms only asks whether the command has finished, so the event loop is not held up.
    ASSERT_TRUE(pumpUntil([&] { return drag.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                          30'000));
    ASSERT_TRUE(pumpUntil([&] { return source.output().find("end") != std::string::npos; }, 30'000))
        << "the drag did not end (" << count << ")";
    // With 1000 files the wait ends at the first event. With 1001 it is expected to run out, hence
    // the shorter limit, and its result is ignored because the checks below decide.
    pumpUntil([&] { return !events.empty(); }, count == 1000 ? 30'000 : 2'000);
    if (count == 1001) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const ui::ValueMap* event = events[0].as_map();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(*event->find("type")->as_text(), "filesDropped");
    const ui::ValueList* paths = event->find("paths")->as_list();
    ASSERT_EQ(paths->size(), 1000u);
    // The names count from zero with four digits, so the first and last of 1000 show that the
    // order was kept and nothing was cut.
    EXPECT_EQ(paths->front(), ui::Value("/drag/f0000"));
    EXPECT_EQ(paths->back(), ui::Value("/drag/f0999"));
  }
  // The handler writes to `events` by reference, so it is removed before that vector goes out of
  // scope.
  uiSide.set_method_call_handler(nullptr);
}

}  // namespace
}  // namespace tarnuvo::host::testing
