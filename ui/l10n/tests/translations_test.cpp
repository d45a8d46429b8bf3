// The Arabic, German, Spanish, French and Indonesian translations through
// the generated catalogue: their edge cases as one table, and every
// placeholder of every text once.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>

#include "tarnuvo/l10n/app_localizations.hpp"

namespace tarnuvo::l10n {
namespace {

constexpr CatalogueLocale kFive[] = {CatalogueLocale::ar, CatalogueLocale::de, CatalogueLocale::es,
                                     CatalogueLocale::fr, CatalogueLocale::id};

struct EdgeCase {
  CatalogueLocale locale;
  const char* call;  // what the row shows, for the failure message
  std::function<std::string(const AppLocalizations&)> text;
  const char* expected;
};

using T = const AppLocalizations&;

const std::vector<EdgeCase>& edgeCases() {
  static const std::vector<EdgeCase> rows = {
      // Arabic: the zero, one and two forms in words, few, many and other
      // with the count before the noun; every inserted count and name is
      // set apart between U+2068 and U+2069, so that it keeps its own
      // direction in the right-to-left line.
      {CatalogueLocale::ar, "transferFiles(0)", [](T t) { return t.transferFiles(0); }, "لا توجد ملفات"},
      {CatalogueLocale::ar, "transferFiles(1)", [](T t) { return t.transferFiles(1); }, "ملف واحد"},
      {CatalogueLocale::ar, "transferFiles(2)", [](T t) { return t.transferFiles(2); }, "ملفان"},
      {CatalogueLocale::ar, "transferFiles(3)", [](T t) { return t.transferFiles(3); }, "\u20683\u2069 ملفات"},
      {CatalogueLocale::ar, "transferFiles(11)", [](T t) { return t.transferFiles(11); }, "\u206811\u2069 ملفًا"},
      {CatalogueLocale::ar, "transferFiles(100)", [](T t) { return t.transferFiles(100); }, "\u2068100\u2069 ملف"},
      {CatalogueLocale::ar, "transferFiles(103)", [](T t) { return t.transferFiles(103); }, "\u2068103\u2069 ملفات"},
      // No two or few form: 2 takes the other form.
      {CatalogueLocale::ar, "incomingNotificationFilesBody(Desk, 2)",
       [](T t) { return t.incomingNotificationFilesBody("Desk", 2); }, "يرغب \u2068Desk\u2069 في إرسال \u20682\u2069 ملفات. افتح للرد."},
      // French: 0 is one, written with the count and the singular noun.
      {CatalogueLocale::fr, "transferFiles(0)", [](T t) { return t.transferFiles(0); }, "0 fichier"},
      {CatalogueLocale::fr, "transferFiles(1)", [](T t) { return t.transferFiles(1); }, "1 fichier"},
      {CatalogueLocale::fr, "transferFiles(2)", [](T t) { return t.transferFiles(2); }, "2 fichiers"},
      // Spanish: 0 is other.
      {CatalogueLocale::es, "transferFiles(0)", [](T t) { return t.transferFiles(0); }, "0 archivos"},
      {CatalogueLocale::es, "transferFiles(1)", [](T t) { return t.transferFiles(1); }, "1 archivo"},
      // Indonesian: every count is other; a one form still serves exactly 1.
      {CatalogueLocale::id, "nearbyDeviceCount(1)", [](T t) { return t.nearbyDeviceCount(1); }, "1 perangkat"},
      {CatalogueLocale::id, "transferFiles(1)", [](T t) { return t.transferFiles(1); }, "1 file"},
      // German keeps the English master, with English plural forms.
      {CatalogueLocale::de, "itemsSelected(1)", [](T t) { return t.itemsSelected(1); }, "1 item selected"},
      {CatalogueLocale::de, "itemsSelected(2)", [](T t) { return t.itemsSelected(2); }, "2 items selected"},
  };
  return rows;
}

TEST(TranslationsTest, EdgeCasesOfTheFiveLanguages) {
  for (const auto& row : edgeCases()) {
    auto texts = catalogueFor(row.locale);
    EXPECT_EQ(row.text(texts), row.expected) << texts.localeName() << " " << row.call;
  }
  for (auto locale : kFive) {
    auto texts = catalogueFor(locale);
    EXPECT_EQ(texts.english(), "English") << texts.localeName();
    EXPECT_EQ(texts.appName(), "Tarnuvo") << texts.localeName();
  }
}

TEST(TranslationsTest, TheFiveAreRealTranslations) {
  auto en = catalogueFor(CatalogueLocale::en);
  for (auto locale : kFive) {
    auto texts = catalogueFor(locale);
    std::size_t same = 0;
    for (std::size_t k = 0; k < kMessageKeyCount; ++k) {
      auto key = static_cast<MessageKey>(k);
      if (messageParameters(key).empty() && texts.text(key) == en.text(key)) ++same;
    }
    // The twelve language names, platform names, VPN and the product name
    // read as in English, and a handful of words each language shares.
    EXPECT_LT(same, 30u) << texts.localeName();
  }
  EXPECT_EQ(catalogueFor(CatalogueLocale::de).send(), "Senden");
  EXPECT_EQ(catalogueFor(CatalogueLocale::fr).blockDeviceMessage("Desk").find("« Desk »") != std::string::npos, true);
  EXPECT_EQ(catalogueFor(CatalogueLocale::de).sendToDevice("Desk"), "An Desk senden");
  EXPECT_EQ(catalogueFor(CatalogueLocale::fr).deviceShortCode("4F2A"), "Code : 4F2A");
  EXPECT_EQ(catalogueFor(CatalogueLocale::id).deviceShortCode("4F2A"), "Kode: 4F2A");
  EXPECT_EQ(catalogueFor(CatalogueLocale::ar).deviceShortCode("4F2A"), "الرمز: \u20684F2A\u2069");
  EXPECT_EQ(catalogueFor(CatalogueLocale::de).messageSelectionLimit(),
            "Wähle höchstens 1.000 Dateien oder stattdessen einen Ordner aus.");
  EXPECT_EQ(catalogueFor(CatalogueLocale::fr).textTooLarge(), "Le texte ne doit pas dépasser 262 144 caractères.");
  EXPECT_EQ(catalogueFor(CatalogueLocale::de).durationMinutesSeconds(2, 5), "2 min 5 s");
  EXPECT_EQ(catalogueFor(CatalogueLocale::es).durationHoursMinutes(1, 5), "1 h 5 min");
  EXPECT_EQ(catalogueFor(CatalogueLocale::id).durationHoursMinutes(1, 5), "1 jam 5 mnt");
  EXPECT_EQ(catalogueFor(CatalogueLocale::ar).durationHoursMinutes(1, 5), "\u20681\u2069 س \u20685\u2069 د");
  EXPECT_EQ(catalogueFor(CatalogueLocale::ar).transferDetailsEtaApprox("5 د"), "حوالي \u20685 د\u2069");
  EXPECT_EQ(catalogueFor(CatalogueLocale::fr).transferDetailsEtaApprox("5 min"), "~5 min");
}

// Where a count stands in a text as a number of its own.
std::size_t countOf(const std::string& text, const std::string& number) {
  std::size_t found = 0;
  for (std::size_t at = text.find(number); at != std::string::npos; at = text.find(number, at + 1)) {
    bool before = at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]));
    std::size_t end = at + number.size();
    bool after = end >= text.size() || !std::isdigit(static_cast<unsigned char>(text[end]));
    if (before && after) ++found;
  }
  return found;
}

