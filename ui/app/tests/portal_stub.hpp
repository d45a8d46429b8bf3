#pragma once
// A desktop's settings portal as the tests need it: a private session bus
// (a dbus-daemon of the test's own, with no activation, so only what a test
// registers answers) and the portal's settings interface answering the
// colour scheme the test sets, or an older portal, or none at all.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <sys/prctl.h>

#include <csignal>

namespace tarnuvo::ui::testing {

inline const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");

// A session bus for as long as it lives; its address is empty when
// dbus-daemon could not start.
class PrivateBus {
 public:
  PrivateBus() {
    const QString config = folder_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
               QFile::encodeName(folder_.path()) +
               "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    file.close();
    // The bus never outlives the test program, however it ends.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--nofork"), QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                   QStringLiteral("--config-file=") + config});
    if (!daemon_.waitForStarted(10'000)) return;
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10'000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.terminate();
    daemon_.waitForFinished(10'000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const QString& address() const { return address_; }
  QString folder() const { return folder_.path(); }

 private:
  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
};

// The portal's settings interface as the test tells it to answer: `value`
// for "org.freedesktop.appearance" "color-scheme"; `old` refuses ReadOne as
// a portal older than it does; `silent` never answers.
class FakeSettings : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  enum class Mode { answer, old, silent };
  Mode mode = Mode::answer;
  QVariant value;
  int calls = 0;

 public slots:
  QDBusVariant ReadOne(const QString& group, const QString& key) {
    ++calls;
    if (mode == Mode::old) {
      sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("no ReadOne"));
      return {};
    }
    return answer(group, key);
  }
  QDBusVariant Read(const QString& group, const QString& key) {
    ++calls;
    // The older method wraps the value once more.
    return QDBusVariant(QVariant::fromValue(answer(group, key)));
  }

 private:
  QDBusVariant answer(const QString& group, const QString& key) {
    if (mode == Mode::silent) {
      setDelayedReply(true);  // never answered
      return {};
    }
    if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
      sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), key);
      return {};
    }
    return QDBusVariant(value);
  }
};

// The portal's SettingChanged for "org.freedesktop.appearance" `key`, sent
// on `from`; false when it could not be sent.
inline bool emitSettingChanged(QDBusConnection& from, const QVariant& value,
                               const QString& key = QStringLiteral("color-scheme")) {
  QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"));
  signal << QStringLiteral("org.freedesktop.appearance") << key << QVariant::fromValue(QDBusVariant(value));
  return from.send(signal);
}

}  // namespace tarnuvo::ui::testing
