/*
 * Checks the translated texts of a catalogue against one JSON rule table per locale and gathers
 * every breach as a RuleError instead of stopping at the first. For each table found in the rules
 * directory a fresh Checker reads the optional common table and then the locale's own into one
 * Table, confirms that the keys it names exist, and then runs its checks one after another. Those
 * stages are gates: a table that cannot be read, or that names unknown keys, ends the run before
 * any text is compared with it. The free functions above Checker supply what the checks share:
 * plural selection through ICU, the expansion of a message into its possible readings, and scans
 * for numbers, addresses and quotation marks. Error order is stable, because tables are visited in
 * sorted order and keys in catalogue order.
 */
#include "tarnuvo/l10n_gen/rules.hpp"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "tarnuvo/l10n_gen/json.hpp"

namespace tarnuvo::l10n::gen {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a kind
// added here without a code.
std::string_view rule_error_code(RuleErrorKind kind) {
  switch (kind) {
    case RuleErrorKind::unreadable_table: return "rules.unreadable_table";
    case RuleErrorKind::invalid_table: return "rules.invalid_table";
    case RuleErrorKind::missing_form: return "rules.missing_form";
    case RuleErrorKind::extra_form: return "rules.extra_form";
    case RuleErrorKind::english_master: return "rules.english_master";
    case RuleErrorKind::english_leftover: return "rules.english_leftover";
    case RuleErrorKind::equal_texts: return "rules.equal_texts";
    case RuleErrorKind::telling_row: return "rules.telling_row";
    case RuleErrorKind::fixed_text: return "rules.fixed_text";
    case RuleErrorKind::recorded_choice: return "rules.recorded_choice";
    case RuleErrorKind::literal_number: return "rules.literal_number";
    case RuleErrorKind::quotation: return "rules.quotation";
    case RuleErrorKind::colon: return "rules.colon";
    case RuleErrorKind::placeholder: return "rules.placeholder";
    case RuleErrorKind::build_setting: return "rules.build_setting";
    case RuleErrorKind::toolkit_label: return "rules.toolkit_label";
    case RuleErrorKind::overrides: return "rules.overrides";
    case RuleErrorKind::placement: return "rules.placement";
    case RuleErrorKind::one_form: return "rules.one_form";
    case RuleErrorKind::script: return "rules.script";
  }
  // Reached only by a value outside the listed enumerators; the function still needs a result for
  // it.
  return "rules.invalid_table";
}

// Gives lines such as "de: key `a.b`: rules.colon: ...". The key part is left out when the error
// concerns the whole table.
std::string RuleError::describe() const {
  std::string out = locale + ": ";
  if (!key.empty()) out += "key `" + key + "`: ";
  return out + std::string(code()) + ": " + detail;
}

namespace {

using Categories = std::set<PluralCategory>;

// Searches by comparing with plural_category_name, so the spelling of each category is kept in one
// place and reading and printing cannot drift apart. An unknown word gives nullopt: the table
// reader refuses it, while PluralSamples treats it as other.
std::optional<PluralCategory> category_named(std::string_view word) {
  for (auto category : {PluralCategory::zero, PluralCategory::one, PluralCategory::two, PluralCategory::few,
                        PluralCategory::many, PluralCategory::other}) {
    if (plural_category_name(category) == word) return category;
  }
  return std::nullopt;
}

// The words come in the set's order, not in the order in which the table or the message wrote
// them.
std::string category_list(const Categories& categories) {
  std::string out;
  for (auto category : categories) out += (out.empty() ? "" : ", ") + std::string(plural_category_name(category));
  return out.empty() ? "none" : out;
}

// Plain ASCII ranges, so the result depends on no C locale. The bytes of a multi-byte UTF-8
// character are not alphanumeric here, and a number that touches a Chinese or Arabic letter
// therefore still counts as standing alone.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- plurals

// The plural rules of a locale's language, as the runtime finds them.
class PluralSamples {
 public:
  explicit PluralSamples(std::string_view locale) {
    UErrorCode status = U_ZERO_ERROR;
    rules_.reset(icu::PluralRules::forLocale(icu::Locale(std::string(locale).c_str()), status));
    // Without rules, category() answers other for every count, so the exact matches in select()
    // are all that is left.
    if (U_FAILURE(status)) rules_.reset();
  }

  // How many of the sample counts a block with these forms gives to each
  // form: the runtime's choice (exact 0, 1, 2 first, then the category,
  // few and many falling back to other, two to few).
  std::map<PluralCategory, int> served(const Categories& forms) const {
    // Only forms that win at least one sample get an entry. With English rules and the forms one
    // and other, one gets a single count (1) and other the remaining 1007 of the 1008 samples.
    std::map<PluralCategory, int> out;
    for (std::int64_t n : samples()) ++out[select(n, forms)];
    return out;
  }

 private:
  std::unique_ptr<icu::PluralRules> rules_;

  static const std::vector<std::int64_t>& samples() {
    // Built once, on the first call, and then shared by every locale.
    static const std::vector<std::int64_t> values = [] {
      std::vector<std::int64_t> out;
      for (std::int64_t n = 0; n <= 1000; ++n) out.push_back(n);
      // Whole millions and their neighbours can fall in categories that no count up to 1000
      // reaches; recent French rules, for instance, give 1000000 the category many.
      for (std::int64_t n : {1000000, 2000000, 1000001, 1000002, 1000003, 1000011, 1000100}) out.push_back(n);
      return out;
    }();
    return values;
  }

  PluralCategory category(std::int64_t n) const {
    if (!rules_) return PluralCategory::other;
    // The conversion to double is exact for all the sample counts, so ICU sees whole numbers.
    icu::UnicodeString keyword = rules_->select(static_cast<double>(n));
    std::string word;
    keyword.toUTF8String(word);
    return category_named(word).value_or(PluralCategory::other);
  }

