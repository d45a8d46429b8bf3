/*
 * Maps platform locales onto catalogue locales, remembers the user's language choice in a small
 * file and formats numbers through ICU. The controller queues its file work on the event loop: the
 * constructor queues a restore, and each setLocale changes the choice in memory at once and queues
 * a save. A flag keeps the restore from undoing a choice made before it ran, and a generation
 * number lets only the newest save touch the file.
 */
#include "tarnuvo/ui/core/app_locale.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/ui/core/small_file.hpp"

namespace tarnuvo::ui {
namespace {

// The stored choice is a short tag; anything longer is not one.
constexpr std::size_t kChoiceFileLimit = 4096;

std::vector<icu::Locale> makeLocales(std::initializer_list<const char*> names) {
  std::vector<icu::Locale> out;
  for (const char* name : names) out.emplace_back(name);
  return out;
}

icu::Locale canonical(const icu::Locale& locale) { return icu::Locale::createCanonical(locale.getName()); }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

const std::vector<icu::Locale>& appSupportedLocales() {
  static const auto locales =
      makeLocales({"ar", "de", "en", "en_XA", "es", "fr", "id", "ja", "ko", "pt_BR", "ru", "zh", "zh_Hans", "zh_Hant"});
  return locales;
}

const std::vector<icu::Locale>& languageChoices() {
  static const auto locales =
      makeLocales({"en", "zh_Hans", "zh_Hant", "es", "ar", "pt_BR", "id", "fr", "ja", "ru", "de", "ko"});
  return locales;
}

std::string languageTag(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = locale.toLanguageTag<std::string>(status);
  return U_SUCCESS(status) ? tag : std::string();
}

icu::Locale resolveAppLocale(const std::optional<icu::Locale>& locale, std::span<const icu::Locale> supported) {
  if (!locale) return icu::Locale("en");
  const icu::Locale canon = canonical(*locale);
  const std::string_view language = canon.getLanguage();
  const std::string_view script = locale->getScript();
  const std::string_view country = canon.getCountry();

  if (language == "zh") {
    const std::string region = upper(country);
    // Either sign is enough for traditional script: "zh_Hant" by its script, "zh_HK" by its
    // region. Other Chinese locales, plain "zh" included, become zh_Hans. This branch and the
    // Portuguese one return before `supported` is looked at, so their results do not depend on the
    // span passed in.
    const bool traditional =
        lower(script) == "hant" || region == "TW" || region == "HK" || region == "MO";
    return icu::Locale(traditional ? "zh_Hant" : "zh_Hans");
  }
  if (language == "pt") return icu::Locale("pt_BR");
  // The first pass wants language, script and country to match, which is how "en_XA" reaches its
  // own entry instead of plain en.
  for (const auto& candidate : supported) {
    const icu::Locale c = canonical(candidate);
    if (language == c.getLanguage() && script == candidate.getScript() && country == c.getCountry()) {
      return candidate;
    }
  }
  // The second pass ignores script and country but takes only a candidate without a country:
  // "de_AT" has no exact match above and ends at "de", and "en_GB" ends at "en", not "en_XA".
  for (const auto& candidate : supported) {
    const icu::Locale c = canonical(candidate);
    if (language == c.getLanguage() && std::string_view(c.getCountry()).empty()) return candidate;
  }
  return icu::Locale("en");
}

std::optional<icu::Locale> parseStoredChoice(std::string_view text) {
  // " PT-br\n" becomes "pt-br" and equals the lower-cased tag of pt_BR. There is no fallback by
  // language, so "pt" alone is not a choice.
  const std::string wanted = lower(trim(text));
  for (const auto& choice : languageChoices()) {
    if (lower(languageTag(choice)) == wanted) return choice;
  }
  return std::nullopt;
}

std::optional<icu::Locale> storedOverride(const std::filesystem::path& supportDir) {
  auto text = read_small_file(supportDir / kLocalePreferenceFile, kChoiceFileLimit);
  if (!text) return std::nullopt;
  return parseStoredChoice(*text);
}

LocaleController::LocaleController(std::filesystem::path supportDir, QObject* parent)
    : QObject(parent), supportDir_(std::move(supportDir)) {
  // Being queued, the restore runs after the constructor has returned, when the creator can
  // already have connected to localeChanged. With `this` as context, Qt drops the call if the
  // controller is destroyed first.
  QMetaObject::invokeMethod(this, [this] { restore(); }, Qt::QueuedConnection);
}

QString LocaleController::localeTag() const {
  return locale_ ? QString::fromStdString(languageTag(*locale_)) : QString();
}

void LocaleController::restore() {
  auto stored = storedOverride(supportDir_);
  // An empty locale_ could not stand in for userChosen_: a user who picked the system language
  // also leaves it empty, and the older stored choice must not come back.
  if (!stored || userChosen_) return;
  locale_ = std::move(stored);
  emit localeChanged();
}

void LocaleController::setLocale(std::optional<icu::Locale> choice) {
  userChosen_ = true;
  const bool same = choice.has_value() == locale_.has_value() && (!choice || *choice == *locale_);
  if (!same) {
    locale_ = choice;
    emit localeChanged();
  }
  // The save is queued even when nothing changed: picking the system language before the restore
  // has run finds locale_ already empty, yet an older file still has to be removed.
  const std::uint64_t generation = ++generation_;
  QMetaObject::invokeMethod(
      this, [this, choice = std::move(choice), generation] { persist(choice, generation); }, Qt::QueuedConnection);
}

void LocaleController::setLocaleTag(const QString& tag) {
  if (tag.trimmed().isEmpty()) {
    setLocale(std::nullopt);
    return;
  }
  if (auto choice = parseStoredChoice(tag.toStdString())) setLocale(*choice);
}

void LocaleController::persist(std::optional<icu::Locale> choice, std::uint64_t generation) {
  const auto file = supportDir_ / kLocalePreferenceFile;
  // Two quick calls queue generations 1 and 2; when the first save runs, generation_ is already 2,
  // so it returns and only the second one acts.
  if (generation != generation_) return;
  std::error_code ignored;
  if (!choice) {
    std::filesystem::remove(file, ignored);
    return;
  }
  const std::string tag = languageTag(*choice);
  const auto& choices = languageChoices();
  // Only a tag that parseStoredChoice accepts on the next start is written.
  if (std::none_of(choices.begin(), choices.end(), [&](const icu::Locale& c) { return languageTag(c) == tag; })) {
    return;
  }
  std::filesystem::create_directories(supportDir_, ignored);
  (void)atomic_write_file(file, tag);  // a failed save keeps the previous file
}

LocaleFormats::LocaleFormats(std::string_view localeName)
    : integer_(icu::number::NumberFormatter::withLocale(icu::Locale(std::string(localeName).c_str()))),
      oneDecimal_(icu::number::NumberFormatter::withLocale(icu::Locale(std::string(localeName).c_str()))
                      .precision(icu::number::Precision::fixedFraction(1))) {}

std::string LocaleFormats::integer(std::int64_t value) const {
  UErrorCode status = U_ZERO_ERROR;
  auto text = integer_.formatInt(value, status).toString(status);
  return U_SUCCESS(status) ? utf8Of(text) : std::to_string(value);
}

std::string LocaleFormats::oneDecimal(double value) const {
  UErrorCode status = U_ZERO_ERROR;
  auto text = oneDecimal_.formatDouble(value, status).toString(status);
  return U_SUCCESS(status) ? utf8Of(text) : std::to_string(value);
}

std::string LocaleFormats::bytes(std::int64_t count) const {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (count < 0) count = 0;
  // The unit is picked from the exact count before rounding, so 1,048,575 bytes stay below kMiB,
  // divide to 1023.999 and round to "1,024.0 KiB". The unit names are the same in every locale.
  if (count >= kGiB) return oneDecimal(static_cast<double>(count) / kGiB) + " GiB";
  if (count >= kMiB) return oneDecimal(static_cast<double>(count) / kMiB) + " MiB";
  if (count < kKiB) return integer(count) + " B";
  return oneDecimal(static_cast<double>(count) / kKiB) + " KiB";
}

}  // namespace tarnuvo::ui
