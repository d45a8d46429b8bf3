#pragma once
// SIGTERM, SIGHUP and SIGINT turned into a call on the UI thread, through a
// pipe the handler writes one byte to.
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tarnuvo::host {

class QuitSignals : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers; `onSignal` runs on this object's thread. One
  // object per process.
  explicit QuitSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  ~QuitSignals() override;

  bool installed() const { return notifier_ != nullptr; }

 private:
  void drain();

  std::function<void()> onSignal_;
  int readFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarnuvo::host