  // The order matters: an exact 0, 1 or 2 takes the form of that name even where the language's
  // rules put the number in another category. With English rules and the forms zero, one and
  // other, 0 is in the category other but is served by zero.
  PluralCategory select(std::int64_t n, const Categories& forms) const {
    if (n == 0 && forms.contains(PluralCategory::zero)) return PluralCategory::zero;
    if (n == 1 && forms.contains(PluralCategory::one)) return PluralCategory::one;
    if (n == 2 && forms.contains(PluralCategory::two)) return PluralCategory::two;
    PluralCategory c = category(n);
    if (forms.contains(c)) return c;
    // A language with a category two may leave that form out and write few. In Slovenian 102 is in
    // the category two, so with the forms one, few and other it reads as few.
    if (c == PluralCategory::two && forms.contains(PluralCategory::few)) return PluralCategory::few;
    return PluralCategory::other;
  }
};

// One plural block of a message: param is an index into the key's parameter list, and forms holds
// the categories the block writes.
struct Block {
  std::size_t param = 0;
  Categories forms;
};

// Nested blocks are added before the block that holds them, because the recursion runs before the
// push_back. The first entry of the result can therefore be an inner block.
void collect_blocks(const MessageNodes& nodes, std::vector<Block>& out) {
  for (const auto& node : nodes) {
    if (node.kind != MessageNode::Kind::plural) continue;
    Block block{node.param, {}};
    for (const auto& form : node.forms) {
      block.forms.insert(form.category);
      collect_blocks(form.nodes, out);
    }
    out.push_back(std::move(block));
  }
}

// One way through a message: the forms chosen and the arguments met.
struct Path {
  std::map<std::size_t, int> arguments;  // parameter -> times inserted
  // parameter -> (form chosen, whether that form serves several counts)
  std::vector<std::pair<std::size_t, std::pair<PluralCategory, bool>>> choices;
};

// Builds every combination of plural forms a reader could be shown. Two neighbouring blocks of two
// flat forms each give four paths, so the result grows as the product of the forms of neighbouring
// blocks.
std::vector<Path> expand(const MessageNodes& nodes, const PluralSamples& samples) {
  // Starts with one empty path, so a message without plural blocks still yields exactly one path,
  // and its arguments have something to be counted on.
  std::vector<Path> paths{Path{}};
  for (const auto& node : nodes) {
    if (node.kind == MessageNode::Kind::literal) continue;
    if (node.kind == MessageNode::Kind::argument) {
      for (auto& path : paths) ++path.arguments[node.param];
      continue;
    }
    Categories forms;
    for (const auto& form : node.forms) forms.insert(form.category);
    auto served = samples.served(forms);
    std::vector<Path> next;
    for (const auto& form : node.forms) {
      // A form that serves a single sample count may write that count out as a word or digit.
      // English one serves only 1, whereas Russian one also serves 21, 31 and so on, so there the
      // flag is true. A form that serves no sample reads as 0 here and is not several either.
      bool several = served[form.category] > 1;
      for (const auto& inner : expand(form.nodes, samples)) {
        for (const auto& path : paths) {
          Path joined = path;
          for (const auto& [param, times] : inner.arguments) joined.arguments[param] += times;
          // The outer choice goes in before the inner ones. check_placeholders keeps the last
          // choice it finds for a parameter, so when blocks over the same parameter are nested,
          // the innermost form decides.
          joined.choices.push_back({node.param, {form.category, several}});
          joined.choices.insert(joined.choices.end(), inner.choices.begin(), inner.choices.end());
          next.push_back(std::move(joined));
        }
      }
    }
    // From here on, later nodes of the message extend the multiplied paths, and the old ones are
    // replaced rather than kept beside them.
    paths = std::move(next);
  }
  return paths;
}

// The literal text of a message, pieces joined by a separator that no
// text holds, so that nothing matches across a placeholder.
void literal_text(const MessageNodes& nodes, std::string& out) {
  for (const auto& node : nodes) {
    if (node.kind == MessageNode::Kind::literal) out += node.text;
    // The separator is neither a letter nor a digit, so a number next to a placeholder or at the
    // edge of a plural form still counts as whole for contains_token and grouped_numbers.
    out += '\x1F';
    for (const auto& form : node.forms) literal_text(form.nodes, out);
  }
}
std::string literal_text(const MessageNodes& nodes) {
  std::string out;
  literal_text(nodes, out);
  return out;
}

// ---------------------------------------------------------------- numbers

// Where `needle` stands in `text` as a whole number or phrase: not glued to
// a letter or digit, nor continued by a further digit group.
bool contains_token(std::string_view text, std::string_view needle) {
  // After a match with the wrong neighbours the search goes on one byte further, so a glued
  // occurrence does not hide a free one later in the text.
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    bool before = at == 0 || !is_ascii_alnum(text[at - 1]);
    std::size_t end = at + needle.size();
    bool after = end >= text.size() || !is_ascii_alnum(text[end]);
    // "1,000" is not found in "1,000,000", because a comma and a digit follow it. It is found in
    // "up to 1,000." since the full stop has no digit behind it.
    if (after && end + 1 < text.size() && (text[end] == ',' || text[end] == '.') && is_digit(text[end + 1]))
      after = false;
    if (before && after) return true;
  }
  return false;
}

// The grouping separators after which three digits follow.
constexpr std::string_view kGroupSeparators[] = {",", ".", " ", "\u00A0", "\u202F", "\u066C"};

// Each number written with digit groups ("1,000", "262 144"): its text and
// the separator it uses.
std::vector<std::pair<std::string, std::string>> grouped_numbers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A number may start only where no ASCII letter or digit stands before it; the digits of "A4"
    // are passed over one by one.
    if (!is_digit(text[i]) || (i > 0 && is_ascii_alnum(text[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // The first group has one to three digits. A longer run such as "2024" is not grouped, and i
    // already stands behind it, so the scan simply goes on.
    if (i - start > 3) continue;
    std::string separator;
    std::size_t end = i;
    // Each round takes one more group of a separator and three digits. For "262 144", end moves
    // from 3 to 7 in the first round, the second finds nothing, and the pair "262 144" and " " is
    // stored.
    for (;;) {
      bool grouped = false;
      for (std::string_view sep : kGroupSeparators) {
        std::size_t d = end + sep.size();
        // The bounds test comes before the digit tests, so text[d] to text[d + 2] are read only
        // where three bytes remain.
        if (text.substr(end, sep.size()) != sep || d + 3 > text.size()) continue;
        if (!is_digit(text[d]) || !is_digit(text[d + 1]) || !is_digit(text[d + 2])) continue;
        // Exactly three digits make a group, so "1,0000" is no grouped number, nor is "1,000px".
        if (d + 3 < text.size() && is_ascii_alnum(text[d + 3])) continue;
        // The first separator found binds the rest: in "1,000.500" the number ends after "1,000".
        if (!separator.empty() && separator != sep) continue;
        separator = std::string(sep);
        end = d + 3;
        grouped = true;
        break;
      }
      if (!grouped) break;
    }
    // Numbers without a group, such as "12" or "1.5", leave the separator empty and are not
    // reported.
    if (!separator.empty()) out.push_back({std::string(text.substr(start, end - start)), separator});
    i = end;
  }
  return out;
}

// The three kinds of space look alike in a build log, so they are named in words; other separators
// are shown in quotation marks.
std::string shown_separator(std::string_view separator) {
  if (separator == " ") return "a plain space";
  if (separator == "\u00A0") return "a no-break space";
  if (separator == "\u202F") return "a narrow no-break space";
  return std::string("\"").append(separator).append("\"");
}

// "${NAME}" addresses of a master text, with the scheme before and the path
// after ("https://${TARNUVO_SITE_HOST}/privacy/").
std::vector<std::string> setting_addresses(std::string_view source) {
  std::vector<std::string> out;
  for (std::size_t at = source.find("${"); at != std::string_view::npos; at = source.find("${", at + 2)) {
    std::size_t start = at;
    constexpr std::string_view kScheme = "https://";
    if (at >= kScheme.size() && source.substr(at - kScheme.size(), kScheme.size()) == kScheme) start -= kScheme.size();
    std::size_t end = source.find('}', at);
    // Without a closing brace nothing further can be a complete setting, so the search ends with
    // what it has found.
    if (end == std::string_view::npos) break;
    ++end;
    while (end < source.size() && (is_ascii_alnum(source[end]) || source[end] == '/' || source[end] == '_' ||
                                   source[end] == '-' || source[end] == '.'))
      ++end;
    while (end > at && source[end - 1] == '.') --end;
    out.emplace_back(source.substr(start, end - start));
  }
  return out;
}

// Quotation marks of every language the catalogue writes; the apostrophes
// ’ and ' are not among them.
constexpr std::string_view kQuotationMarks[] = {"“", "”", "„", "‟", "«", "»", "‹", "›", "\"",
                                                "「", "」", "『", "』", "‘", "‚", "＂"};

// ---------------------------------------------------------------- tables

struct EqualRow {
  // Both keys must read exactly as text. Comparing each with the text, and not the two with each
  // other, lets check_equal_texts name the one that strays.
  std::string key;
  std::string same_as;
  std::string text;
};

struct ToolkitLabel {
  std::string key;
  bool team_word = false;
};

// Mirrors the three ways a table can state count forms: the string "plain" sets plain, a list
// fills all, and an object is split by parameter. In an object such as {"files": ["one", "other"],
// "dirs": "plain"}, files goes to by_param; a parameter missing from by_param is held to one text
// for every count.
struct CountForms {
  bool plain = false;
  std::optional<Categories> all;             // every block of the key
  std::map<std::string, Categories> by_param;  // blocks over one parameter
  std::set<std::string> plain_params;
};

// Holds the common table and the locale's table merged. The optional members keep "not given"
// apart from "given but empty", since several checks treat the two differently.
struct Table {
  std::string locale;
  std::map<std::string, CountForms> count_forms;
  std::vector<std::string> english_master;
  std::vector<std::string> shared_with_english;
  std::vector<EqualRow> equal_texts;
  std::map<std::string, std::string> telling_rows;
  std::map<std::string, std::string> fixed_texts;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> choices;  // about, texts
  // When this is absent, a translated text may not group digits at all; check_literal_numbers
  // refuses each grouped number it meets.
  std::optional<std::string> digit_grouping;
  std::map<std::string, std::string> literal_numbers;  // master form -> language form
  std::set<std::string> quotation_marks;
  std::map<std::string, std::string> quoted;  // key -> required snippet
  std::map<std::string, std::string> colon_keys;  // key -> its colon form
  std::vector<ToolkitLabel> toolkit_labels;
  // Absent turns check_overrides off. An empty list is a strict statement: the variant may then
  // give no key of its own.
  std::optional<std::vector<std::string>> overrides;
  // Present: every text keeps the master's order of placeholders, except
  // the keys listed with their own order.
  std::optional<std::map<std::string, std::vector<std::string>>> placeholder_order;
  bool one_reads_as_other = false;
  std::optional<std::string> script;  // "Hans" or "Hant"
  std::set<std::string> common_keys;  // the texts common.json fixes
};

// Checks one locale, once. The table and the errors gather in members, so a second run on the same
// object would mix with the first. The catalogue is held by reference and must outlive the object.
class Checker {
 public:
  Checker(const Catalogue& catalogue, std::string locale) : catalogue_(catalogue), locale_(std::move(locale)) {}

  // Returns all breaches found for the locale, or an empty list when there are none. The reading
  // steps must come before the checks, which take table_ and locale_index_ as already filled.
  std::vector<RuleError> run(std::string_view table_json, std::string_view common_json) {
    auto index = catalogue_.locale_index(locale_);
    if (!index) {
      table_error("the catalogue has no locale " + locale_);
      return errors_;
    }
    locale_index_ = *index;
    // The common table goes first, so that a fixed text repeated in the locale's table is noticed
    // there. An empty string means that there is no common table.
    if (!common_json.empty()) read_table(common_json, true);
    read_table(table_json, false);
    // A table that was only partly read would make later checks complain about entries that merely
    // failed to load, so its own errors are reported alone.
    if (!errors_.empty()) return errors_;
    check_table_keys();
    // Past this point every key the table names exists, and message() has a text for every key of
    // the catalogue.
    if (!errors_.empty()) return errors_;
    check_overrides();
    check_count_forms();
    check_english_master();
    check_texts();
    check_equal_texts();
    check_literal_numbers();
    check_quotation();
    check_colons();
    check_placeholders();
    check_build_settings();
    check_toolkit_labels();
    check_placement();
    check_one_forms();
    check_script();
    return errors_;
  }

 private:
  const Catalogue& catalogue_;
  std::string locale_;
  std::size_t locale_index_ = 0;
  Table table_;
  std::vector<RuleError> errors_;

  // Records and carries on, so one build shows many problems at once. run() decides between the
  // stages whether to stop.
  void error(RuleErrorKind kind, const std::string& key, std::string detail) {
    errors_.push_back({kind, locale_, key, std::move(detail)});
  }
  // Returns void on purpose of its callers' style: readers can write "return table_error(...)" to
  // report and leave in one statement. Without a key the error stands for the table as a whole.
  void table_error(std::string detail, const std::string& key = {}) {
    error(RuleErrorKind::invalid_table, key, std::move(detail));
  }

  // The message a locale shows for a key: its own, else its base's.
  const Message* message(std::size_t key) const {
    // Looks one step back only: the base's own base, if it had one, is not asked. The pointer
    // leads into the catalogue and is null when neither locale has the key.
    const LocaleCatalogue* locale = &catalogue_.locales[locale_index_];
    if (locale->messages[key]) return &*locale->messages[key];
    if (locale->base && catalogue_.locales[*locale->base].messages[key])
      return &*catalogue_.locales[*locale->base].messages[key];
    return nullptr;
  }
  // Dereferences without a test, so it relies on the master having a text for every key index
  // passed in.
  const Message& master(std::size_t key) const { return *catalogue_.locales[catalogue_.master].messages[key]; }
  // False both for a key without text and for one that stands in English. Checks about the
  // language's own wording use it to skip those keys, and where it is true message() can be
  // dereferenced.
  bool translated(std::size_t key) const {
    const Message* m = message(key);
    return m != nullptr && !m->english_plurals;
  }
  std::optional<std::size_t> key_index(const std::string& key) const { return catalogue_.key_index(key); }

  // ------------------------------------------------------------ reading

  std::optional<std::vector<std::string>> key_list(const JsonValue& value, const std::string& member) {
    // One wrong item discards the whole list, and the caller then leaves its table member at the
    // default. The recorded error stops the run before that default is used.
    if (!value.is_array()) {
      table_error("\"" + member + "\" must be a list of keys");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : value.array) {
      if (!item.is_string()) {
        table_error("\"" + member + "\" must be a list of keys");
        return std::nullopt;
      }
      out.push_back(item.string);
    }
    return out;
  }

  std::optional<std::map<std::string, std::string>> text_map(const JsonValue& value, const std::string& member) {
    if (!value.is_object()) {
      table_error("\"" + member + "\" must be an object of texts");
      return std::nullopt;
    }
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : value.object) {
      if (!text.is_string()) {
        table_error("\"" + member + "\" must be an object of texts", name);
        return std::nullopt;
      }
      // No entry can be overwritten here, because parse_json refuses an object that repeats a
      // member name.
      out[name] = text.string;
    }
    return out;
  }

  // Used for a key's whole list and for the lists per parameter. An empty list is refused; a
  // category written twice collapses in the set.
  std::optional<Categories> categories(const JsonValue& value, const std::string& key) {
    if (!value.is_array() || value.array.empty()) {
      table_error("count forms are \"plain\" or a list of plural categories", key);
      return std::nullopt;
    }
    Categories out;
    for (const auto& item : value.array) {
      auto category = item.is_string() ? category_named(item.string) : std::nullopt;
      if (!category) {
        table_error("count forms are \"plain\" or a list of plural categories", key);
        return std::nullopt;
      }
      out.insert(*category);
    }
    // Other is the last resort of PluralSamples::select, so a list without it would leave some
    // counts without a form. The set is still returned, but the error keeps it from being used.
    if (!out.contains(PluralCategory::other)) table_error("a list of count forms always has other", key);
    return out;
  }

  // Turns each entry into a CountForms. Entries with errors are stored too, which does no harm
  // because run() stops before the checks look at them.
  void read_count_forms(const JsonValue& value) {
    if (!value.is_object()) return table_error("\"count_forms\" must be an object");
    for (const auto& [key, forms] : value.object) {
      CountForms entry;
      if (forms.is_string() && forms.string == "plain") {
        entry.plain = true;
      } else if (forms.is_array()) {
        entry.all = categories(forms, key);
      } else if (forms.is_object()) {
        for (const auto& [param, list] : forms.object) {
          if (list.is_string() && list.string == "plain") {
            entry.plain_params.insert(param);
          } else if (auto c = categories(list, key)) {
            entry.by_param[param] = *c;
          }
        }
      } else {
        table_error("count forms are \"plain\", a list of plural categories, or one of those per parameter", key);
      }
      table_.count_forms[key] = std::move(entry);
    }
  }

  // Serves both kinds of file. They differ in the members they may hold, in the name shown in
  // errors, and in that only the locale's table must state its locale.
  void read_table(std::string_view json, bool common) {
    const std::string what = common ? "common.json" : locale_ + ".json";
    auto root = parse_json(json);
    if (!root) {
      table_error(what + ": line " + std::to_string(root.error().line) + ": " + root.error().reason);
      return;
    }
    if (!root->is_object()) return table_error(what + " is not a JSON object");
    static const std::set<std::string> kCommon = {"about", "fixed_texts"};
    static const std::set<std::string> kLocale = {
        "locale",          "about",        "checked",     "count_forms",    "english_master", "shared_with_english",
        "equal_texts",     "telling_rows", "fixed_texts", "choices",        "digit_grouping", "literal_numbers",
        "quotation",       "label_colon",  "toolkit_labels", "overrides",      "placeholder_order",
        "one_reads_as_other", "script", "qt_catalogue"};
    for (const auto& [name, value] : root->object) {
      // Unknown members are errors and not ignored, since a misspelt name would otherwise silently
      // switch off the check it was meant to configure.
      if (!(common ? kCommon : kLocale).contains(name)) {
        table_error(what + ": unknown member \"" + name + "\"");
        continue;
      }
      if (name == "about" || name == "checked") {
        if (!value.is_string() || value.string.empty()) table_error(what + ": \"" + name + "\" is a note");
      } else if (name == "locale") {
        // The locale comes from the caller, for files on disk from the file name, so this catches
        // a table copied to a new name without being adapted.
        if (!value.is_string() || value.string != locale_) table_error(what + ": \"locale\" must be " + locale_);
        // Set even when the value is wrong, so that the test at the end does not report the same
        // member a second time as missing.
        table_.locale = locale_;
      } else if (name == "fixed_texts") {
        if (auto texts = text_map(value, name)) {
          for (auto& [key, text] : *texts) {
            // Names within one object are unique, so a repetition can only mean that the common
            // table and the locale's table both fix this key.
            if (table_.fixed_texts.contains(key)) table_error("a fixed text is given twice", key);
            table_.fixed_texts[key] = text;
            // Remembered apart from the other fixed texts because check_script leaves these keys
            // out.
            if (common) table_.common_keys.insert(key);
          }
        }
      } else if (name == "count_forms") {
        read_count_forms(value);
      } else if (name == "english_master") {
        if (auto keys = key_list(value, name)) table_.english_master = *keys;
      } else if (name == "shared_with_english") {
        if (auto keys = key_list(value, name)) table_.shared_with_english = *keys;
      } else if (name == "overrides") {
        if (auto keys = key_list(value, name)) table_.overrides = *keys;
      } else if (name == "telling_rows") {
        if (auto texts = text_map(value, name)) table_.telling_rows = *texts;
      } else if (name == "equal_texts") {
        read_equal_texts(value);
      } else if (name == "choices") {
        read_choices(value);
      } else if (name == "digit_grouping") {
        if (!value.is_string()) table_error("\"digit_grouping\" is the separator between digit groups");
        else table_.digit_grouping = value.string;
      } else if (name == "literal_numbers") {
        if (auto texts = text_map(value, name)) table_.literal_numbers = *texts;
      } else if (name == "quotation") {
        read_quotation(value);
      } else if (name == "label_colon") {
        read_colon(value);
      } else if (name == "toolkit_labels") {
        read_toolkit_labels(value);
      } else if (name == "placeholder_order") {
        read_placeholder_order(value);
      } else if (name == "one_reads_as_other") {
        if (value.type != JsonValue::Type::boolean) table_error("\"one_reads_as_other\" is true or false");
        else table_.one_reads_as_other = value.boolean;
      } else if (name == "script") {
        if (!value.is_string() || (value.string != "Hans" && value.string != "Hant"))
          table_error("\"script\" is \"Hans\" or \"Hant\"");
        else table_.script = value.string;
      } else if (name == "qt_catalogue") {
        // Read by the toolkit-label test: the Qt translation file to compare with.
        if (!value.is_string() || value.string.empty()) table_error("\"qt_catalogue\" names a Qt translation file");
      }
    }
    // An empty locale here means that the member never appeared. The common table has none and is
    // exempt.
    if (!common && table_.locale.empty()) table_error(what + ": \"locale\" must be " + locale_);
  }

  // Each row needs exactly three string members; the size test turns away rows with extra ones.
  // Reading ends at the first malformed row.
  void read_equal_texts(const JsonValue& value) {
    if (!value.is_array()) return table_error("\"equal_texts\" is a list of {key, same_as, text}");
    for (const auto& row : value.array) {
      const JsonValue* key = row.is_object() ? row.find("key") : nullptr;
      const JsonValue* same = row.is_object() ? row.find("same_as") : nullptr;
      const JsonValue* text = row.is_object() ? row.find("text") : nullptr;
      if (!key || !same || !text || !key->is_string() || !same->is_string() || !text->is_string() ||
          row.object.size() != 3)
        return table_error("\"equal_texts\" is a list of {key, same_as, text}");
      table_.equal_texts.push_back({key->string, same->string, text->string});
    }
  }

  void read_choices(const JsonValue& value) {
    if (!value.is_array()) return table_error("\"choices\" is a list of {about, texts}");
    for (const auto& row : value.array) {
      const JsonValue* about = row.is_object() ? row.find("about") : nullptr;
      const JsonValue* texts = row.is_object() ? row.find("texts") : nullptr;
      // The note may not be empty, because check_texts quotes it to say which recorded choice a
      // text departs from.
      if (!about || !texts || !about->is_string() || about->string.empty() || row.object.size() != 2)
        return table_error("\"choices\" is a list of {about, texts}");
      if (auto map = text_map(*texts, "choices")) table_.choices.push_back({about->string, *map});
    }
  }

  // Both members are required, even if empty. An empty list of marks states that the language's
  // texts use none of the known quotation marks.
  void read_quotation(const JsonValue& value) {
    const JsonValue* marks = value.is_object() ? value.find("marks") : nullptr;
    const JsonValue* quoted = value.is_object() ? value.find("quoted") : nullptr;
    if (!marks || !quoted || !marks->is_array() || value.object.size() != 2)
      return table_error("\"quotation\" is {\"marks\": [...], \"quoted\": {key: snippet}}");
    for (const auto& mark : marks->array) {
      // check_quotation searches only for the marks in kQuotationMarks, so a mark from outside
      // that list would have no effect and is refused here.
      bool known = mark.is_string() && std::find(std::begin(kQuotationMarks), std::end(kQuotationMarks),
                                                 mark.string) != std::end(kQuotationMarks);
      if (!known) return table_error("\"quotation\" marks must be quotation marks, one a string");
      table_.quotation_marks.insert(mark.string);
    }
    if (auto map = text_map(*quoted, "quotation")) table_.quoted = *map;
  }

  // The form ends in an ASCII or a full-width colon, and whatever stands before the colon is the
  // spacing the language wants.
  void read_colon(const JsonValue& value) {
    const JsonValue* form = value.is_object() ? value.find("form") : nullptr;
    const JsonValue* keys = value.is_object() ? value.find("keys") : nullptr;
    if (!form || !keys || !form->is_string() || value.object.size() != 2 ||
        !(form->string.ends_with(":") || form->string.ends_with("：")))
      return table_error("\"label_colon\" is {\"form\": \":\" or \" :\", \"keys\": [...] or {key: form}}");
    // A list gives every key the shared form. An object gives each key a form of its own, and the
    // shared one is then not applied to any key.
    if (keys->is_array()) {
      if (auto list = key_list(*keys, "label_colon")) {
        for (const auto& key : *list) table_.colon_keys[key] = form->string;
      }
    } else if (auto map = text_map(*keys, "label_colon")) {
      table_.colon_keys = *map;
    }
  }

  // A toolkit label is Qt's own word ({"qt": [context, source text]}), or
  // where Qt has none the team's word ({"team_word": why}, with the Qt
  // label it stands in for when there is one).
  void read_placeholder_order(const JsonValue& value) {
    // Needs the catalogue while reading, to compare the names with the key's parameters. It
    // therefore reports unknown keys itself, and check_table_keys does not go through this member
    // again.
    if (!value.is_object()) return table_error("\"placeholder_order\" is {key: [parameter, ...]}");
    std::map<std::string, std::vector<std::string>> orders;
    for (const auto& [key, list] : value.object) {
      auto names = key_list(list, "placeholder_order");
      if (!names) return;
      auto k = key_index(key);
      if (!k) {
        table_error("\"placeholder_order\" names a key the master does not have", key);
        continue;
      }
      std::vector<std::string> params;
      for (const auto& p : catalogue_.parameters[*k]) params.push_back(p.name);
      // Both lists are sorted as copies and compared, which refuses missing, repeated and unknown
      // names in one test. For the parameters count and name, ["name", "count"] passes and
      // ["name"] does not. The order as written is what gets stored.
      std::vector<std::string> sorted_names = *names;
      std::sort(sorted_names.begin(), sorted_names.end());
      std::sort(params.begin(), params.end());
      if (sorted_names != params) table_error("\"placeholder_order\" lists each parameter of the key once", key);
      orders[key] = *names;
    }
    // Assigned even when no key is listed: an empty object still turns check_placement on, with
    // the master's order for every key.
    table_.placeholder_order = std::move(orders);
  }

  // Reads all entries even after a bad one, so each malformed label is reported under its own key.
  void read_toolkit_labels(const JsonValue& value) {
    if (!value.is_object()) return table_error("\"toolkit_labels\" is an object of keys");
    for (const auto& [key, entry] : value.object) {
      const JsonValue* qt = entry.is_object() ? entry.find("qt") : nullptr;
      const JsonValue* team = entry.is_object() ? entry.find("team_word") : nullptr;
      // The Qt translation file of this one label, where it is not the
      // table's (the toolkit-label test reads it).
      const JsonValue* file = entry.is_object() ? entry.find("catalogue") : nullptr;
      bool qt_ok = qt == nullptr || (qt->is_array() && qt->array.size() == 2 && qt->array[0].is_string() &&
                                     qt->array[1].is_string() && !qt->array[0].string.empty() &&
                                     !qt->array[1].string.empty());
      bool team_ok = team == nullptr || (team->is_string() && !team->string.empty());
      // A translation file of its own makes sense only together with a Qt label to look up in it,
      // so "catalogue" without "qt" is refused.
      bool file_ok = file == nullptr || (qt != nullptr && file->is_string() && !file->string.empty());
      std::size_t known = (qt ? 1u : 0u) + (team ? 1u : 0u);
      // Comparing the number of recognised members with the object's size finds unknown ones: "qt"
      // with "catalogue" gives 1 + 1 and needs a size of 2. An entry that is no object has no
      // recognised member and fails at known == 0.
      if (known == 0 || known + (file ? 1u : 0u) != entry.object.size() || !qt_ok || !team_ok || !file_ok) {
        // Carries the kind toolkit_label and not invalid_table, but it lands in the same list, so
        // run() stops after reading all the same.
        error(RuleErrorKind::toolkit_label, key,
              "a toolkit label is {\"qt\": [context, source text]} or, where Qt has no translation, "
              "{\"team_word\": why} (with the \"qt\" label it stands in for, if any), and the Qt translation file "
              "as \"catalogue\" where it is not the table's");
        continue;
      }
      table_.toolkit_labels.push_back({key, team != nullptr});
    }
  }

  // Every key a table names must be a key of the catalogue.
  void check_table_keys() {
    // Reports under the key's own name and says which member holds it, since one key may appear in
    // several members.
    auto need = [&](const std::string& key, const std::string& member) {
      if (!key_index(key)) table_error("\"" + member + "\" names a key the master does not have", key);
    };
    for (const auto& [key, forms] : table_.count_forms) need(key, "count_forms");
    for (const auto& key : table_.english_master) need(key, "english_master");
    for (const auto& key : table_.shared_with_english) need(key, "shared_with_english");
    for (const auto& row : table_.equal_texts) {
      need(row.key, "equal_texts");
      need(row.same_as, "equal_texts");
    }
    for (const auto& [key, text] : table_.telling_rows) need(key, "telling_rows");
    for (const auto& [key, text] : table_.fixed_texts) need(key, "fixed_texts");
    for (const auto& [about, texts] : table_.choices) {
      for (const auto& [key, text] : texts) need(key, "choices");
    }
    for (const auto& [key, snippet] : table_.quoted) need(key, "quotation");
    for (const auto& [key, form] : table_.colon_keys) need(key, "label_colon");
    for (const auto& label : table_.toolkit_labels) need(label.key, "toolkit_labels");
    if (table_.overrides) {
      for (const auto& key : *table_.overrides) need(key, "overrides");
    }
    // The locale must show something for every key, its own text or its base's. The later checks
    // build on this when they look up messages.
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      if (message(k) == nullptr) table_error("the locale has no text", catalogue_.keys[k]);
    }
  }

  // ------------------------------------------------------------ checks

  void check_overrides() {
    const LocaleCatalogue& locale = catalogue_.locales[locale_index_];
    if (!table_.overrides) return;
    // Only a locale with a base can override anything; for a base language the member itself is
    // the mistake.
    if (!locale.base) return table_error("\"overrides\" is for a variant; " + locale_ + " is a base language");
    std::set<std::string> listed(table_.overrides->begin(), table_.overrides->end());
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const std::string& key = catalogue_.keys[k];
      // Asks the locale's own messages directly. message() would fall back to the base and hide
      // the very difference tested here.
      bool own = locale.messages[k].has_value();
      if (own && !listed.contains(key))
        error(RuleErrorKind::overrides, key, "the variant gives this key, which the table does not list");
      if (!own && listed.contains(key))
        error(RuleErrorKind::overrides, key, "the table lists this key, but the variant takes it from its base");
    }
  }

