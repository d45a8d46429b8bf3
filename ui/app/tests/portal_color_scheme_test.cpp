// The desktop's colour-scheme preference read from a settings portal of the
// test's own on a private session bus (a dbus-daemon per test program), and
// the theme following it where the platform's palette says nothing.
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "portal_stub.hpp"
#include "tarnuvo/ui/app/app_theme.hpp"
#include "tarnuvo/ui/app/portal_color_scheme.hpp"

namespace tarnuvo::ui {
namespace {

using testing::FakeSettings;
using testing::PrivateBus;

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
    ASSERT_TRUE(portal->registerObject(testing::kPortalPath, &settings, QDBusConnection::ExportAllSlots));
    UiClock::setCurrent(&clock);
  }
  void TearDown() override {
    UiClock::setCurrent(nullptr);
    if (portal) {
      portal->unregisterService(testing::kPortalService);
      portal->unregisterObject(testing::kPortalPath);
    }
  }
  static QDBusConnection client() { return connection(QStringLiteral("client")); }
  bool own() { return portal->registerService(testing::kPortalService); }
  void emitChange(QDBusConnection& from, QVariant value, QString key = QStringLiteral("color-scheme")) {
    ASSERT_TRUE(testing::emitSettingChanged(from, value, key));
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

