#pragma once
// Plural choice of the catalogue: exact 0, 1 and 2 first, then the CLDR
// category of the count in the catalogue's locale (ICU's plural rules).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnuvo::l10n {

enum class PluralCategory : std::uint8_t { zero, one, two, few, many, other };

std::string_view pluralCategoryName(PluralCategory category);

// The CLDR category of a whole number n for a locale name. The rules are
// those of the name itself, else of its canonical form, else of its
// language part ("en_XA" uses "en"); a locale without rules gives other.
PluralCategory pluralCategory(std::string_view localeName, std::int64_t n);

// Which of the forms a message writes serves the count: an exact form for
// 0, 1 and 2 first, then the category with its fallbacks (two to few to
// other, every other category to other). `forms` always holds other.
PluralCategory selectPluralForm(std::string_view localeName, std::int64_t n,
                                std::span<const PluralCategory> forms);

// The canonical form of a locale name: names under five characters stay;
// longer ones are split at the first "-" or "_" and the part behind it is
// upper-cased when shorter than four characters ("pt-br" -> "pt_BR").
std::string canonicalLocaleName(std::string_view name);

}  // namespace tarnuvo::l10n
