#pragma once
// Which language the UI speaks and how it writes numbers.
//
// `resolveAppLocale` maps any platform locale onto a catalogue locale;
// `LocaleController` keeps the user's explicit choice in the support
// folder's "locale_preference" file; `LocaleFormats` writes byte counts with
// the digits and separators ICU gives the UI locale.
#include <QObject>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace tarnuvo::ui {

// The catalogue's locales offered to the UI, in the catalogue's order and
// without the Portuguese locales of countries other than Brazil: ar, de, en,
// en-XA, es, fr, id, ja, ko, pt-BR, ru, zh, zh-Hans, zh-Hant.
const std::vector<icu::Locale>& appSupportedLocales();

// The twelve locales a user can pick, in menu order: en, zh-Hans, zh-Hant,
// es, ar, pt-BR, id, fr, ja, ru, de, ko.
const std::vector<icu::Locale>& languageChoices();

// A locale's language tag ("zh-Hant", "pt-BR", "en-XA").
std::string languageTag(const icu::Locale& locale);

// The locale the UI uses for a platform locale (none: en). Language and
// country codes compare in their current form ("in" is "id", "DD" is "DE").
icu::Locale resolveAppLocale(const std::optional<icu::Locale>& locale,
                             std::span<const icu::Locale> supported = appSupportedLocales());

// A stored choice: the text trimmed and lower-cased must equal one of the
// twelve choices' tags, lower-cased.
std::optional<icu::Locale> parseStoredChoice(std::string_view text);

inline constexpr std::string_view kLocalePreferenceFile = "locale_preference";

// The choice stored in `supportDir`, or none (no file, unreadable, anything
// but a choice). Never fails.
std::optional<icu::Locale> storedOverride(const std::filesystem::path& supportDir);

// The user's explicit language choice. The stored choice is restored from
// the event loop shortly after construction, unless `setLocale` came first.
// Saves run in order on the event loop; only the newest choice reaches the
// file. All on the UI thread.
class LocaleController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString localeTag READ localeTag NOTIFY localeChanged)

 public:
  explicit LocaleController(std::filesystem::path supportDir, QObject* parent = nullptr);

  // The choice in force; none follows the system language.
  const std::optional<icu::Locale>& locale() const { return locale_; }
  // Its language tag, empty when following the system.
  QString localeTag() const;

  // A choice, or none for the system language. Returns at once.
  void setLocale(std::optional<icu::Locale> choice);
  // The same from QML: a choice's tag, or empty for the system language.
  Q_INVOKABLE void setLocaleTag(const QString& tag);

 signals:
  void localeChanged();

 private:
  void restore();
  void persist(std::optional<icu::Locale> choice, std::uint64_t generation);

  std::filesystem::path supportDir_;
  std::optional<icu::Locale> locale_;
  bool userChosen_ = false;
  std::uint64_t generation_ = 0;
};

// Number texts for one UI locale.
class LocaleFormats {
 public:
  // Built from the UI locale's name ("en", "de", "pt_BR", "en_XA").
  explicit LocaleFormats(std::string_view localeName);

  // "1,023 B", "1.0 KiB", "1,024.0 KiB", "1.0 MiB", "2.5 GiB"; a negative
  // count counts as 0. The number uses the locale's digits and separators.
  std::string bytes(std::int64_t count) const;
  // A whole number in the locale's decimal format.
  std::string integer(std::int64_t value) const;
  // A number with exactly one fraction digit.
  std::string oneDecimal(double value) const;

 private:
  icu::number::LocalizedNumberFormatter integer_;
  icu::number::LocalizedNumberFormatter oneDecimal_;
};

}  // namespace tarnuvo::ui
