#pragma once
// The message catalogue as the generator reads it: one JSON file per locale,
// checked against the English master, parsed into message trees.
//
// File shape (every member but "locale" and "messages" optional):
//   {
//     "locale": "pt_BR",            // the file's own locale, as its name says
//     "base": "pt",                 // variants only: the language they refine
//     "messages": { "key": "text with {placeholders}", ... },
//     "untranslated": ["key", ...], // base languages: keys kept in English
//     "pseudo": ["key", ...],       // variants of the master: accented texts
//     "parameters": { "key": [{"name": "count", "kind": "integer"}, ...] }
//   }                               // ("parameters": the master only)
// A base language answers every key, through "messages" or "untranslated";
// a variant holds only the keys whose text differs from its base.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnuvo::l10n::gen {

enum class PluralCategory : std::uint8_t { zero, one, two, few, many, other };
std::string_view plural_category_name(PluralCategory category);

enum class ParameterKind : std::uint8_t { integer, text };

struct Parameter {
  std::string name;
  ParameterKind kind = ParameterKind::text;
  bool operator==(const Parameter&) const = default;
};

struct MessageNode;
using MessageNodes = std::vector<MessageNode>;

struct PluralFormNodes {
  PluralCategory category = PluralCategory::other;
  MessageNodes nodes;
  bool operator==(const PluralFormNodes&) const = default;
};

struct MessageNode {
  enum class Kind : std::uint8_t { literal, argument, plural };
  Kind kind = Kind::literal;
  std::string text;        // literal
  std::size_t param = 0;   // argument and plural: index of the key's parameter
  std::vector<PluralFormNodes> forms;  // plural
  bool operator==(const MessageNode&) const = default;
};

struct Message {
  MessageNodes nodes;
  bool english_plurals = false;  // an untranslated text keeps English plural rules
  std::string source;            // the text as the file writes it, ${NAME} unexpanded
};

struct LocaleCatalogue {
  std::string name;                 // "en", "pt_BR", "zh_Hant"
  std::optional<std::size_t> base;  // index of the base locale, for a variant
  std::vector<std::optional<Message>> messages;  // by key; empty = the base's
};

struct Catalogue {
  std::vector<std::string> keys;                   // the master's order
  std::vector<std::vector<Parameter>> parameters;  // by key
  std::vector<LocaleCatalogue> locales;            // the requested order
  std::size_t master = 0;                          // index of the master locale

  std::optional<std::size_t> key_index(std::string_view key) const;
  std::optional<std::size_t> locale_index(std::string_view name) const;
};

enum class CatalogueErrorKind {
  unreadable_file,       // "catalogue.unreadable_file"
  json_syntax,           // "catalogue.json_syntax"
  invalid_structure,     // "catalogue.invalid_structure"
  missing_locale,        // "catalogue.missing_locale"
  unexpected_locale,     // "catalogue.unexpected_locale"
  unknown_base,          // "catalogue.unknown_base"
  invalid_parameters,    // "catalogue.invalid_parameters"
  missing_key,           // "catalogue.missing_key"
  unknown_key,           // "catalogue.unknown_key"
  variant_unknown_key,   // "catalogue.variant_unknown_key"
  repeated_key,          // "catalogue.repeated_key"
  message_syntax,        // "catalogue.message_syntax"
  unknown_placeholder,   // "catalogue.unknown_placeholder"
  plural_without_other,  // "catalogue.plural_without_other"
  plural_of_text,        // "catalogue.plural_of_text"
  unsupported_syntax,    // "catalogue.unsupported_syntax"
  unknown_setting,       // "catalogue.unknown_setting"
};

std::string_view catalogue_error_code(CatalogueErrorKind kind);

// A problem with a whole file (syntax, shape, which locales exist).
struct FileProblem {
  std::string detail;
  bool operator==(const FileProblem&) const = default;
};
// A problem with one key of a file.
struct KeyProblem {
  std::string key;
  std::string detail;
  bool operator==(const KeyProblem&) const = default;
};

struct CatalogueError {
  CatalogueErrorKind kind = CatalogueErrorKind::invalid_structure;
  std::string file;  // the file's name, such as "de.json"
  std::variant<FileProblem, KeyProblem> data;

  std::string_view code() const { return catalogue_error_code(kind); }
  // The key the error names, or empty for a file problem.
  std::string_view key() const;
  // "de.json: key `send`: catalogue.missing_key: ..." for the build log.
  std::string describe() const;
};

struct CatalogueOptions {
  std::string master = "en";
  // The locales the catalogue must hold, in this order; empty takes every
  // file given, master first and the rest by name.
  std::vector<std::string> locales;
  // Build settings written as ${NAME} in texts.
  std::vector<std::pair<std::string, std::string>> settings;
};

// Reads, checks and parses every file; on failure every problem found.
std::expected<Catalogue, std::vector<CatalogueError>> load_catalogue(
    const std::vector<std::filesystem::path>& files, const CatalogueOptions& options);

// The *.json files of a folder, by name.
std::vector<std::filesystem::path> catalogue_files(const std::filesystem::path& folder);

// Parses one message text against its key's parameters.
struct MessageSyntaxError {
  CatalogueErrorKind kind = CatalogueErrorKind::message_syntax;
  std::string detail;
};
std::expected<MessageNodes, MessageSyntaxError> parse_message(
    std::string_view text, const std::vector<Parameter>& parameters);

// The pseudo-locale's form of an English message: each listed letter
// replaced by an accented look-alike (placeholders and the product name
// untouched), two em dashes appended and the whole put in brackets.
MessageNodes pseudo_localize(const MessageNodes& english);
std::string pseudo_accent(std::string_view text);

}  // namespace tarnuvo::l10n::gen
