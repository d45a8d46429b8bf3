#pragma once
// The translation rule tables and their validator. Each translated locale
// has one table in ui/l10n/rules/<locale>.json that states, as data, the
// rules fixed for the language; rules/common.json holds the texts
// that read the same in every language. The generator checks every locale
// that has a table against it and fails the build naming locale and key.
// ui/l10n/README.md ("Rule tables") describes every member of a table.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarnuvo/l10n_gen/catalogue.hpp"

namespace tarnuvo::l10n::gen {

enum class RuleErrorKind : std::uint8_t {
  unreadable_table,  // "rules.unreadable_table"
  invalid_table,     // "rules.invalid_table": the table itself is malformed or stale
  missing_form,      // "rules.missing_form": a plural form the table lists is not written
  extra_form,        // "rules.extra_form": a plural form (or block) the table does not list
  english_master,    // "rules.english_master": English-master keys differ from the table
  english_leftover,  // "rules.english_leftover": a translated text still reads as the English master
  equal_texts,       // "rules.equal_texts": a pair that shares one text does not
  telling_row,       // "rules.telling_row": a telling row (reference text) not copied verbatim
  fixed_text,        // "rules.fixed_text": a text that reads the same in every language differs
  recorded_choice,   // "rules.recorded_choice": a text differs from the choice the table records
  literal_number,    // "rules.literal_number": a number of the literal text is missing or regrouped
  quotation,         // "rules.quotation": a quoted name or quotation mark of another language
  colon,             // "rules.colon": a label colon not written the language's way
  placeholder,       // "rules.placeholder": a placeholder dropped, repeated, or a count not shown
  build_setting,     // "rules.build_setting": a ${NAME} address of the master not kept
  toolkit_label,     // "rules.toolkit_label": a toolkit label with its accelerator, or unmarked
  overrides,         // "rules.overrides": a variant overrides other keys than the table lists
  placement,         // "rules.placement": placeholders in another order than the master's or the table's
  one_form,          // "rules.one_form": a one form that does not read as the other form at 1
  script,            // "rules.script": a character of the other Chinese script
};

std::string_view rule_error_code(RuleErrorKind kind);

struct RuleError {
  RuleErrorKind kind = RuleErrorKind::invalid_table;
  std::string locale;  // the language the table is for ("de"); "common" for common.json
  std::string key;     // the key, or empty for a problem of the whole table
  std::string detail;

  std::string_view code() const { return rule_error_code(kind); }
  // "de: key `transferFiles`: rules.missing_form: ..." for the build log.
  std::string describe() const;
};

// Checks every locale of the catalogue that has a table in `rules_dir`
// (rules/<locale>.json), with rules/common.json applied to each; a table
// for a locale the catalogue lacks is refused. Empty when all is well.
std::vector<RuleError> check_rule_tables(const Catalogue& catalogue, const std::filesystem::path& rules_dir);

// Checks one locale against the text of its table (and of the common
// table, which may be empty).
std::vector<RuleError> check_locale_rules(const Catalogue& catalogue, std::string_view locale,
                                          std::string_view table_json, std::string_view common_json);

}  // namespace tarnuvo::l10n::gen
