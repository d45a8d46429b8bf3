#pragma once
// The message catalogue: every text a screen shows, in each catalogue
// locale. An `AppLocalizations` names one catalogue locale and nothing
// more; it is cheap to copy and immutable.
//
// Plain keys read as `text(MessageKey::send)` or `send()`; parameterised
// keys build their text from typed arguments, counts written as plain
// ASCII digits and texts inserted unchanged (in a right-to-left language
// each set apart between U+2068 and U+2069).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <unicode/locid.h>

#include "tarnuvo/l10n/error.hpp"
#include "tarnuvo/l10n/generated/message_keys.hpp"

namespace tarnuvo::l10n {

enum class ParameterKind : std::uint8_t { integer, text };

struct MessageParameter {
  std::string_view name;
  ParameterKind kind = ParameterKind::text;
};

using MessageArgument = std::variant<std::int64_t, std::string_view>;

class AppLocalizations {
 public:
  // The catalogue locale this object serves.
  CatalogueLocale catalogue() const { return locale_; }
  // Its canonical name ("en", "pt_BR", "zh_Hant"); the locale of plural
  // choice, never shown.
  std::string_view localeName() const;
  // True for a language written right to left (Arabic). Its texts set every
  // inserted argument apart between U+2068 and U+2069.
  bool rightToLeft() const;

  // The text of a plain key (empty for a parameterised key).
  std::string_view text(MessageKey key) const;
  // The text of a key built from its arguments, in the key's parameter
  // order. A missing argument reads as empty text or 0.
  std::string format(MessageKey key, std::span<const MessageArgument> arguments) const;

  bool operator==(const AppLocalizations&) const = default;

#include "tarnuvo/l10n/generated/accessors.inc"

 private:
  friend std::expected<AppLocalizations, L10nError> lookupAppLocalizations(const icu::Locale& locale);
  friend AppLocalizations catalogueFor(CatalogueLocale locale);
  explicit AppLocalizations(CatalogueLocale locale) : locale_(locale) {}
  CatalogueLocale locale_;
};

// The catalogue of one catalogue locale.
AppLocalizations catalogueFor(CatalogueLocale locale);

// The catalogue's locales in their fixed order: ar, de, en, en_XA, es, fr,
// id, ja, ko, pt, pt_BR, ru, zh, zh_Hans, zh_Hant.
std::span<const CatalogueLocale> supportedLocales();
std::string_view catalogueLocaleName(CatalogueLocale locale);

// True when the locale's canonical language is one of the eleven.
bool isSupportedLocale(const icu::Locale& locale);

// The catalogue of a locale, after ICU canonicalisation ("in" reads as
// "id", "iw" as "he", "DD" as "DE"): zh with script Hans or Hant, en_XA and
// pt_BR take their variant, any other locale of the eleven languages its
// base language; another language is an unsupported-locale error.
// A locale may be given by its text ("zh_Hant_TW", "pt-BR") through
// icu::Locale's constructor.
std::expected<AppLocalizations, L10nError> lookupAppLocalizations(const icu::Locale& locale);

// Key metadata, for bindings that name keys by text.
std::string_view messageKeyName(MessageKey key);
std::optional<MessageKey> messageKeyFromName(std::string_view name);
std::span<const MessageParameter> messageParameters(MessageKey key);

}  // namespace tarnuvo::l10n
