/*
 * Finds the message of a key for a locale in the tables and renders it. A message is a run of
 * nodes: text returns a lone literal without copying, while format walks the nodes with a
 * Renderer, where a plural node picks one form and renders that form's nodes in turn. Enum values
 * of locales and keys serve directly as table indices, so enums and tables must keep the same
 * order. Locale lookup canonicalises first, then chooses a variant or a base language.
 */
#include "tarnuvo/l10n/app_localizations.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "tables.hpp"

namespace tarnuvo::l10n {

namespace {

using detail::kForms;
using detail::kNodes;

std::size_t index(MessageKey key) { return static_cast<std::size_t>(key); }

// The message a locale answers for a key: its own, else its base's.
const detail::MessageEntry& entryFor(CatalogueLocale locale, MessageKey key) {
  auto l = static_cast<std::size_t>(locale);
  std::uint32_t message = detail::kLocaleMessages[l][index(key)];
  // Climbs from a locale to its base until one has a message. A locale without a base ends the
  // climb, so it must hold an entry of its own for each key: the index is used unchecked below.
  while (message == detail::kInherit && detail::kLocales[l].base >= 0) {
    l = static_cast<std::size_t>(detail::kLocales[l].base);
    message = detail::kLocaleMessages[l][index(key)];
  }
  return detail::kMessages[message];
}

void appendCount(std::string& out, std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
  (void)ec;
  out.append(digits.data(), end);
}

// First strong isolate and pop directional isolate (U+2068, U+2069): in a
// right-to-left text every inserted name, code and number is set apart, so
// that "9E4A" or a Latin device name is drawn whole in its own direction
// and never pulls the words around it along.
constexpr std::string_view kIsolateStart = "\xE2\x81\xA8";
constexpr std::string_view kIsolateEnd = "\xE2\x81\xA9";

struct Renderer {
  std::string_view pluralLocale;
  std::span<const MessageArgument> arguments;
  bool isolate = false;
  std::string out;

  void nodes(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = first; i < first + count; ++i) node(kNodes[i]);
  }

  void node(const detail::Node& n) {
    switch (n.kind) {
      case detail::NodeKind::literal:
        out += n.text;
        return;
      case detail::NodeKind::argument:
        // An absent argument adds nothing, not even the isolate marks.
        if (n.param < arguments.size()) {
          if (isolate) out += kIsolateStart;
          if (const auto* count = std::get_if<std::int64_t>(&arguments[n.param])) appendCount(out, *count);
          else out += std::get<std::string_view>(arguments[n.param]);
          if (isolate) out += kIsolateEnd;
        }
        return;
      case detail::NodeKind::plural: {
        // A missing or textual argument counts as 0, so the node still picks a form.
        std::int64_t count = 0;
        if (n.param < arguments.size()) {
          if (const auto* value = std::get_if<std::int64_t>(&arguments[n.param])) count = *value;
        }
        // Room for one form per PluralCategory; n.count must not exceed six.
        std::array<PluralCategory, 6> forms{};
        for (std::uint32_t f = 0; f < n.count; ++f) forms[f] = kForms[n.first + f].category;
        PluralCategory chosen = selectPluralForm(pluralLocale, count, std::span(forms.data(), n.count));
        // selectPluralForm can answer other even when that form is not listed; then nothing
        // matches and nothing is appended.
        for (std::uint32_t f = 0; f < n.count; ++f) {
          if (kForms[n.first + f].category == chosen) {
            nodes(kForms[n.first + f].first, kForms[n.first + f].count);
            return;
          }
        }
        return;
      }
    }
  }
};

}  // namespace

std::string_view AppLocalizations::localeName() const { return catalogueLocaleName(locale_); }

bool AppLocalizations::rightToLeft() const { return locale_ == CatalogueLocale::ar; }

std::string_view AppLocalizations::text(MessageKey key) const {
  const auto& entry = entryFor(locale_, key);
  // A message with an argument, a plural or more than one node gives empty text.
  if (entry.count == 1 && kNodes[entry.first].kind == detail::NodeKind::literal) return kNodes[entry.first].text;
  return {};
}

