// The desktop's colour-scheme preference read from a settings portal of the
// test's own on a private session bus (a dbus-daemon per test program), and
// the theme following it where the platform's palette says nothing.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <optional>

#include "tarnuvo/ui/app/app_theme.hpp"
#include "tarnuvo/ui/app/portal_color_scheme.hpp"

namespace tarnuvo::ui {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

// One bus for the whole program: no activation, so only what a test
// registers answers.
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
  const QString& address() const { return address_; }
  QString folder() const { return folder_.path(); }

 private:
  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
};

// Never destroyed (connections to it live to the end of the program), so its
// folder and socket are removed at exit; the bus itself ends with the program.
PrivateBus& bus() {
  static auto* instance = [] {
    auto* made = new PrivateBus();
    std::atexit([] { QDir(bus().folder()).removeRecursively(); });
    return made;
  }();
  return *instance;
}

QDBusConnection connection(const QString& name) { return QDBusConnection::connectToBus(bus().address(), name); }

// The portal's settings interface as the test tells it to answer.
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

template <class F>
bool spin(F done, int ms = 10'000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

class PortalColorSchemeTest : public ::testing::Test {
 protected:
  // The connections stay for the program's life; each test registers its
  // own object and, when it wants one, the portal's name.
  void SetUp() override {
    if (bus().address().isEmpty()) GTEST_SKIP() << "no dbus-daemon";
    portal.emplace(connection(QStringLiteral("portal")));
    ASSERT_TRUE(portal->isConnected());
    ASSERT_TRUE(portal->registerObject(kPath, &settings, QDBusConnection::ExportAllSlots));
    UiClock::setCurrent(&clock);
  }
  void TearDown() override {
    UiClock::setCurrent(nullptr);
    if (portal) {
      portal->unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
      portal->unregisterObject(kPath);
    }
  }
  static QDBusConnection client() { return connection(QStringLiteral("client")); }
  bool own() { return portal->registerService(QStringLiteral("org.freedesktop.portal.Desktop")); }
  void emitChange(QDBusConnection& from, QVariant value, QString key = QStringLiteral("color-scheme")) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << key << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(from.send(signal));
  }

  ManualUiClock clock;
  FakeSettings settings;
  std::optional<QDBusConnection> portal;
};

TEST_F(PortalColorSchemeTest, ReadsThePreferenceFromEitherMethod) {
  struct Case {
    FakeSettings::Mode mode;
    QVariant value;
    std::optional<Brightness> expected;
  };
  const Case cases[] = {
      {FakeSettings::Mode::answer, QVariant::fromValue(uint(1)), Brightness::dark},
      {FakeSettings::Mode::answer, QVariant::fromValue(uint(2)), Brightness::light},
      {FakeSettings::Mode::answer, QVariant::fromValue(uint(0)), std::nullopt},
      {FakeSettings::Mode::answer, QVariant::fromValue(uint(7)), std::nullopt},
      {FakeSettings::Mode::answer, QVariant::fromValue(QStringLiteral("dark")), std::nullopt},
      {FakeSettings::Mode::answer, QVariant::fromValue(int(1)), std::nullopt},
      {FakeSettings::Mode::old, QVariant::fromValue(uint(1)), Brightness::dark},
      {FakeSettings::Mode::old, QVariant::fromValue(uint(2)), Brightness::light},
  };
  ASSERT_TRUE(own());
  for (const Case& c : cases) {
    settings.mode = c.mode;
    settings.value = c.value;
    PortalColorScheme scheme(client(), &clock);
    ASSERT_TRUE(spin([&] { return scheme.settled(); })) << c.value.toString().toStdString();
    EXPECT_EQ(scheme.preference(), c.expected) << c.value.toString().toStdString();
  }
}

TEST_F(PortalColorSchemeTest, AnUnansweredReadEndsAtItsLimitAndNoPortalAtOnce) {
  {
    PortalColorScheme scheme(client(), &clock);
    ASSERT_TRUE(spin([&] { return scheme.settled(); }));
    EXPECT_FALSE(scheme.preference().has_value()) << "nobody owns the portal's name";
  }
  ASSERT_TRUE(own());
  settings.mode = FakeSettings::Mode::silent;
  PortalColorScheme scheme(client(), &clock);
  ASSERT_TRUE(spin([&] { return settings.calls == 1; }));
  clock.advance(kPortalReplyLimitMs - 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(scheme.settled());
  clock.advance(1);
  EXPECT_TRUE(scheme.settled());
  EXPECT_FALSE(scheme.preference().has_value());
}

TEST_F(PortalColorSchemeTest, TheThemeFollowsChangesFromThePortalOnly) {
  ASSERT_TRUE(own());
  settings.value = QVariant::fromValue(uint(2));
  AppTheme theme;
  PortalColorScheme& scheme = followPortalColorScheme(theme, client(), &clock);
  ASSERT_TRUE(spin([&] { return scheme.settled(); }));
  ASSERT_EQ(scheme.preference(), Brightness::light);
  EXPECT_FALSE(theme.dark());
  int changes = 0;
  QObject::connect(&scheme, &PortalColorScheme::changed, [&] { ++changes; });

  // Another client cannot speak for the portal, and another key is not
  // the colour scheme.
  QDBusConnection other = connection(QStringLiteral("other"));
  emitChange(other, QVariant::fromValue(uint(1)));
  emitChange(*portal, QVariant::fromValue(uint(1)), QStringLiteral("contrast"));
  emitChange(*portal, QVariant::fromValue(uint(1)));
  ASSERT_TRUE(spin([&] { return changes == 1; }));
  EXPECT_EQ(scheme.preference(), Brightness::dark);
  EXPECT_TRUE(theme.dark());
  emitChange(*portal, QVariant::fromValue(uint(0)));
  ASSERT_TRUE(spin([&] { return changes == 2; }));
  EXPECT_FALSE(scheme.preference().has_value());
  EXPECT_FALSE(theme.dark());
}

// The platform here (offscreen) has no theme palette: the desktop's
// preference decides, until the application's palette says otherwise.
TEST(ThemePreferenceTest, ThePreferenceDecidesWhereThePaletteSaysNothing) {
  AppTheme theme;
  EXPECT_FALSE(theme.dark());
  theme.setDesktopPreference(Brightness::dark);
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(theme.background(), AppColors::dark().background);
  theme.setDesktopPreference(std::nullopt);
  EXPECT_FALSE(theme.dark());

  theme.setDesktopPreference(Brightness::dark);
  const QPalette original = QGuiApplication::palette();
  QPalette light = original;
  light.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));
  QGuiApplication::setPalette(light);
  QCoreApplication::processEvents();
  EXPECT_FALSE(theme.dark()) << "a palette set for the application speaks first";
  QGuiApplication::setPalette(original);
  QCoreApplication::processEvents();
  EXPECT_TRUE(theme.dark());
  theme.setDesktopPreference(std::nullopt);
}

}  // namespace
}  // namespace tarnuvo::ui

#include "portal_color_scheme_test.moc"
