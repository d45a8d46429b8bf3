// The palette and the themes: the ten roles exactly, interpolation, the
// light palette for a theme without one, which source decides the theme,
// the 200 ms change on the UI clock and the controls' palette of a window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQuick/private/qquickpalette_p.h>

#include "app_test_env.hpp"
#include "tarnuvo/ui/app/app_colors.hpp"

namespace tarnuvo::ui {
namespace {

// Lists the roles in a fixed order that the expected strings below repeat, so a new or moved role
// has to change in both places. HexArgb keeps the alpha, and toUpper matches the capitals of those
// strings.
QStringList names(const AppColors& c) {
  QStringList out;
  for (const QColor* color : {&c.textPrimary, &c.textSecondary, &c.textMuted, &c.background, &c.surface,
                              &c.surfaceMuted, &c.outline, &c.success, &c.warning, &c.shadow}) {
    out << color->name(QColor::HexArgb).toUpper();
  }
  return out;
}

TEST(ThemeTest, PalettesHoldTheTenRolesExactly) {
  EXPECT_EQ(names(AppColors::light()).join(' '),
            "#FF0B1026 #FF687493 #FF8A93A6 #FFF6F7F9 #FFFFFFFF #FFF1F3F7 #FFDCE2EE #FF08A458 #FFB17814 #FF0E2B6D");
  EXPECT_EQ(names(AppColors::dark()).join(' '),
            "#FFF1F3F7 #FFA3ABBD #FF7C8496 #FF121419 #FF1E2129 #FF282C36 #FF363B47 #FF2FC77A #FFE0A440 #FF000000");
  // name() without a format leaves out the alpha and gives small letters, unlike names().
  EXPECT_EQ(kBrandColor.name(), "#3b7cf6");
}

TEST(ThemeTest, LerpInterpolatesEachRole) {
  const AppColors& light = AppColors::light();
  const AppColors& dark = AppColors::dark();
  // With no other palette to move towards, the share is ignored and the palette comes back
  // unchanged.
  EXPECT_EQ(light.lerp(nullptr, 0.7), light);
  EXPECT_EQ(names(light.lerp(&dark, 0)), names(light));
  EXPECT_EQ(names(light.lerp(&dark, 1)), names(dark));
  const AppColors half = light.lerp(&dark, 0.5);
  // background #F6F7F9 -> #121419: halfway is about #848590.
  EXPECT_NEAR(half.background.red(), (0xF6 + 0x12) / 2, 1);
  // The tolerance of 1 covers rounding: green is (247 + 20) / 2 = 133.5, which integer division
  // makes 133, and the shadow's blue is 109 / 2 = 54.5 against 54.
  EXPECT_NEAR(half.background.green(), (0xF7 + 0x14) / 2, 1);
  EXPECT_NEAR(half.shadow.blue(), 0x6D / 2, 1);
}

TEST(ThemeTest, ThemesInstallTheirPaletteAndThePrimaryBrand) {
  const ThemeData light = buildTheme(Brightness::light);
  const ThemeData dark = buildTheme(Brightness::dark);
  EXPECT_EQ(colorsOf(light), AppColors::light());
  EXPECT_EQ(colorsOf(dark), AppColors::dark());
  // Page and scheme surface both take the background role (#121419), not the palette's own surface
  // role (#1E2129).
  EXPECT_EQ(dark.pageBackground, AppColors::dark().background);
  EXPECT_EQ(dark.scheme.surface, AppColors::dark().background);
  EXPECT_EQ(brandOf(light), kBrandColor);
  EXPECT_EQ(brandOf(dark), kBrandColor);
  EXPECT_EQ(light.scheme.onPrimary, QColor(Qt::white));
  // A theme without the palette still gives the light palette.
  ThemeData bare = dark;
  // The copy comes from the dark theme, so a light result can only be the fallback and not a
  // leftover of the source.
  bare.colors.reset();
  EXPECT_EQ(colorsOf(bare), AppColors::light());
}

TEST(ThemeTest, DarkFollowsThePlatformPalette) {
  // This theme is shared through the test environment, so the test puts the application's palette
  // back and disconnects its counter, which refers to a local variable.
  AppTheme& theme = *testing::appEnvironment().theme;
  const QPalette original = QGuiApplication::palette();
  int changes = 0;
  auto connection = QObject::connect(&theme, &AppTheme::changed, [&] { ++changes; });

  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
  QGuiApplication::setPalette(dark);
  QCoreApplication::processEvents();
  EXPECT_TRUE(theme.dark());
  EXPECT_EQ(theme.background(), AppColors::dark().background);
  EXPECT_EQ(theme.brand(), kBrandColor);

  QGuiApplication::setPalette(original);
  QCoreApplication::processEvents();
  EXPECT_FALSE(theme.dark());
  EXPECT_EQ(theme.textPrimary(), AppColors::light().textPrimary);
  // One signal for each switch: one to dark, one back to light.
  EXPECT_EQ(changes, 2);
  QObject::disconnect(connection);
}

// Sets the two roles for all colour groups; the other roles keep the defaults of a new QPalette.
QPalette paletteOf(QColor window, QColor windowText) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  palette.setColor(QPalette::WindowText, windowText);
  return palette;
}

// The rows fix the order of the sources: a palette set by the application wins, then the desktop's
// preference, then the platform's palette. So the dark GTK palette gives dark by itself but yields
// to a light preference.
TEST(ThemeTest, TheFirstSourceThatSpeaksDecides) {
  const QPalette qtDefault = paletteOf(QColor(0xef, 0xef, 0xef), Qt::black);
  const QPalette gtkDark = paletteOf(QColor(0x32, 0x32, 0x32), QColor(0xf0, 0xf0, 0xf0));
  // Black text on a dark window: the expected dark result shows that the window colour decides,
  // not the contrast with the text.
  const QPalette darkWindowOnly = paletteOf(QColor(0x20, 0x20, 0x24), Qt::black);
  const QPalette whiteWindowOnly = paletteOf(Qt::white, Qt::black);
  struct Case {
    const char* what;
    const QPalette* palette;
    bool setByApplication;
    std::optional<Brightness> preference;
    Brightness expected;
  };
  const Case cases[] = {
      {"Qt's own palette, no preference", &qtDefault, false, std::nullopt, Brightness::light},
      {"Qt's own palette, the portal prefers dark", &qtDefault, false, Brightness::dark, Brightness::dark},
      {"a dark GTK theme, no preference", &gtkDark, false, std::nullopt, Brightness::dark},
      {"a dark GTK theme, the portal prefers light", &gtkDark, false, Brightness::light, Brightness::light},
      {"a dark GTK theme, the portal prefers dark", &gtkDark, false, Brightness::dark, Brightness::dark},
      {"the application's dark window over a light preference", &darkWindowOnly, true, Brightness::light,
       Brightness::dark},
      {"the application's white window over a dark preference", &whiteWindowOnly, true, Brightness::dark,
       Brightness::light},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(themeBrightness(*c.palette, c.setByApplication, c.preference), c.expected) << c.what;
  }
}

// The controls' palette holds the shown colours in Qt's roles.
void expectControlPalette(const QPalette& palette, const AppTheme& theme) {
  // Windows take the background role while input fields (Base) and tooltips take surface, so
  // mixing up the two roles shows here.
  EXPECT_EQ(palette.color(QPalette::Window), theme.background());
  EXPECT_EQ(palette.color(QPalette::WindowText), theme.textPrimary());
  EXPECT_EQ(palette.color(QPalette::Base), theme.surface());
  EXPECT_EQ(palette.color(QPalette::Text), theme.textPrimary());
  EXPECT_EQ(palette.color(QPalette::Button), theme.surfaceMuted());
  EXPECT_EQ(palette.color(QPalette::ButtonText), theme.textPrimary());
  EXPECT_EQ(palette.color(QPalette::PlaceholderText), theme.textMuted());
  EXPECT_EQ(palette.color(QPalette::ToolTipBase), theme.surface());
  // Compared with the constant, so the highlight has to keep the brand colour during a change as
  // well.
  EXPECT_EQ(palette.color(QPalette::Highlight), kBrandColor);
  // Disabled text shares the muted colour with placeholders; the group is named because the checks
  // above read the current group.
  EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Text), theme.textMuted());
}