  // Compares the plural blocks of each text with what the table declares, in both directions:
  // blocks the table does not allow, and declared forms the text does not write.
  void check_count_forms() {
    std::set<std::string> english(table_.english_master.begin(), table_.english_master.end());
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const std::string& key = catalogue_.keys[k];
      auto entry = table_.count_forms.find(key);
      // A key kept in English follows the master's plural forms, so declaring forms for it
      // contradicts the table's own statement.
      if (english.contains(key)) {
        if (entry != table_.count_forms.end())
          table_error("a key that keeps the English master has no count forms of its own", key);
        continue;
      }
      std::vector<Block> master_blocks;
      collect_blocks(master(k).nodes, master_blocks);
      // Every key that counts in the master needs a decision in the table, even if it is "plain".
      // A missing entry is a fault of the table and is reported before the text is looked at.
      if (!master_blocks.empty() && entry == table_.count_forms.end()) {
        table_error("a count key of the master; the table must say which forms it writes (or \"plain\")", key);
        continue;
      }
      const Message* m = message(k);
      // A text that is in English without being listed is left to check_english_master; judging
      // its plural forms by the language's rules would only add noise.
      if (m == nullptr || m->english_plurals) continue;
      std::vector<Block> blocks;
      collect_blocks(m->nodes, blocks);
      const auto& parameters = catalogue_.parameters[k];
      auto param_name = [&](std::size_t p) { return parameters[p].name; };
      // No entry at this point means that the master has no block either, so the key is held to
      // the same rule as "plain": no plural block anywhere in the text.
      if (entry == table_.count_forms.end() || entry->second.plain) {
        if (!blocks.empty())
          error(RuleErrorKind::extra_form, key,
                "the table keeps one text for every count, but the text has a plural block over " +
                    param_name(blocks.front().param));
        continue;
      }
      const CountForms& forms = entry->second;
      for (const auto& [param, list] : forms.by_param) {
        // The name must belong to an integer parameter of this key. A text parameter, or a name
        // from another key, is refused.
        bool known = std::any_of(parameters.begin(), parameters.end(), [&](const Parameter& p) {
          return p.name == param && p.kind == ParameterKind::integer;
        });
        if (!known) table_error("count forms name " + param + ", which is not a count of this key", key);
      }
      // Gives the forms a block over this parameter must write. A list for the whole key applies
      // to every block, and nullopt means that the table allows no block over the parameter.
      auto expected_for = [&](std::size_t param) -> std::optional<Categories> {
        if (forms.all) return forms.all;
        auto it = forms.by_param.find(param_name(param));
        if (it == forms.by_param.end()) return std::nullopt;
        return it->second;
      };
      std::set<std::string> params_with_blocks;
      // Each block is judged by itself, nested ones included, so a complete block does not make up
      // for an incomplete one elsewhere in the text.
      for (const auto& block : blocks) {
        params_with_blocks.insert(param_name(block.param));
        auto expected = expected_for(block.param);
        if (!expected) {
          error(RuleErrorKind::extra_form, key,
                "the table keeps one text for every " + param_name(block.param) + ", but the text has a plural block");
          continue;
        }
        Categories missing, extra;
        // std::set_difference needs both ranges in the same sorted order, which std::set provides.
        // If the table expects one, few, many and other and the text writes zero, one and other,
        // then few and many are missing and zero is extra.
        std::set_difference(expected->begin(), expected->end(), block.forms.begin(), block.forms.end(),
                            std::inserter(missing, missing.end()));
        std::set_difference(block.forms.begin(), block.forms.end(), expected->begin(), expected->end(),
                            std::inserter(extra, extra.end()));
        if (!missing.empty())
          error(RuleErrorKind::missing_form, key,
                "the " + locale_ + " text must write the forms " + category_list(*expected) + "; missing " +
                    category_list(missing));
        if (!extra.empty())
          error(RuleErrorKind::extra_form, key,
                "the " + locale_ + " text writes only the forms " + category_list(*expected) + "; extra " +
                    category_list(extra));
      }
      // The loop above sees only blocks that exist, so a text without any block would pass it
      // unnoticed. This test and the next close that gap for whole-key lists and for single
      // parameters.
      if (forms.all && blocks.empty())
        error(RuleErrorKind::missing_form, key,
              "the text must choose among the forms " + category_list(*forms.all) + " but has no plural block");
      for (const auto& [param, list] : forms.by_param) {
        if (!params_with_blocks.contains(param))
          error(RuleErrorKind::missing_form, key,
                "the text must choose among the forms " + category_list(list) + " of " + param +
                    " but has no plural block over it");
      }
    }
  }

  // Holds the list and the catalogue together from both sides: a listed key must still be in
  // English, and a key in English must be listed. For a variant this looks at the text it shows,
  // which may be its base's.
  void check_english_master() {
    std::set<std::string> listed(table_.english_master.begin(), table_.english_master.end());
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const std::string& key = catalogue_.keys[k];
      const Message* m = message(k);
      if (m == nullptr) continue;
      if (listed.contains(key) && !m->english_plurals)
        error(RuleErrorKind::english_master, key,
              "the table keeps the English master here; list the key under \"untranslated\" instead of translating "
              "it");
      if (!listed.contains(key) && m->english_plurals)
        error(RuleErrorKind::english_master, key,
              "the text is kept in English, but the table does not list the key under \"english_master\"");
    }
  }

  // Compares the whole source text byte for byte, placeholders and plural syntax included, and
  // quotes both versions so the difference can be seen in the log.
  void expect_text(RuleErrorKind kind, const std::string& key, const std::string& text, const std::string& why) {
    auto k = key_index(key);
    const Message* m = k ? message(*k) : nullptr;
    if (m == nullptr) return;
    if (m->source != text) error(kind, key, why + " reads \"" + text + "\", the catalogue has \"" + m->source + "\"");
  }

  void check_texts() {
    for (const auto& [key, text] : table_.telling_rows) expect_text(RuleErrorKind::telling_row, key, text, "the telling row");
    for (const auto& [key, text] : table_.fixed_texts) expect_text(RuleErrorKind::fixed_text, key, text, "the fixed text");
    for (const auto& [about, texts] : table_.choices) {
      for (const auto& [key, text] : texts)
        expect_text(RuleErrorKind::recorded_choice, key, text, "the recorded choice (" + about + ")");
    }
    // A translated text that reads exactly as the English master is a
    // leftover unless the table says the language shares the words.
    std::set<std::string> shared(table_.shared_with_english.begin(), table_.shared_with_english.end());
    // A fixed text may well read as in English, and its exact wording has been checked already, so
    // it is never taken for a leftover.
    for (const auto& [key, text] : table_.fixed_texts) shared.insert(key);
    for (const auto& key : table_.shared_with_english) {
      // Keeps the list from going stale: an entry whose text no longer equals the master is
      // reported against the table. Keys that stay in English are passed over, since equality says
      // nothing about them.
      auto k = key_index(key);
      if (k && translated(*k) && message(*k)->source != master(*k).source)
        table_error("listed as reading as in English, but the text differs from the master", key);
    }
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const std::string& key = catalogue_.keys[k];
      // Only texts that claim to be translated can be leftovers; those openly kept in English are
      // the concern of check_english_master.
      if (!translated(k) || shared.contains(key)) continue;
      if (message(k)->source == master(k).source)
        error(RuleErrorKind::english_leftover, key,
              "the text is the English master; translate it, keep it under \"untranslated\", or list it under "
              "\"shared_with_english\"");
    }
  }

  void check_equal_texts() {
    for (const auto& row : table_.equal_texts) {
      // Both keys are tested, so a pair in which each text has changed gives two errors, each
      // pointing at the other key.
      for (const auto& key : {row.key, row.same_as}) {
        auto k = key_index(key);
        const Message* m = k ? message(*k) : nullptr;
        if (m == nullptr) continue;
        if (m->source != row.text)
          error(RuleErrorKind::equal_texts, key,
                "shares one text with `" + (key == row.key ? row.same_as : row.key) + "`: \"" + row.text +
                    "\", but reads \"" + m->source + "\"");
      }
    }
  }

  // Works in two passes: first each listed number is followed from the master into the
  // translation, then the grouped digits in every text are checked. A table might map "1,000" to
  // "1.000"; every translated text whose master holds the first must then hold the second.
  void check_literal_numbers() {
    for (const auto& [english, local] : table_.literal_numbers) {
      bool used = false;
      for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
        if (!contains_token(literal_text(master(k).nodes), english)) continue;
        // Set before the test for a translation, so an entry counts as used even if the keys
        // concerned are all still in English. Only a number that no master text writes is reported
        // as idle.
        used = true;
        if (!translated(k)) continue;
        if (!contains_token(literal_text(message(k)->nodes), local))
          error(RuleErrorKind::literal_number, catalogue_.keys[k],
                "the master's \"" + english + "\" must stand in the " + locale_ + " text as \"" + local + "\"");
      }
      if (!used) table_error("no master text writes the literal number \"" + english + "\"");
    }
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const std::string& key = catalogue_.keys[k];
      // Comes before the test for a translation as well, so a new grouped number in the master
      // asks for an entry in every table. Numbers without groups may be listed but need not be.
      for (const auto& [number, separator] : grouped_numbers(literal_text(master(k).nodes))) {
        if (!table_.literal_numbers.contains(number))
          table_error("the master writes the number \"" + number + "\"; \"literal_numbers\" must say how " +
                          locale_ + " writes it",
                      key);
      }
      if (!translated(k)) continue;
      // Looks at every grouped number of the translation, including those the master does not
      // have, and demands the table's one separator.
      for (const auto& [number, separator] : grouped_numbers(literal_text(message(k)->nodes))) {
        if (!table_.digit_grouping)
          error(RuleErrorKind::literal_number, key,
                "\"" + number + "\" groups digits, but the table gives no \"digit_grouping\"");
        else if (separator != *table_.digit_grouping)
          error(RuleErrorKind::literal_number, key,
                "\"" + number + "\" groups digits with " + shown_separator(separator) + "; " + locale_ +
                    " groups them with " + shown_separator(*table_.digit_grouping));
      }
    }
  }

  void check_quotation() {
    // The snippet is sought in the source text, so it can contain the quotation marks around a
    // name as well as the name itself.
    for (const auto& [key, snippet] : table_.quoted) {
      auto k = key_index(key);
      if (!k || !translated(*k)) continue;
      if (message(*k)->source.find(snippet) == std::string::npos)
        error(RuleErrorKind::quotation, key, "the quoted name must read " + snippet);
    }
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      if (!translated(k)) continue;
      // Marks are sought in the literal pieces only, so characters that belong to the message
      // syntax do not count as quotation marks.
      std::string text = literal_text(message(k)->nodes);
      for (std::string_view mark : kQuotationMarks) {
        if (text.find(mark) != std::string::npos && !table_.quotation_marks.contains(std::string(mark)))
          error(RuleErrorKind::quotation, catalogue_.keys[k],
                "the quotation mark " + std::string(mark) + " is not one that " + locale_ + " writes");
      }
    }
  }

  void check_colons() {
    for (const auto& [key, form] : table_.colon_keys) {
      auto k = key_index(key);
      if (!k || !translated(*k)) continue;
      const std::string& text = message(*k)->source;
      // Splits the form into the colon and the spacing before it: " :" gives ":" and " ", while
      // "：" gives itself and an empty spacing.
      std::string colon = form.ends_with("：") ? "：" : ":";
      std::string before = form.substr(0, form.size() - colon.size());
      if (text.find(colon) == std::string::npos) {
        error(RuleErrorKind::colon, key, "a label with a value has a colon: \"" + form + "\"");
        continue;
      }
      // What stands before each colon is exactly the form's spacing, and
      // before that the word itself (no further space).
      auto ends_with_space = [&](std::size_t end) {
        std::string_view head(text.data(), end);
        return head.ends_with(" ") || head.ends_with("\t") || head.ends_with("\u00A0") || head.ends_with("\u202F");
      };
      for (std::size_t at = text.find(colon); at != std::string::npos; at = text.find(colon, at + 1)) {
        // The test on at comes first and keeps the subtraction from going below zero. With the
        // form " :" the text "Nom :" passes: the space matches and "Nom" does not end in one. With
        // two spaces before the colon the rest is "Nom " and it fails.
        bool ok = at >= before.size() && text.compare(at - before.size(), before.size(), before) == 0 &&
                  !ends_with_space(at - before.size());
        if (!ok) {
          error(RuleErrorKind::colon, key,
                before.empty() ? "the colon follows the word directly in " + locale_
                               : "the colon takes \"" + form + "\" in " + locale_ + " (a space before it)");
          // One error a key is enough; further colons in the same text usually share the mistake.
          break;
        }
      }
    }
  }

  // Requires each parameter exactly once on every path through the message. The one exception is a
  // count whose form serves a single number: "1 file" may leave out {n} under English one, but not
  // under Russian one, which is also shown for 21.
  void check_placeholders() {
    PluralSamples samples(locale_);
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      if (!translated(k)) continue;
      const auto& parameters = catalogue_.parameters[k];
      const std::string& key = catalogue_.keys[k];
      bool reported = false;
      for (const auto& path : expand(message(k)->nodes, samples)) {
        for (std::size_t p = 0; p < parameters.size() && !reported; ++p) {
          auto it = path.arguments.find(p);
          int times = it == path.arguments.end() ? 0 : it->second;
          std::optional<std::pair<PluralCategory, bool>> choice;
          // Runs through all choices without stopping, so the last one for this parameter wins,
          // which by the order in expand is the innermost.
          for (const auto& [param, chosen] : path.choices) {
            if (param == p) choice = chosen;
          }
          std::string form = choice ? " (in the " + std::string(plural_category_name(choice->first)) + " form)" : "";
          if (times > 1) {
            error(RuleErrorKind::placeholder, key, "{" + parameters[p].name + "} appears more than once" + form);
            reported = true;
          } else if (times == 0 && !choice) {
            error(RuleErrorKind::placeholder, key, "{" + parameters[p].name + "} is dropped");
            reported = true;
          } else if (times == 0 && choice->second) {
            error(RuleErrorKind::placeholder, key,
                  "{" + parameters[p].name + "} is dropped from a form that serves several counts" + form);
            reported = true;
          }
        }
        // The same slip tends to show on many paths, so the key is left after its first report.
        if (reported) break;
      }
    }
  }

  void check_build_settings() {
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      if (!translated(k)) continue;
      // The address is taken from the master's source and must occur unchanged in the
      // translation's source, so a translated path or a dropped scheme is caught. Where it stands
      // in the sentence is free.
      for (const auto& address : setting_addresses(master(k).source)) {
        if (message(k)->source.find(address) == std::string::npos)
          error(RuleErrorKind::build_setting, catalogue_.keys[k],
                "the address " + address + " of the master, with its build setting, must stay as it is");
      }
    }
  }

  // The parameters in the order a reader meets them on one way through the
  // message (a parameter written out as a digit by its form is not met).
  static void order_paths(const MessageNodes& nodes, std::vector<std::vector<std::size_t>>& paths) {
    // Extends every path handed in, so the caller must start with one empty path; an empty list
    // would stay empty whatever the message holds.
    for (const auto& node : nodes) {
      if (node.kind == MessageNode::Kind::literal) continue;
      if (node.kind == MessageNode::Kind::argument) {
        for (auto& path : paths) path.push_back(node.param);
        continue;
      }
      std::vector<std::vector<std::size_t>> next;
      for (const auto& form : node.forms) {
        // Each form continues from a copy of the paths so far. The results are joined in the order
        // of the forms, which makes the last path the one through the last form of every block.
        std::vector<std::vector<std::size_t>> branch = paths;
        order_paths(form.nodes, branch);
        next.insert(next.end(), branch.begin(), branch.end());
      }
      paths = std::move(next);
    }
  }

  void check_placement() {
    // Absent means that the language may order its placeholders freely; an object, even an empty
    // one, turns the check on.
    if (!table_.placeholder_order) return;
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const auto& parameters = catalogue_.parameters[k];
      // With fewer than two parameters there is no order to get wrong.
      if (parameters.size() < 2 || !translated(k)) continue;
      const std::string& key = catalogue_.keys[k];
      std::vector<std::size_t> wanted;
      auto listed = table_.placeholder_order->find(key);
      if (listed != table_.placeholder_order->end()) {
        // Turns the listed names into parameter indices while keeping their order, since the paths
        // hold indices.
        for (const auto& name : listed->second) {
          for (std::size_t p = 0; p < parameters.size(); ++p) {
            if (parameters[p].name == name) wanted.push_back(p);
          }
        }
      } else {
        // The master's own order, as its other forms read.
        std::vector<std::vector<std::size_t>> master_paths{{}};
        order_paths(master(k).nodes, master_paths);
        // Takes the path through the last form of each master block. Earlier forms may write a
        // count out as a digit and so lack its placeholder.
        wanted = master_paths.back();
      }
      std::vector<std::vector<std::size_t>> paths{{}};
      order_paths(message(k)->nodes, paths);
      for (const auto& path : paths) {
        // Each parameter met keeps its place among the wanted order.
        std::vector<std::size_t> expected;
        // Drops the parameters this path does not meet, so a form that writes its count out is not
        // blamed for it. With the wanted order 0, 1 the path 1 alone passes, while 1, 0 is
        // compared with 0, 1 and refused.
        for (std::size_t p : wanted) {
          if (std::find(path.begin(), path.end(), p) != path.end()) expected.push_back(p);
        }
        std::vector<std::size_t> met;
        for (std::size_t p : path) {
          // Only the first appearance counts for the order; repetitions are reported by
          // check_placeholders.
          if (std::find(met.begin(), met.end(), p) == met.end()) met.push_back(p);
        }
        if (met != expected) {
          std::string order;
          for (std::size_t p : wanted) order += (order.empty() ? "{" : ", {") + parameters[p].name + "}";
          error(RuleErrorKind::placement, key, "the placeholders stand in the order " + order + " in " + locale_);
          break;
        }
      }
    }
  }

  // A form's text with the counted parameter written as `digits` and every
  // other placeholder as its name; a nested plural block reads as its
  // other form.
  static void render(const MessageNodes& nodes, std::size_t counted, const std::string& digits,
                     const std::vector<Parameter>& parameters, std::string& out) {
    for (const auto& node : nodes) {
      if (node.kind == MessageNode::Kind::literal) {
        out += node.text;
      } else if (node.kind == MessageNode::Kind::argument) {
        out += node.param == counted ? digits : "{" + parameters[node.param].name + "}";
      } else {
        // Only the other form of a nested block is written, whichever parameter it counts, so both
        // sides of the comparison in one_forms are built by the same rule.
        for (const auto& form : node.forms) {
          if (form.category == PluralCategory::other) render(form.nodes, counted, digits, parameters, out);
        }
      }
    }
  }

  // Visits nested blocks as well, from the inside out, including those inside forms other than one
  // and other.
  void one_forms(const MessageNodes& nodes, std::size_t k) {
    for (const auto& node : nodes) {
      if (node.kind != MessageNode::Kind::plural) continue;
      const PluralFormNodes* one = nullptr;
      const PluralFormNodes* other = nullptr;
      for (const auto& form : node.forms) {
        if (form.category == PluralCategory::one) one = &form;
        if (form.category == PluralCategory::other) other = &form;
        one_forms(form.nodes, k);
      }
      // There is nothing to compare unless the block writes both forms; missing forms are the
      // concern of check_count_forms.
      if (one == nullptr || other == nullptr) continue;
      const auto& parameters = catalogue_.parameters[k];
      std::string as_one, as_other;
      // Both forms are written out with the digit 1. If one reads "1 file" and other "{n} files",
      // the second becomes "1 files" and the block is refused; other as "{n} file" would agree.
      render(one->nodes, node.param, "1", parameters, as_one);
      render(other->nodes, node.param, "1", parameters, as_other);
      if (as_one != as_other)
        error(RuleErrorKind::one_form, catalogue_.keys[k],
              "every count is other in " + locale_ + ", so the one form must read as the other form reads at 1: \"" +
                  as_other + "\", not \"" + as_one + "\"");
    }
  }

  void check_one_forms() {
    if (!table_.one_reads_as_other) return;
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      if (translated(k)) one_forms(message(k)->nodes, k);
    }
  }

  // Each Han character on its own through ICU's transform to the other
  // script: one that changes belongs to the script the locale does not
  // write. The texts common to every language (the language names) keep
  // their own script.
  void check_script() {
    if (!table_.script) return;
    // The transform leads into the locale's own script, so a character already in that script
    // should come through unchanged. For Hant the direction is Hans-Hant: 国 becomes 國 and is
    // reported, while 人 stays the same and passes.
    bool traditional = *table_.script == "Hant";
    UErrorCode status = U_ZERO_ERROR;
    // createInstance hands the object over to the caller, and the unique_ptr frees it on every way
    // out, the early return included.
    std::unique_ptr<icu::Transliterator> to_own(
        icu::Transliterator::createInstance(traditional ? "Hans-Hant" : "Hant-Hans", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !to_own) {
      table_error("ICU has no transform for the script " + *table_.script);
      return;
    }
    for (std::size_t k = 0; k < catalogue_.keys.size(); ++k) {
      const std::string& key = catalogue_.keys[k];
      if (!translated(k) || table_.common_keys.contains(key)) continue;
      icu::UnicodeString text = icu::UnicodeString::fromUTF8(message(k)->source);
      std::string foreign;
      for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        // Steps by whole code points, so a rare character stored as a surrogate pair is read once
        // and not as two halves.
        i += U16_LENGTH(c);
        // The CJK blocks begin at this code point, so Latin letters, digits and common punctuation
        // skip the transform.
        if (c < 0x2E80) continue;
        icu::UnicodeString one(c);
        // transliterate changes its argument in place, so the original is kept for the comparison.
        // Passing one character at a time keeps the phrase rules of the transform out of the
        // result.
        icu::UnicodeString converted = one;
        to_own->transliterate(converted);
        if (converted != one) {
          std::string utf8;
          one.toUTF8String(utf8);
          foreign += utf8;
        }
      }
      if (!foreign.empty())
        error(RuleErrorKind::script, key,
              std::string(traditional ? "Simplified" : "Traditional") + " characters in a " +
                  (traditional ? "Traditional" : "Simplified") + " text: " + foreign);
    }
  }

  void check_toolkit_labels() {
    for (const auto& label : table_.toolkit_labels) {
      auto k = key_index(label.key);
      if (!k) continue;
      // A label with parameters could not equal a fixed word of the toolkit, so it is refused
      // before its text is looked at.
      if (!catalogue_.parameters[*k].empty()) {
        error(RuleErrorKind::toolkit_label, label.key, "a toolkit label is a plain text");
        continue;
      }
      // An English text here would stand beside the toolkit's translated buttons, so keeping the
      // master is not accepted for these keys, even if the table lists them as English.
      if (!translated(*k)) {
        error(RuleErrorKind::toolkit_label, label.key, "a toolkit label is the language's own word, not the English master");
        continue;
      }
      if (message(*k)->source.find('&') != std::string::npos)
        error(RuleErrorKind::toolkit_label, label.key, "Qt's accelerator \"&\" is left in the label");
    }
  }
};

