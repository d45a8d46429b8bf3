#pragma once
// The display of the overlay's window tests and what they share: waiting
// while Qt runs, programs on the display, the screen read back.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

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

// Runs Qt's events for `ms`.
inline void spinFor(int ms) {
  spinUntil([] { return false; }, ms);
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
