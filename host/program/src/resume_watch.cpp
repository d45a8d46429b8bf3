/*
 * Calls back when the machine wakes, by listening on the system bus for logind's PrepareForSleep
 * signal, which carries true before sleep and false after it.
 */
#include "tarnuvo/host/resume_watch.hpp"

#include <QDBusConnection>

namespace tarnuvo::host {

ResumeWatch::ResumeWatch(std::function<void()> onResumed, QObject* parent)
    : QObject(parent), onResumed_(std::move(onResumed)) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  // SLOT() is matched by text at run time, so renaming the slot or changing its parameter still
  // compiles but ends the watch.
  watching_ = bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                          QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                          SLOT(prepareForSleep(bool)));
}

void ResumeWatch::prepareForSleep(bool sleeping) {
  if (!sleeping && onResumed_) onResumed_();
}

}  // namespace tarnuvo::host