TEST(TranslationsTest, EveryPlaceholderOfEveryTextOnce) {
  // Text arguments are markers that no text holds; counts are taken from
  // sets that reach every plural form that serves several counts (Arabic
  // few, many and other; other elsewhere).
  const std::vector<std::vector<std::int64_t>> countSets = {{71, 82, 93}, {103, 211, 325}, {5, 6, 7}, {100, 300, 500}};
  for (auto locale : kFive) {
    auto texts = catalogueFor(locale);
    for (std::size_t k = 0; k < kMessageKeyCount; ++k) {
      auto key = static_cast<MessageKey>(k);
      auto parameters = messageParameters(key);
      if (parameters.empty()) continue;
      for (const auto& counts : countSets) {
        std::vector<std::string> markers;
        std::vector<MessageArgument> arguments;
        std::size_t nextCount = 0;
        for (const auto& parameter : parameters) {
          if (parameter.kind == ParameterKind::integer) {
            std::int64_t n = counts.at(nextCount++);
            markers.push_back(std::to_string(n));
          } else {
            markers.push_back("<<" + std::string(parameter.name) + ">>");
          }
        }
        for (std::size_t p = 0; p < parameters.size(); ++p) {
          if (parameters[p].kind == ParameterKind::integer)
            arguments.emplace_back(std::int64_t{std::stoll(markers[p])});
          else
            arguments.emplace_back(std::string_view(markers[p]));
        }
        std::string text = texts.format(key, arguments);
        for (std::size_t p = 0; p < parameters.size(); ++p) {
          std::size_t times = parameters[p].kind == ParameterKind::integer ? countOf(text, markers[p]) : [&] {
            std::size_t n = 0;
            for (auto at = text.find(markers[p]); at != std::string::npos; at = text.find(markers[p], at + 1)) ++n;
            return n;
          }();
          EXPECT_EQ(times, 1u) << texts.localeName() << " " << messageKeyName(key) << ": {" << parameters[p].name
                               << "} in \"" << text << "\"";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnuvo::l10n