// Returns nullopt for an empty file too: inserting an empty stream buffer sets the fail bit. A
// table file without content is therefore reported as unreadable and does not reach the parser.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) return std::nullopt;
  return text.str();
}

}  // namespace

// Each call builds its own Checker, so neither table entries nor errors pass from one locale to
// the next. An empty common_json stands for no common table.
std::vector<RuleError> check_locale_rules(const Catalogue& catalogue, std::string_view locale,
                                          std::string_view table_json, std::string_view common_json) {
  return Checker(catalogue, std::string(locale)).run(table_json, common_json);
}

std::vector<RuleError> check_rule_tables(const Catalogue& catalogue, const std::filesystem::path& rules_dir) {
  std::vector<RuleError> errors;
  std::string common;
  // The common table is optional. If it exists but cannot be read, nothing is checked, because the
  // result for every locale would rest on missing fixed texts.
  if (std::filesystem::exists(rules_dir / "common.json")) {
    auto text = read_file(rules_dir / "common.json");
    if (!text) return {{RuleErrorKind::unreadable_table, "common", {}, "rules/common.json cannot be read"}};
    common = *text;
  }
  std::vector<std::filesystem::path> tables;
  std::error_code ec;
  // If the directory cannot be opened, this form sets ec and gives an end iterator, so the loop
  // body does not run and the test below reports it.
  for (const auto& entry : std::filesystem::directory_iterator(rules_dir, ec)) {
    if (entry.path().extension() == ".json" && entry.path().filename() != "common.json") tables.push_back(entry.path());
  }
  if (ec) return {{RuleErrorKind::unreadable_table, "rules", {}, rules_dir.string() + " cannot be read"}};
  // The order of a directory iterator is unspecified; sorting keeps the report the same from one
  // machine to another.
  std::sort(tables.begin(), tables.end());
  for (const auto& path : tables) {
    // The file name is the locale: "de.json" is checked against the catalogue's "de". The table's
    // own "locale" member must then agree.
    std::string locale = path.stem().string();
    if (!catalogue.locale_index(locale)) {
      errors.push_back({RuleErrorKind::invalid_table, locale, {}, "a rule table for a locale the catalogue lacks"});
      continue;
    }
    auto text = read_file(path);
    if (!text) {
      errors.push_back({RuleErrorKind::unreadable_table, locale, {}, path.filename().string() + " cannot be read"});
      // A table that cannot be used costs only its own locale; the remaining ones are still
      // checked and reported in the same build.
      continue;
    }
    auto found = check_locale_rules(catalogue, locale, *text, common);
    errors.insert(errors.end(), found.begin(), found.end());
  }
  return errors;
}

}  // namespace tarnuvo::l10n::gen