TEST(ThemeTest, AChangeMovesEveryColourIn200MillisecondsOnTheClock) {
  testing::appEnvironment();
  ManualUiClock clock;
  // Time moves only when the test advances this clock. It is declared before the theme, so it
  // outlives it.
  UiClock::setCurrent(&clock);
  AppTheme theme;
  ASSERT_FALSE(theme.dark());
  QQuickWindow window;
  window.resize(40, 40);
  window.show();
  // The window has to be showing, because a change with no visible window skips the steps checked
  // below.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // The same palette object is read again after each step, which shows that the window's controls
  // follow the theme.
  auto* windowPalette = window.property("palette").value<QQuickPalette*>();
  ASSERT_NE(windowPalette, nullptr);
  expectControlPalette(windowPalette->toQPalette(), theme);

  const AppColors& light = AppColors::light();
  const AppColors& dark = AppColors::dark();
  const QPalette original = QGuiApplication::palette();
  QPalette darkPalette = original;
  darkPalette.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
  QGuiApplication::setPalette(darkPalette);
  QCoreApplication::processEvents();
  // The theme in force changes at once; the colours start where they were.
  EXPECT_TRUE(theme.dark());
  EXPECT_TRUE(theme.changing());
  EXPECT_EQ(theme.background(), light.background);

  // The colours move about once a frame (every 16 ms), each time to where
  // the time elapsed puts them.
  struct Step {
    std::int64_t at;
    double share;
  };
  // Each share is the time of the last whole frame divided by 200: 96 / 200 = 0.48. At 100 ms the
  // next frame (112) is still to come, so the share stays 0.48; 144 / 200 gives 0.72.
  for (const Step& step : {Step{16, 0.08}, Step{96, 0.48}, Step{100, 0.48}, Step{144, 0.72}, Step{192, 0.96}}) {
    // advance() takes a difference, so the steps move the clock by 16, 80, 4, 44 and 48 ms.
    clock.advance(step.at - clock.steadyMs());
    SCOPED_TRACE(step.at);
    const AppColors expected = light.lerp(&dark, step.share);
    EXPECT_EQ(theme.background(), expected.background);
    EXPECT_EQ(theme.textPrimary(), expected.textPrimary);
    EXPECT_EQ(theme.surface(), expected.surface);
    EXPECT_EQ(theme.outline(), expected.outline);
    // The error colour belongs to the scheme and not to AppColors, so its expected value is worked
    // out separately from the two themes.
    EXPECT_EQ(theme.error(), lerpColor(buildTheme(Brightness::light).scheme.error,
                                       buildTheme(Brightness::dark).scheme.error, step.share));
    EXPECT_TRUE(theme.changing());
    expectControlPalette(windowPalette->toQPalette(), theme);
  }
  // Only 8 ms remain after 192. The change has to end at 200 exactly, not at the next multiple of
  // 16, which is 208.
  clock.advance(kThemeChangeMs - clock.steadyMs());
  EXPECT_FALSE(theme.changing());
  EXPECT_EQ(clock.steadyMs(), kThemeChangeMs);
  EXPECT_EQ(theme.background(), dark.background);
  EXPECT_EQ(theme.textMuted(), dark.textMuted);
  EXPECT_EQ(theme.error(), buildTheme(Brightness::dark).scheme.error);
  expectControlPalette(windowPalette->toQPalette(), theme);

  // A change back halfway through starts from what shows.
  QGuiApplication::setPalette(original);
  QCoreApplication::processEvents();
  // Six frames of 16 ms put the way back to light at 96 / 200 = 0.48.
  clock.advance(96);
  const AppColors halfway = dark.lerp(&light, 0.48);
  ASSERT_EQ(theme.background(), halfway.background);
  QGuiApplication::setPalette(darkPalette);
  QCoreApplication::processEvents();
  EXPECT_TRUE(theme.dark());
  // Turning round must not make the colour jump: the new change begins at the mixed colour on
  // screen, not at pure light.
  EXPECT_EQ(theme.background(), halfway.background);
  clock.advance(96);
  // The new change takes its own full 200 ms from the mixed colour. The background's red goes from
  // about 127 towards 18 and stands near 75 after 96 ms; the 104 ms that follow complete it.
  EXPECT_EQ(theme.background(), halfway.lerp(&dark, 0.48).background);
  clock.advance(104);
  EXPECT_EQ(theme.background(), dark.background);
  EXPECT_FALSE(theme.changing());

  // With no window showing nobody sees a change: it is taken at once.
  window.hide();
  // Lets the hiding take effect before the palette changes.
  QCoreApplication::processEvents();
  QGuiApplication::setPalette(original);
  QCoreApplication::processEvents();
  EXPECT_FALSE(theme.dark());
  EXPECT_FALSE(theme.changing());
  EXPECT_EQ(theme.background(), light.background);
  clock.advance(kThemeChangeMs);
  // A full change's time later no timer is waiting, so the change made while hidden left no frames
  // scheduled.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // The clock is a local variable, so it is withdrawn before it goes out of scope.
  UiClock::setCurrent(nullptr);
}

}  // namespace
}  // namespace tarnuvo::ui
