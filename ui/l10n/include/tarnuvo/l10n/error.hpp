#pragma once
// The one error value of the message catalogue at run time.
#include <string>
#include <string_view>
#include <variant>

namespace tarnuvo::l10n {

enum class L10nErrorKind {
  unsupported_locale,  // "l10n.unsupported_locale"
};

std::string_view l10n_error_code(L10nErrorKind kind);

struct UnsupportedLocale {
  std::string locale;  // the locale's canonical text form, such as "he_IL"
  bool operator==(const UnsupportedLocale&) const = default;
};

using L10nErrorData = std::variant<UnsupportedLocale>;

struct L10nError {
  L10nErrorKind kind = L10nErrorKind::unsupported_locale;
  L10nErrorData data;

  std::string_view code() const { return l10n_error_code(kind); }
  // The text raised for a programming error, such as
  // AppLocalizations.delegate failed to load unsupported locale "he_IL". ...
  std::string message() const;
  bool operator==(const L10nError&) const = default;

  static L10nError unsupported_locale(std::string locale);
};

}  // namespace tarnuvo::l10n
