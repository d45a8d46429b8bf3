#pragma once
// Layout of the tables the catalogue generator writes (catalogue_tables.cpp
// in the build folder). Every range is [first, first + count) of one array.
#include <cstdint>
#include <string_view>

#include "tarnuvo/l10n/app_localizations.hpp"
#include "tarnuvo/l10n/plural.hpp"

namespace tarnuvo::l10n::detail {

enum class NodeKind : std::uint8_t { literal, argument, plural };

struct Node {
  NodeKind kind = NodeKind::literal;
  std::uint8_t param = 0;   // argument, plural: the key's parameter
  std::uint32_t first = 0;  // plural: its forms in kForms
  std::uint32_t count = 0;
  std::string_view text;    // literal
};

struct Form {
  PluralCategory category = PluralCategory::other;
  std::uint32_t first = 0;  // nodes in kNodes
  std::uint32_t count = 0;
};

struct MessageEntry {
  std::uint32_t first = 0;  // nodes in kNodes
  std::uint32_t count = 0;
  bool english_plurals = false;  // untranslated: English plural rules
};

struct KeyEntry {
  std::string_view name;
  std::uint32_t first_param = 0;  // in kParams
  std::uint32_t param_count = 0;
};

struct LocaleEntry {
  std::string_view name;  // canonical locale name
  std::int8_t base = -1;  // the base locale of a variant
};

inline constexpr std::uint32_t kInherit = 0xFFFFFFFFu;  // the base's text

extern const Node kNodes[];
extern const Form kForms[];
extern const MessageEntry kMessages[];
extern const MessageParameter kParams[];
extern const KeyEntry kKeys[kMessageKeyCount];
extern const std::uint16_t kKeysByName[kMessageKeyCount];
extern const LocaleEntry kLocales[kCatalogueLocaleCount];
extern const std::uint32_t kLocaleMessages[kCatalogueLocaleCount][kMessageKeyCount];

}  // namespace tarnuvo::l10n::detail
