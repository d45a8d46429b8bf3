/*
 * Chooses a plural form in two stages. selectPluralForm first honours exact forms for 0, 1 and 2,
 * then asks pluralCategory, which runs ICU's rules for the locale and turns the keyword into an
 * enum value. The rules come from rulesFor, which tries up to three spellings of the name and
 * caches the answer, a failed search included.
 */
#include "tarnuvo/l10n/plural.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tarnuvo::l10n {

std::string_view pluralCategoryName(PluralCategory category) {
  switch (category) {
    case PluralCategory::zero: return "zero";
    case PluralCategory::one: return "one";
    case PluralCategory::two: return "two";
    case PluralCategory::few: return "few";
    case PluralCategory::many: return "many";
    case PluralCategory::other: return "other";
  }
  return "other";
}

std::string canonicalLocaleName(std::string_view name) {
  if (name.size() < 5) return std::string(name);
  std::size_t cut = name.find_first_of("-_");
  if (cut == std::string_view::npos) return std::string(name);
  std::string rest(name.substr(cut + 1));
  // A rest of four or more characters keeps its case, so "zh-hant" becomes "zh_hant"; only the
  // first separator is replaced.
  if (rest.size() < 4) {
    for (char& c : rest) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return std::string(name.substr(0, cut)) + "_" + rest;
}

namespace {

// The locales for which ICU holds plural rules of their own.
const std::set<std::string>& localesWithRules() {
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> all(icu::PluralRules::getAvailableLocales(status));
    // A failed listing leaves the set empty for the life of the process, and pluralCategory then
    // answers other.
    if (U_FAILURE(status) || !all) return out;
    while (const char* name = all->next(nullptr, status)) {
      if (U_FAILURE(status)) break;
      out.insert(name);
    }
    return out;
  }();
  return names;
}

// Rules for a locale name, built once per name; nullptr when none apply.
const icu::PluralRules* rulesFor(std::string_view localeName) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> cache;
  // Held while rules are built too, so two threads cannot build the same name twice. The returned
  // pointer stays valid after release, since entries are never erased.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(localeName); it != cache.end()) return it->second.get();

  std::string canonical = canonicalLocaleName(localeName);
  std::string language(localeName.substr(0, localeName.find_first_of("-_")));
  std::unique_ptr<icu::PluralRules> rules;
  for (const std::string& candidate : {std::string(localeName), canonical, language}) {
    // forLocale also answers for names ICU does not list, by falling back, so this test is what
    // moves the search on to the next spelling.
    if (!localesWithRules().contains(candidate)) continue;
    UErrorCode status = U_ZERO_ERROR;
    rules.reset(icu::PluralRules::forLocale(icu::Locale(candidate.c_str()), status));
    if (U_FAILURE(status)) rules.reset();
    if (rules) break;
  }
  auto* result = rules.get();
  cache.emplace(std::string(localeName), std::move(rules));
  return result;
}

}  // namespace

PluralCategory pluralCategory(std::string_view localeName, std::int64_t n) {
  const icu::PluralRules* rules = rulesFor(localeName);
  if (rules == nullptr) return PluralCategory::other;
  // select takes an int32_t or a double, not a 64-bit integer; a double holds whole numbers
  // exactly up to 2^53.
  icu::UnicodeString keyword = rules->select(static_cast<double>(n));
  static constexpr PluralCategory kAll[] = {PluralCategory::zero, PluralCategory::one, PluralCategory::two,
                                            PluralCategory::few, PluralCategory::many};
  for (PluralCategory category : kAll) {
    std::string_view name = pluralCategoryName(category);
    if (keyword == icu::UnicodeString(name.data(), static_cast<int32_t>(name.size()), US_INV)) return category;
  }
  return PluralCategory::other;
}

PluralCategory selectPluralForm(std::string_view localeName, std::int64_t n, std::span<const PluralCategory> forms) {
  auto has = [&](PluralCategory category) { return std::find(forms.begin(), forms.end(), category) != forms.end(); };
  // Exact forms go before the rules: English puts 0 under other, yet 0 takes a zero form if one is
  // written.
  if (n == 0 && has(PluralCategory::zero)) return PluralCategory::zero;
  if (n == 1 && has(PluralCategory::one)) return PluralCategory::one;
  if (n == 2 && has(PluralCategory::two)) return PluralCategory::two;
  PluralCategory category = pluralCategory(localeName, n);
  if (has(category)) return category;
  // Arabic 2 with only few and other written ends here: its category is two, which has no form, so
  // few serves. Russian 5 without a many form goes on to other.
  if (category == PluralCategory::two && has(PluralCategory::few)) return PluralCategory::few;
  return PluralCategory::other;
}

}  // namespace tarnuvo::l10n
