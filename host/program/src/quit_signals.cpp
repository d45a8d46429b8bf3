/*
 * Turns SIGTERM, SIGHUP and SIGINT into an ordinary callback on the Qt event loop, by way of a
 * pipe. The handler writes one byte, the notifier sees the read end become readable, and drain()
 * empties the pipe and calls back. The write end sits in a file-wide atomic because a signal
 * handler is given no object pointer.
 */
#include "tarnuvo/host/quit_signals.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tarnuvo::host {

namespace {

// The write end for the handler; async-signal-safe use only.
std::atomic<int> signalWriteFd{-1};

void onQuitSignal(int) {
  // write() may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const int fd = signalWriteFd.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGINT};

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
  int fds[2];
  // Non-blocking, so a full pipe cannot stall the handler and drain()'s loop ends once the pipe is
  // empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readFd_ = fds[0];
  signalWriteFd.store(fds[1]);
  notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
  struct sigaction action{};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kQuitSignals) ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  // Default actions return before the write end is withdrawn and closed.
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kQuitSignals) ::sigaction(signal, &action, nullptr);
  const int writeFd = signalWriteFd.exchange(-1);
  notifier_.reset();
  if (writeFd >= 0) ::close(writeFd);
  if (readFd_ >= 0) ::close(readFd_);
}

void QuitSignals::drain() {
  char buffer[64];
  // Several signals may leave several bytes; they give one callback.
  bool any = false;
  while (::read(readFd_, buffer, sizeof buffer) > 0) any = true;
  if (any && onSignal_) onSignal_();
}

}  // namespace tarnuvo::host
