#pragma once
// The display of the overlay's window tests and what they share: waiting
// while Qt runs, programs on the display, the screen read back.
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnuvo/host/testing/x_test_env.hpp"
#include "tarnuvo/screenshot/monitor_capture.hpp"

namespace tarnuvo::host::testing {

// Runs Qt's events until `condition` holds or `timeoutMs` passed.
inline bool spinUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(3);
  }
  return true;
}

// Runs Qt's events until Qt has handled every event the X server sent this
// process before the call (input that programs such as xdotool made, for
// instance): a connection of its own changes a property of the root window,
// and the server sends Qt that change after everything before it. False
// when the change has not come within `timeoutMs`.
inline bool spinUntilXCaughtUp(int timeoutMs = 10'000) {
  struct Mark final : QAbstractNativeEventFilter {
    xcb_window_t root = XCB_WINDOW_NONE;
    xcb_atom_t atom = XCB_ATOM_NONE;
    bool seen = false;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
      if (type != "xcb_generic_event_t") return false;
      const auto* event = static_cast<const xcb_generic_event_t*>(message);
      if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      const auto* notify = static_cast<const xcb_property_notify_event_t*>(message);
      seen = seen || (notify->window == root && notify->atom == atom);
      return false;
    }
  };
  if (session == nullptr) return false;
  xcb_connection_t* connection = xcb_connect(session->display().c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  Mark mark;
  mark.root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  const char name[] = "_TARNUVO_TEST_MARK";
  auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
  if (atom != nullptr) mark.atom = atom->atom;
  std::free(atom);
  QCoreApplication::instance()->installNativeEventFilter(&mark);
  const std::uint32_t value = 1;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, mark.root, mark.atom, XCB_ATOM_CARDINAL, 32, 1, &value);
  xcb_flush(connection);
  const bool caughtUp = mark.atom != XCB_ATOM_NONE && spinUntil([&] { return mark.seen; }, timeoutMs);
  QCoreApplication::instance()->removeNativeEventFilter(&mark);
  xcb_disconnect(connection);
  // What the X events before the mark gave Qt's window system is delivered.
  QCoreApplication::processEvents();
  return caughtUp;
}

// Runs a program on the display while Qt keeps handling events; its exit code.
inline int runWhileSpinning(std::vector<std::string> argv, int timeoutMs = 20'000) {
  ChildProcess child(std::move(argv));
  if (child.pid() == 0) return -1;
  if (!spinUntil([&] { return !child.running(); }, timeoutMs)) return -2;
  auto code = child.wait(0);
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return code.value_or(-3);
}

// xdotool with its arguments.
inline int xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return runWhileSpinning(std::move(args));
}

// The screen as X shows it (`import -window root`), read into an image.
inline QImage grabScreen(const std::string& path) {
  if (runWhileSpinning({"import", "-window", "root", path}) != 0) return {};
  QImage image(QString::fromStdString(path));
  return image.convertToFormat(QImage::Format_RGB32);
}

// One grey capture of the whole 1280 by 800 display.
inline std::vector<screenshot::MonitorCapture> OneCapture() {
  screenshot::MonitorCapture capture;
  capture.width = 1280;
  capture.height = 800;
  capture.monitor = {0, 0, 1280, 800};
  capture.stride = 1280 * 4;
  capture.pixels.assign(std::size_t{capture.stride} * 800, 128);
  std::vector<screenshot::MonitorCapture> list;
  list.push_back(std::move(capture));
  return list;
}

}  // namespace tarnuvo::host::testing
