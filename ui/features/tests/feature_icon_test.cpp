// Every symbol the dialogs name is one glyph of the Material Icons font
// (its ligature), so no name shows as words or as an empty box.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QRegularExpression>
#include <QSet>
#include <QTextLayout>

#include "tarnuvo/ui/features/receive_cards.hpp"
#include "tarnuvo/ui/features/transfer_details.hpp"
#include "tarnuvo/ui/features/settings_models.hpp"

namespace tarnuvo::ui {
namespace {

// The names in the module's QML: `name: "..."`, `iconName: "..."` and
// `icon: "..."`, also as the choices of a conditional.
QSet<QString> symbolNames() {
  QSet<QString> names;
  const QDir dir(QString::fromUtf8(TARNUVO_SOURCE_DIR) + QStringLiteral("/ui/features/qml"));
  const QRegularExpression assignment(QStringLiteral(R"re(\b(?:name|iconName|icon|glyph)\s*:\s*([^\n]*))re"));
  const QRegularExpression quoted(QStringLiteral(R"re("([a-z0-9_]+)")re"));
  for (const QString& file : dir.entryList({QStringLiteral("*.qml")})) {
    QFile qml(dir.filePath(file));
    if (!qml.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(qml.readAll());
    for (auto line = assignment.globalMatch(text); line.hasNext();) {
      for (auto name = quoted.globalMatch(line.next().captured(1)); name.hasNext();) {
        names.insert(name.next().captured(1));
      }
    }
  }
  return names;
}

TEST(FeatureIconTest, EveryNamedSymbolIsOneGlyphOfTheIconFont) {
  QFont font(QStringLiteral("Material Icons"));
  font.setPixelSize(20);
  ASSERT_TRUE(QFontDatabase::families().contains(QStringLiteral("Material Icons")))
      << "the Material Icons font is missing: run scripts/setup";
  QSet<QString> names = symbolNames();
  // And the ones the cards' models name.
  for (const QString& glyph : cardGlyphs()) names.insert(glyph);
  for (const QString& glyph : detailsGlyphs()) names.insert(glyph);
  for (const QString& glyph : aboutGlyphs()) names.insert(glyph);
  // The ones the connection dialog cannot do without are among them.
  for (const char* needed : {"refresh", "content_copy", "qr_code", "devices", "add_link"}) {
    EXPECT_TRUE(names.contains(QString::fromLatin1(needed))) << needed;
  }
  for (const QString& name : names) {
    QTextLayout layout(name, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
      EXPECT_EQ(run.rawFont().familyName(), QStringLiteral("Material Icons")) << name.toStdString();
      glyphs += static_cast<int>(run.glyphIndexes().size());
    }
    EXPECT_EQ(glyphs, 1) << name.toStdString();
  }
}

}  // namespace
}  // namespace tarnuvo::ui
