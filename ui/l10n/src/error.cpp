/*
 * Turns the catalogue's error into a stable code and a long text for programmers, and builds it
 * with kind and data set together.
 */
#include "tarnuvo/l10n/error.hpp"

#include <utility>

namespace tarnuvo::l10n {

std::string_view l10n_error_code(L10nErrorKind kind) {
  switch (kind) {
    case L10nErrorKind::unsupported_locale: return "l10n.unsupported_locale";
  }
  // Reached only for a value outside the enum, where the function would otherwise end without a
  // result.
  return "l10n.unsupported_locale";
}

std::string L10nError::message() const {
  const auto& locale = std::get<UnsupportedLocale>(data).locale;
  return "AppLocalizations.delegate failed to load unsupported locale \"" + locale +
         "\". The message catalogue was most likely generated without this locale; "
         "check the catalogue files and the generator's locale list.";
}

L10nError L10nError::unsupported_locale(std::string locale) {
  return {L10nErrorKind::unsupported_locale, UnsupportedLocale{std::move(locale)}};
}

}  // namespace tarnuvo::l10n
