#pragma once
// Friendly two-word names for the local device ("Calm Brook"): an adjective
// and a noun from nature, in the language of a locale.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarnuvo::ui {

struct DeviceNameWords {
  std::string_view key;  // "en", "zh_hant", ...
  std::array<std::string_view, 32> adjectives;
  std::array<std::string_view, 32> nouns;
  std::string_view separator;
  bool adjectiveFirst = true;
};

// The twelve languages' word lists.
std::span<const DeviceNameWords> deviceNameLanguages();

// The list a locale name takes: "_" read as "-", lower-cased, split at "-";
// traditional Chinese for zh with a piece "hant", "tw", "hk" or "mo";
// English for a language without a list.
const DeviceNameWords& deviceNameWordsFor(std::string_view localeName);

// Fills its argument with random bytes.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// A name in the locale's language; the two indexes come from `random`
// (the kernel's secure random source unless a test gives its own).
std::string generateDeviceName(std::string_view localeName, const RandomBytes& random = {});

}  // namespace tarnuvo::ui