std::string AppLocalizations::format(MessageKey key, std::span<const MessageArgument> arguments) const {
  const auto& entry = entryFor(locale_, key);
  // english_plurals swaps only the plural rules: 5 is then other, where Russian rules say many.
  // Isolation still follows the locale.
  Renderer renderer{entry.english_plurals ? std::string_view("en") : localeName(), arguments, rightToLeft(), {}};
  renderer.nodes(entry.first, entry.count);
  // out is a member, so without std::move the return would copy it.
  return std::move(renderer.out);
}

AppLocalizations catalogueFor(CatalogueLocale locale) { return AppLocalizations(locale); }

std::span<const CatalogueLocale> supportedLocales() {
  // Static, because the returned span points into it.
  static const auto all = [] {
    std::array<CatalogueLocale, kCatalogueLocaleCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<CatalogueLocale>(i);
    return out;
  }();
  return all;
}

std::string_view catalogueLocaleName(CatalogueLocale locale) {
  return detail::kLocales[static_cast<std::size_t>(locale)].name;
}

namespace {

std::optional<CatalogueLocale> localeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kCatalogueLocaleCount; ++i) {
    if (detail::kLocales[i].name == name) return static_cast<CatalogueLocale>(i);
  }
  return std::nullopt;
}

// The eleven languages: the catalogue locales without a base.
bool isBaseLanguage(std::string_view language) {
  auto locale = localeNamed(language);
  return locale && detail::kLocales[static_cast<std::size_t>(*locale)].base < 0;
}


}  // namespace

bool isSupportedLocale(const icu::Locale& locale) {
  icu::Locale canonicalForm = icu::Locale::createCanonical(locale.getName());
  return isBaseLanguage(canonicalForm.getLanguage());
}


std::expected<AppLocalizations, L10nError> lookupAppLocalizations(const icu::Locale& locale) {
  // Must outlive the three views below, which point into its buffers.
  icu::Locale canonicalForm = icu::Locale::createCanonical(locale.getName());
  std::string_view language = canonicalForm.getLanguage();
  std::string_view script = canonicalForm.getScript();
  std::string_view country = canonicalForm.getCountry();
  // The result is dereferenced unchecked, so name must be in kLocales: the four fixed names have
  // to match it exactly, and isBaseLanguage has already found language there.
  auto variant = [&](std::string_view name) { return AppLocalizations(*localeNamed(name)); };
  // Variants come before the base test, which would already accept zh, en and pt. So zh_Hant_TW
  // gives zh_Hant, while zh with country TW and no script gives zh.
  if (language == "zh" && script == "Hans") return variant("zh_Hans");
  if (language == "zh" && script == "Hant") return variant("zh_Hant");
  if (language == "en" && country == "XA") return variant("en_XA");
  if (language == "pt" && country == "BR") return variant("pt_BR");
  if (isBaseLanguage(language)) return variant(language);
  return std::unexpected(L10nError::unsupported_locale(canonicalForm.getName()));
}


std::string_view messageKeyName(MessageKey key) { return detail::kKeys[index(key)].name; }

std::optional<MessageKey> messageKeyFromName(std::string_view name) {
  const auto* begin = std::begin(detail::kKeysByName);
  const auto* end = std::end(detail::kKeysByName);
  // kKeysByName holds key indices, which must be sorted by key name in byte order for this binary
  // search to work.
  const auto* it = std::lower_bound(begin, end, name, [](std::uint16_t key, std::string_view wanted) {
    return detail::kKeys[key].name < wanted;
  });
  // lower_bound gives the first name not below the wanted one, so equality still has to be tested.
  if (it == end || detail::kKeys[*it].name != name) return std::nullopt;
  return static_cast<MessageKey>(*it);
}

std::span<const MessageParameter> messageParameters(MessageKey key) {
  const auto& entry = detail::kKeys[index(key)];
  return {detail::kParams + entry.first_param, entry.param_count};
}

}  // namespace tarnuvo::l10n
