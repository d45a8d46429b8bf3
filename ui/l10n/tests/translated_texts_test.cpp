// Texts of Japanese, Korean, Portuguese (and Brazilian), Russian and the
// Chinese locales as a screen reads them: plural choice, inherited texts of
// the variants, and every argument shown exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/l10n_gen/catalogue.hpp"

namespace tarnuvo::l10n {
namespace {

constexpr CatalogueLocale kLocales[] = {CatalogueLocale::ja, CatalogueLocale::ko,      CatalogueLocale::pt,
                                        CatalogueLocale::pt_BR, CatalogueLocale::ru,   CatalogueLocale::zh,
                                        CatalogueLocale::zh_Hans, CatalogueLocale::zh_Hant};

std::vector<MessageKey> allKeys() {
  std::vector<MessageKey> keys;
  for (std::size_t i = 0; i < kMessageKeyCount; ++i) keys.push_back(static_cast<MessageKey>(i));
  return keys;
}

// A key's text with every text argument given as `text(i)` and every count
// as `count`.
std::string render(const AppLocalizations& texts, MessageKey key, std::int64_t count,
                   std::vector<std::string>* markers = nullptr) {
  auto parameters = messageParameters(key);
  if (parameters.empty()) return std::string(texts.text(key));
  static std::vector<std::string> names = {"<<A>>", "<<B>>", "<<C>>", "<<D>>"};
  std::vector<MessageArgument> arguments;
  std::size_t next_text = 0;
  for (const auto& parameter : parameters) {
    if (parameter.kind == ParameterKind::integer) {
      arguments.emplace_back(count);
    } else {
      if (markers != nullptr) markers->push_back(names[next_text]);
      arguments.emplace_back(std::string_view(names[next_text++]));
    }
  }
  return texts.format(key, arguments);
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(TranslatedTextsTest, EdgeCases) {
  struct Case {
    CatalogueLocale locale;
    MessageKey key;
    std::int64_t count;
    const char* expected;
  };
  using L = CatalogueLocale;
  using K = MessageKey;
  const Case cases[] = {
      // Russian one, few and many by n mod 10 and n mod 100.
      {L::ru, K::transferFiles, 1, "1 файл"},
      {L::ru, K::transferFiles, 2, "2 файла"},
      {L::ru, K::transferFiles, 5, "5 файлов"},
      {L::ru, K::transferFiles, 11, "11 файлов"},
      {L::ru, K::transferFiles, 21, "21 файл"},
      {L::ru, K::transferFiles, 22, "22 файла"},
      {L::ru, K::transferFiles, 25, "25 файлов"},
      {L::ru, K::transferFiles, 111, "111 файлов"},
      // No many form: many falls back to other.
      {L::ru, K::skippedSentCount, 5, "5 файлов уже были на другом устройстве и пропущены."},
      // Only one and other: few falls back to other, 21 is one.
      {L::ru, K::incomingAutoReceiveNotificationFilesBody, 3, "<<A>> отправляет файлов: 3."},
      {L::ru, K::incomingAutoReceiveNotificationFilesBody, 21, "<<A>> отправляет 21 файл."},
      // Kept in English, with English plural rules: 21 is not one.
      {L::ru, K::itemsSelected, 1, "1 item selected"},
      {L::ru, K::itemsSelected, 21, "21 items selected"},
      // Portuguese: 0 and 1 singular; many falls back to other.
      {L::pt, K::nearbyDeviceCount, 0, "0 dispositivo"},
      {L::pt, K::nearbyDeviceCount, 1, "1 dispositivo"},
      {L::pt, K::nearbyDeviceCount, 2, "2 dispositivos"},
      {L::pt, K::nearbyDeviceCount, 1000000, "1000000 dispositivos"},
      {L::pt_BR, K::nearbyDeviceCount, 0, "0 dispositivo"},
      // The Brazilian variant's own text, and one it takes from Portuguese.
      {L::pt_BR, K::copyLink, 0, "Copiar link"},
      {L::pt_BR, K::taskCancelled, 0, "Cancelado"},
      {L::pt, K::copyLink, 0, "Copiar ligação"},
      // Traditional Chinese: its own texts, one that reads the same as
      // Simplified, and the three written in Traditional characters.
      {L::zh_Hant, K::transferFiles, 3, "3 個檔案"},
      {L::zh_Hant, K::cancel, 0, "取消"},
      {L::zh_Hant, K::reject, 0, "拒絕"},
      {L::zh_Hant, K::updateLater, 0, "稍後提醒"},
      {L::zh_Hant, K::dismiss, 0, "關閉"},
      {L::zh, K::reject, 0, "拒绝"},
      {L::zh_Hans, K::transferFiles, 3, "3 个文件"},
      // A count is plain digits; a limit of the text keeps its grouping.
      {L::zh, K::transferFiles, 1000, "1000 个文件"},
      {L::zh, K::messageSelectionLimit, 0, "最多选择 1,000 个文件，或改为选择文件夹。"},
      {L::ja, K::transferFiles, 1000, "ファイル 1000 件"},
      {L::ru, K::messageSelectionLimit, 0, "Выберите не более 1 000 файлов или выберите папку."},
      {L::pt, K::messageSelectionLimit, 0, "Selecione até 1.000 arquivos ou escolha uma pasta."},
      // The sender before the count where the language puts it there.
      {L::ja, K::transferCompletedReceivedSubtitle, 4, "<<A>> から 4 件を安全に受信しました"},
      {L::ko, K::transferCompletedReceivedSubtitle, 4, "<<A>>에서 4개 항목을 안전하게 받았습니다"},
      {L::zh_Hant, K::transferCompletedReceivedSubtitle, 4, "已從 <<A>> 安全接收 4 個項目"},
      {L::pt, K::transferCompletedReceivedSubtitle, 1, "Recebidos com segurança 1 itens de <<A>>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(catalogueLocaleName(c.locale)) + " " + std::string(messageKeyName(c.key)) + " " +
                 std::to_string(c.count));
    EXPECT_EQ(render(catalogueFor(c.locale), c.key, c.count), c.expected);
  }
  for (auto locale : kLocales) {
    EXPECT_EQ(catalogueFor(locale).english(), "English");
    EXPECT_EQ(catalogueFor(locale).appName(), "Tarnuvo");
  }
}

// Where every count is other, a one form only serves exactly 1 and must read
// as the other form reads at 1: the texts at 1 and at 7 differ in the digit
// alone.
TEST(TranslatedTextsTest, OneFormsReadAsOtherFormsWhereEveryCountIsOther) {
  for (auto locale : {CatalogueLocale::ja, CatalogueLocale::ko, CatalogueLocale::zh, CatalogueLocale::zh_Hant}) {
    const AppLocalizations texts = catalogueFor(locale);
    for (auto key : allKeys()) {
      auto parameters = messageParameters(key);
      bool counted = std::any_of(parameters.begin(), parameters.end(),
                                 [](const MessageParameter& p) { return p.kind == ParameterKind::integer; });
      if (!counted || key == MessageKey::itemsSelected || key == MessageKey::duplicateSelectionSkipped) continue;
      std::string at7 = render(texts, key, 7);
      ASSERT_EQ(occurrences(at7, "1"), 0u) << messageKeyName(key);
      std::replace(at7.begin(), at7.end(), '7', '1');
      EXPECT_EQ(render(texts, key, 1), at7) << catalogueLocaleName(locale) << " " << messageKeyName(key);
    }
  }
}

TEST(TranslatedTextsTest, VariantsTakeTheirBaseTexts) {
  const AppLocalizations zh = catalogueFor(CatalogueLocale::zh);
  const AppLocalizations hans = catalogueFor(CatalogueLocale::zh_Hans);
  for (auto key : allKeys()) {
    for (std::int64_t n : {0, 1, 2, 5}) EXPECT_EQ(render(hans, key, n), render(zh, key, n)) << messageKeyName(key);
  }

  // How many keys each variant answers itself, as the catalogue files hold
  // them: Brazilian the 78 of its usage, Simplified none, Traditional all
  // but the 51 that read the same in both scripts.
  gen::CatalogueOptions options;
  options.settings = {{"TARNUVO_SITE_HOST", "example.invalid"}};
  auto catalogue = gen::load_catalogue(
      gen::catalogue_files(std::string(TARNUVO_SOURCE_DIR) + "/ui/l10n/catalogue"), options);
  ASSERT_TRUE(catalogue.has_value());
  auto own = [&](const char* name) {
    const auto& messages = catalogue->locales[*catalogue->locale_index(name)].messages;
    return std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.has_value(); });
  };
  EXPECT_EQ(own("pt_BR"), 78);
  EXPECT_EQ(own("zh_Hans"), 0);
  EXPECT_EQ(static_cast<std::size_t>(own("zh_Hant")), kMessageKeyCount - 51);
}

// Every argument appears exactly once, whichever form a count takes.
TEST(TranslatedTextsTest, EveryArgumentShownOnce) {
  const std::int64_t counts[] = {0, 1, 2, 3, 5, 11, 21, 22, 25, 111, 1000000};
  for (auto locale : kLocales) {
    const AppLocalizations texts = catalogueFor(locale);
    for (auto key : allKeys()) {
      auto parameters = messageParameters(key);
      if (parameters.empty()) continue;
      for (std::int64_t n : counts) {
        std::vector<std::string> markers;
        std::string text = render(texts, key, n, &markers);
        SCOPED_TRACE(std::string(catalogueLocaleName(locale)) + " " + std::string(messageKeyName(key)) + " " +
                     std::to_string(n) + ": " + text);
        for (const auto& marker : markers) EXPECT_EQ(occurrences(text, marker), 1u);
        EXPECT_EQ(text.find('{'), std::string::npos);
        // A count shows as its digits; 1 (and 0 and 2 where the language
        // has such forms) may be written out by a form that serves only it.
        bool counted = std::any_of(parameters.begin(), parameters.end(),
                                   [](const MessageParameter& p) { return p.kind == ParameterKind::integer; });
        if (counted && n > 2) {
          EXPECT_GE(occurrences(text, std::to_string(n)), 1u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnuvo::l10n
