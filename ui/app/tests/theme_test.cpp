// The palette and the themes: the ten roles exactly, interpolation, the
// light palette for a theme without one, and dark following the platform.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

#include "app_test_env.hpp"
#include "tarnuvo/ui/app/app_colors.hpp"

namespace tarnuvo::ui {
namespace {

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
  EXPECT_EQ(kBrandColor.name(), "#3b7cf6");
}

TEST(ThemeTest, LerpInterpolatesEachRole) {
  const AppColors& light = AppColors::light();
  const AppColors& dark = AppColors::dark();
  EXPECT_EQ(light.lerp(nullptr, 0.7), light);
  EXPECT_EQ(names(light.lerp(&dark, 0)), names(light));
  EXPECT_EQ(names(light.lerp(&dark, 1)), names(dark));
  const AppColors half = light.lerp(&dark, 0.5);
  // background #F6F7F9 -> #121419: halfway is about #848590.
  EXPECT_NEAR(half.background.red(), (0xF6 + 0x12) / 2, 1);
  EXPECT_NEAR(half.background.green(), (0xF7 + 0x14) / 2, 1);
  EXPECT_NEAR(half.shadow.blue(), 0x6D / 2, 1);
}

TEST(ThemeTest, ThemesInstallTheirPaletteAndThePrimaryBrand) {
  const ThemeData light = buildTheme(Brightness::light);
  const ThemeData dark = buildTheme(Brightness::dark);
  EXPECT_EQ(colorsOf(light), AppColors::light());
  EXPECT_EQ(colorsOf(dark), AppColors::dark());
  EXPECT_EQ(dark.pageBackground, AppColors::dark().background);
  EXPECT_EQ(dark.scheme.surface, AppColors::dark().background);
  EXPECT_EQ(brandOf(light), kBrandColor);
  EXPECT_EQ(brandOf(dark), kBrandColor);
  EXPECT_EQ(light.scheme.onPrimary, QColor(Qt::white));
  // A theme without the palette still gives the light palette.
  ThemeData bare = dark;
  bare.colors.reset();
  EXPECT_EQ(colorsOf(bare), AppColors::light());
}

TEST(ThemeTest, DarkFollowsThePlatformPalette) {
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
  EXPECT_EQ(changes, 2);
  QObject::disconnect(connection);
}

}  // namespace
}  // namespace tarnuvo::ui
