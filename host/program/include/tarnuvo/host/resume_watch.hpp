#pragma once
// Tells when the system wakes from sleep: logind's PrepareForSleep(false) on
// the system bus. Without a system bus it never fires.
#include <QObject>

#include <functional>

namespace tarnuvo::host {

class ResumeWatch : public QObject {
  Q_OBJECT
 public:
  explicit ResumeWatch(std::function<void()> onResumed, QObject* parent = nullptr);
  bool watching() const { return watching_; }

 private slots:
  void prepareForSleep(bool sleeping);

 private:
  std::function<void()> onResumed_;
  bool watching_ = false;
};

}  // namespace tarnuvo::host
