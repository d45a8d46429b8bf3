// Toolkit labels: each text that a rule table marks as Qt's own label equals
// Qt's translation of that label (qt6-translations-l10n, the "&"
// accelerator removed) in every language Qt ships; a text marked as the
// team's word stands where Qt has no translation of its own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

#include "tarnuvo/l10n/app_localizations.hpp"

namespace tarnuvo::l10n {
namespace {

const QString kRules = QString::fromUtf8(TARNUVO_SOURCE_DIR) + QStringLiteral("/ui/l10n/rules");

// Qt's labels carry their keyboard accelerator: "&Kopieren", "Cop&ier",
// "复制(&C)". The catalogue writes the word alone.
QString withoutAccelerator(QString label) {
  label.remove(QRegularExpression(QStringLiteral("\\(&[^)]\\)$")));
  label.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  label.remove(QLatin1Char('&'));
  label.replace(QStringLiteral("\x01"), QStringLiteral("&"));
  return label.trimmed();
}

// A Qt translation file by name ("qtbase_zh_TW"), or nothing.
std::unique_ptr<QTranslator> qtTranslatorFile(const QString& file) {
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(file, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return translator;
  return nullptr;
}

// qtbase_<locale>.qm or qtbase_<language>.qm, or nothing when Qt ships no
// translation of that language.
std::unique_ptr<QTranslator> qtTranslator(const QString& locale) {
  for (const QString& name : {locale, locale.section(QLatin1Char('_'), 0, 0)}) {
    if (auto translator = qtTranslatorFile(QStringLiteral("qtbase_") + name)) return translator;
  }
  return nullptr;
}

std::optional<CatalogueLocale> catalogueLocale(const QString& name) {
  for (auto locale : supportedLocales()) {
    if (QString::fromUtf8(catalogueLocaleName(locale).data()) == name) return locale;
  }
  return std::nullopt;
}

TEST(ToolkitLabelsTest, QtsTranslationsInstalled) {
  // The package qt6-translations-l10n (scripts/setup) holds them.
  auto german = qtTranslator(QStringLiteral("de"));
  ASSERT_NE(german, nullptr) << "qtbase_de.qm not found in "
                             << QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString();
  EXPECT_EQ(withoutAccelerator(german->translate("QLineEdit", "&Copy")), QStringLiteral("Kopieren"));
  EXPECT_EQ(withoutAccelerator(QStringLiteral("复制(&C)")), QStringLiteral("复制"));
  EXPECT_EQ(withoutAccelerator(QStringLiteral("Cop&ier")), QStringLiteral("Copier"));
}

TEST(ToolkitLabelsTest, EachLabelIsQtsWordWhereQtHasOne) {
  const QStringList tables = QDir(kRules).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
  int checked = 0;
  for (const QString& file : tables) {
    if (file == QStringLiteral("common.json")) continue;
    QFile in(kRules + QLatin1Char('/') + file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << file.toStdString();
    const QJsonObject table = QJsonDocument::fromJson(in.readAll()).object();
    const QString locale = table.value(QStringLiteral("locale")).toString();
    auto catalogue = catalogueLocale(locale);
    ASSERT_TRUE(catalogue.has_value()) << file.toStdString();
    const AppLocalizations texts = catalogueFor(*catalogue);
    // A table names Qt's file where Qt's name for the language differs
    // ("qtbase_zh_TW" for zh_Hant, "qtbase_pt_BR" for pt).
    const QString qtFile = table.value(QStringLiteral("qt_catalogue")).toString();
    auto tableQt = qtFile.isEmpty() ? qtTranslator(locale) : qtTranslatorFile(qtFile);
    const QJsonObject labels = table.value(QStringLiteral("toolkit_labels")).toObject();
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      const std::string key = it.key().toStdString();
      SCOPED_TRACE(locale.toStdString() + " " + key);
      auto messageKey = messageKeyFromName(key);
      ASSERT_TRUE(messageKey.has_value());
      const QString ours = QString::fromUtf8(texts.text(*messageKey).data(),
                                             static_cast<qsizetype>(texts.text(*messageKey).size()));
      const QJsonObject entry = it.value().toObject();
      const QJsonArray label = entry.value(QStringLiteral("qt")).toArray();
      const bool teamWord = entry.contains(QStringLiteral("team_word"));
      // One label may come from another file (European Portuguese).
      std::unique_ptr<QTranslator> labelQt;
      if (entry.contains(QStringLiteral("catalogue"))) {
        labelQt = qtTranslatorFile(entry.value(QStringLiteral("catalogue")).toString());
        ASSERT_NE(labelQt, nullptr) << entry.value(QStringLiteral("catalogue")).toString().toStdString();
      }
      QTranslator* qt = labelQt ? labelQt.get() : tableQt.get();
      QString theirs;
      if (qt && label.size() == 2) {
        theirs = withoutAccelerator(qt->translate(label[0].toString().toUtf8().constData(),
                                                  label[1].toString().toUtf8().constData()));
      }
      if (teamWord) {
        // The team's word stands only where Qt has none; if Qt gains one,
        // the table must switch to it.
        EXPECT_TRUE(theirs.isEmpty()) << "Qt now translates this label: " << theirs.toStdString();
        EXPECT_FALSE(ours.isEmpty());
      } else {
        ASSERT_NE(qt, nullptr) << "the table names Qt's label, but Qt ships no translation of " << locale.toStdString();
        ASSERT_FALSE(theirs.isEmpty()) << "Qt has no translation of " << label[0].toString().toStdString() << " / "
                                       << label[1].toString().toStdString();
        EXPECT_EQ(ours.toStdString(), theirs.toStdString());
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace tarnuvo::l10n
