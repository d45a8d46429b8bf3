/*
 * Turns a set of per-locale JSON files into one Catalogue in which every locale is checked against
 * a master locale. Loader reads the files, takes the keys and parameters from the master, then
 * fills the other locales by key index. Each text passes through parse_message, which asks ICU
 * first and then builds the node tree with a stricter parser of its own. Problems are collected as
 * CatalogueError values instead of thrown, and each stage of the load starts only when the earlier
 * ones left none. The pseudo-locale functions work on parsed nodes, so they alter wording but not
 * placeholders.
 */
#include "tarnuvo/l10n_gen/catalogue.hpp"

#include <unicode/messagepattern.h>
#include <unicode/parseerr.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tarnuvo/l10n_gen/json.hpp"

namespace tarnuvo::l10n::gen {

std::string_view plural_category_name(PluralCategory category) {
  switch (category) {
    case PluralCategory::zero: return "zero";
    case PluralCategory::one: return "one";
    case PluralCategory::two: return "two";
    case PluralCategory::few: return "few";
    case PluralCategory::many: return "many";
    case PluralCategory::other: return "other";
  }
  // Reached only for a value that no case names. The switch has no default, so compilers can warn
  // when an enumerator is added without a word here.
  return "other";
}

std::string_view catalogue_error_code(CatalogueErrorKind kind) {
  switch (kind) {
    case CatalogueErrorKind::unreadable_file: return "catalogue.unreadable_file";
    case CatalogueErrorKind::json_syntax: return "catalogue.json_syntax";
    case CatalogueErrorKind::invalid_structure: return "catalogue.invalid_structure";
    case CatalogueErrorKind::missing_locale: return "catalogue.missing_locale";
    case CatalogueErrorKind::unexpected_locale: return "catalogue.unexpected_locale";
    case CatalogueErrorKind::unknown_base: return "catalogue.unknown_base";
    case CatalogueErrorKind::invalid_parameters: return "catalogue.invalid_parameters";
    case CatalogueErrorKind::missing_key: return "catalogue.missing_key";
    case CatalogueErrorKind::unknown_key: return "catalogue.unknown_key";
    case CatalogueErrorKind::variant_unknown_key: return "catalogue.variant_unknown_key";
    case CatalogueErrorKind::repeated_key: return "catalogue.repeated_key";
    case CatalogueErrorKind::message_syntax: return "catalogue.message_syntax";
    case CatalogueErrorKind::unknown_placeholder: return "catalogue.unknown_placeholder";
    case CatalogueErrorKind::plural_without_other: return "catalogue.plural_without_other";
    case CatalogueErrorKind::plural_of_text: return "catalogue.plural_of_text";
    case CatalogueErrorKind::unsupported_syntax: return "catalogue.unsupported_syntax";
    case CatalogueErrorKind::unknown_setting: return "catalogue.unknown_setting";
  }
  return "catalogue.invalid_structure";
}

// The returned view points into this error's own string and ends with it. A problem of a whole
// file has no key and gives an empty view.
std::string_view CatalogueError::key() const {
  if (const auto* problem = std::get_if<KeyProblem>(&data)) return problem->key;
  return {};
}

// Builds one line from file name, key, code and detail, for example "de.json: key `title`: " and
// then the code and the detail. A file problem leaves the key part out.
std::string CatalogueError::describe() const {
  std::string out = file + ": ";
  if (const auto* problem = std::get_if<KeyProblem>(&data)) {
    out += "key `" + problem->key + "`: " + std::string(code()) + ": " + problem->detail;
  } else {
    out += std::string(code()) + ": " + std::get<FileProblem>(data).detail;
  }
  return out;
}

// A linear search that gives the position in keys. The same position addresses parameters and the
// messages of each locale, so keys must not be reordered once those are filled.
std::optional<std::size_t> Catalogue::key_index(std::string_view key) const {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return std::nullopt;
  return static_cast<std::size_t>(it - keys.begin());
}

std::optional<std::size_t> Catalogue::locale_index(std::string_view name) const {
  for (std::size_t i = 0; i < locales.size(); ++i) {
    if (locales[i].name == name) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- messages

namespace {

// Plain ASCII ranges, so the answer does not depend on the C locale, and bytes of multi-byte UTF-8
// characters are not name characters.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The match is exact and case-sensitive. ICU also accepts selectors such as "=0"; these find no
// entry here, and the caller refuses them.
std::optional<PluralCategory> category_from(std::string_view word) {
  static constexpr std::pair<std::string_view, PluralCategory> kWords[] = {
      {"zero", PluralCategory::zero}, {"one", PluralCategory::one},   {"two", PluralCategory::two},
      {"few", PluralCategory::few},   {"many", PluralCategory::many}, {"other", PluralCategory::other},
  };
  for (const auto& [name, category] : kWords) {
    if (name == word) return category;
  }
  return std::nullopt;
}

// Checks the text with ICU's message pattern parser, the reference for the
// syntax. Quoting with apostrophes and "#" in plural forms are refused: this
// catalogue writes apostrophes as plain text and counts as {count}.
std::optional<MessageSyntaxError> check_with_icu(std::string_view text) {
  // ICU calls do nothing when the status passed in already holds a failure, so it has to start as
  // U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  // In this mode a single apostrophe quotes only when it stands directly before a syntax
  // character. "l'heure" stays plain text, while "'{'" starts a quotation, which the loop over the
  // parts below refuses.
  icu::MessagePattern pattern(UMSGPAT_APOS_DOUBLE_OPTIONAL, status);
  pattern.parse(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                &parse_error, status);
  if (U_FAILURE(status)) {
    // The offset counts UTF-16 units of the converted text, not bytes of the UTF-8 input, so the
    // two differ after non-ASCII letters.
    std::string detail = "invalid message syntax (" + std::string(u_errorName(status)) + " at offset " +
                         std::to_string(parse_error.offset) + ")";
    // 24 is the length of "invalid message syntax (", so the cut keeps the ICU error name, the
    // offset and the closing parenthesis. Rewording that prefix means changing this number too.
    if (status == U_UNMATCHED_BRACES) detail = "unbalanced braces (" + detail.substr(24);
    if (status == U_DEFAULT_KEYWORD_MISSING) {
      return MessageSyntaxError{CatalogueErrorKind::plural_without_other, "a plural block has no other form"};
    }
    return MessageSyntaxError{CatalogueErrorKind::message_syntax, detail};
  }
  for (int32_t i = 0; i < pattern.countParts(); ++i) {
    UMessagePatternPartType type = pattern.getPartType(i);
    // ICU marks the apostrophes it would drop from the output with this part type, which covers a
    // doubled apostrophe as well as a quoted brace.
    if (type == UMSGPAT_PART_TYPE_SKIP_SYNTAX) {
      return MessageSyntaxError{CatalogueErrorKind::unsupported_syntax,
                                "an apostrophe quotes syntax here; write the text without quoting"};
    }
    // ICU produces this part only for a "#" within a plural form; elsewhere "#" is ordinary text
    // and passes.
    if (type == UMSGPAT_PART_TYPE_REPLACE_NUMBER) {
      return MessageSyntaxError{CatalogueErrorKind::unsupported_syntax,
                                "\"#\" inside a plural form; write the count as {count}"};
    }
  }
  return std::nullopt;
}

// A recursive descent over the bytes of one text: nodes_until reads a run of nodes and calls
// argument at each "{", and argument calls nodes_until for each plural form. With count as
// parameter 0, "{count, plural, one {1 file} other {{count} files}}" becomes one plural node with
// two forms; the second holds an argument node for parameter 0 and the literal " files". The first
// failure ends the parse. The text and the parameter list are only referred to, so both must
// outlive the parser.
class MessageParser {
 public:
  MessageParser(std::string_view text, const std::vector<Parameter>& parameters)
      : in_(text), parameters_(parameters) {}

  // An empty text is not an error; it gives an empty node list.
  std::expected<MessageNodes, MessageSyntaxError> parse() {
    MessageNodes nodes;
    if (!nodes_until(nodes, false)) return std::unexpected(error_);
    return nodes;
  }

 private:
  std::string_view in_;
  const std::vector<Parameter>& parameters_;
  // Byte offset of the next unread character, shared by all the methods. It only moves forward,
  // and each read of in_[pos_] is preceded by a bounds check.
  std::size_t pos_ = 0;
  MessageSyntaxError error_;

  // Returns false so that callers can record the error and leave in one statement; parse() picks
  // up error_ when the false reaches it.
  bool fail(CatalogueErrorKind kind, std::string detail) {
    error_ = {kind, std::move(detail)};
    return false;
  }
  void skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
  }
  // Can return an empty view without moving, for instance when a comma comes next. Both callers
  // treat an empty word as an error, so the loop over plural forms cannot spin in place.
  std::string_view word() {
    std::size_t start = pos_;
    while (pos_ < in_.size() && !is_space(in_[pos_]) && in_[pos_] != '{' && in_[pos_] != '}' &&
           in_[pos_] != ',')
      ++pos_;
    return in_.substr(start, pos_ - start);
  }

  // Reads nodes up to the end of the text, or up to the "}" that closes a
  // plural form (left unread).
  bool nodes_until(MessageNodes& out, bool in_form) {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '}') {
        if (in_form) return true;
        return fail(CatalogueErrorKind::message_syntax, "unbalanced braces: \"}\" without \"{\"");
      }
      if (c == '{') {
        // argument consumes its own closing brace, so a "}" seen by this loop belongs to the
        // enclosing form or has no partner.
        if (!argument(out)) return false;
        continue;
      }
      // The current character is neither brace here, so the literal has at least one byte.
      std::size_t start = pos_;
      while (pos_ < in_.size() && in_[pos_] != '{' && in_[pos_] != '}') ++pos_;
      out.push_back(MessageNode{MessageNode::Kind::literal, std::string(in_.substr(start, pos_ - start)), 0, {}});
    }
    if (in_form) return fail(CatalogueErrorKind::message_syntax, "unbalanced braces: a plural form is not closed");
    return true;
  }

  bool argument(MessageNodes& out) {
    ++pos_;  // "{"
    skip_space();
    std::size_t start = pos_;
    // ICU accepts numbered arguments such as {0}; they stop here, because parameters are looked up
    // by name.
    if (pos_ >= in_.size() || !is_name_start(in_[pos_]))
      return fail(CatalogueErrorKind::unsupported_syntax, "a placeholder must be a name such as {count}");
    while (pos_ < in_.size() && is_name_char(in_[pos_])) ++pos_;
    std::string name(in_.substr(start, pos_ - start));
    auto it = std::find_if(parameters_.begin(), parameters_.end(),
                           [&](const Parameter& p) { return p.name == name; });
    if (it == parameters_.end())
      return fail(CatalogueErrorKind::unknown_placeholder,
                  "placeholder {" + name + "} is not a parameter of this key in the master");
    // The index is the place in the key's parameter list, not in the text. With the parameters
    // name and count, "{count} for {name}" gives 1 and then 0, so a translation may change the
    // order freely.
    std::size_t index = static_cast<std::size_t>(it - parameters_.begin());
    skip_space();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      out.push_back(MessageNode{MessageNode::Kind::argument, {}, index, {}});
      return true;
    }
    if (pos_ >= in_.size() || in_[pos_] != ',')
      return fail(CatalogueErrorKind::message_syntax, "unbalanced braces: placeholder {" + name + " is not closed");
    ++pos_;
    skip_space();
    std::string_view type = word();
    // ICU also knows types such as select, number and date. They are valid message syntax but have
    // no node kind here, so they are refused by name.
    if (type != "plural")
      return fail(CatalogueErrorKind::unsupported_syntax,
                  "only plural blocks are supported, not \"" + std::string(type) + "\"");
    if (it->kind != ParameterKind::integer)
      return fail(CatalogueErrorKind::plural_of_text, "plural block over the text parameter " + name);
    skip_space();
    if (pos_ >= in_.size() || in_[pos_] != ',')
      return fail(CatalogueErrorKind::message_syntax, "plural block without forms");
    ++pos_;
    MessageNode node{MessageNode::Kind::plural, {}, index, {}};
    // Each round reads one selector and its braced text, and the closing brace of the whole block
    // ends the loop. An ICU "offset:1" is read as a selector too and fails as an unknown plural
    // form.
    while (true) {
      skip_space();
      if (pos_ >= in_.size())
        return fail(CatalogueErrorKind::message_syntax, "unbalanced braces: plural block is not closed");
      if (in_[pos_] == '}') {
        ++pos_;
        break;
      }
      std::string_view selector = word();
      auto category = category_from(selector);
      if (!category)
        return fail(CatalogueErrorKind::unsupported_syntax,
                    "plural form \"" + std::string(selector) + "\" is not one of zero, one, two, few, many, other");
      // Keeps each category at most once per block, so the choice of a form cannot be ambiguous.
      for (const auto& form : node.forms) {
        if (form.category == *category)
          return fail(CatalogueErrorKind::message_syntax, "plural form \"" + std::string(selector) + "\" twice");
      }
      skip_space();
      if (pos_ >= in_.size() || in_[pos_] != '{')
        return fail(CatalogueErrorKind::message_syntax, "plural form \"" + std::string(selector) + "\" without text");
      ++pos_;
      PluralFormNodes form{*category, {}};
      // The recursive call stops on the form's "}" without consuming it, and the increment below
      // steps over it. Dropping either half would make the outer loop misread that brace as the
      // end of the block.
      if (!nodes_until(form.nodes, true)) return false;
      ++pos_;  // "}"
      node.forms.push_back(std::move(form));
    }
    // check_with_icu already reports a block without "other". Testing again keeps the rule that
    // every plural node has a fallback form within this parser.
    bool has_other = std::any_of(node.forms.begin(), node.forms.end(),
                                 [](const PluralFormNodes& f) { return f.category == PluralCategory::other; });
    if (!has_other)
      return fail(CatalogueErrorKind::plural_without_other, "plural block over " + name + " has no other form");
    out.push_back(std::move(node));
    return true;
  }
};

// Descends into plural forms, so a parameter named only inside one of them is found. A parameter
// that merely selects the form counts as used as well.
void collect_parameters(const MessageNodes& nodes, std::set<std::size_t>& used) {
  for (const auto& node : nodes) {
    // Literals carry param 0 as a filler; without this skip, any plain text would mark the first
    // parameter as used.
    if (node.kind == MessageNode::Kind::literal) continue;
    used.insert(node.param);
    for (const auto& form : node.forms) collect_parameters(form.nodes, used);
  }
}

}  // namespace

std::expected<MessageNodes, MessageSyntaxError> parse_message(std::string_view text,
                                                             const std::vector<Parameter>& parameters) {
  // ICU goes first so that malformed text gets its error name and offset. MessageParser then sees
  // only valid syntax and narrows it to the subset the node types can hold.
  if (auto problem = check_with_icu(text)) return std::unexpected(*problem);
  return MessageParser(text, parameters).parse();
}

// ---------------------------------------------------------------- pseudo-locale

std::string pseudo_accent(std::string_view text) {
  // The entries are strings because an accented letter takes two or more bytes in UTF-8. The index
  // is the distance from "a": "c" gives 2 and so "ç". A few letters map to themselves.
  static constexpr std::string_view kLower[26] = {
      "å", "ƀ", "ç", "ð", "ë", "ƒ", "ĝ", "ĥ", "ï", "j", "ķ", "l", "ṁ",
      "ñ", "ö", "þ", "q", "ŕ", "š", "ţ", "ü", "ṽ", "ŵ", "ẋ", "ÿ", "ẑ"};
  static constexpr std::string_view kUpper[26] = {
      "Å", "Ɓ", "Ç", "Ð", "Ë", "Ƒ", "Ĝ", "Ħ", "Î", "J", "Ķ", "L", "Ṁ",
      "Ñ", "Ö", "Þ", "Ǫ", "Ŕ", "Š", "Ţ", "Û", "Ṽ", "Ŵ", "X", "Y", "Z"};
  static constexpr std::string_view kProduct = "Tarnuvo";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Copies the kProduct word unaccented wherever it occurs with exactly this spelling, even
    // inside a longer word. Near the end of the text substr returns a shorter view, which simply
    // does not match.
    if (text.substr(i, kProduct.size()) == kProduct) {
      out += kProduct;
      i += kProduct.size();
      continue;
    }
    // Bytes outside the two letter ranges are copied one by one, so digits, punctuation and
    // multi-byte characters already in the text come through intact.
    char c = text[i++];
    if (c >= 'a' && c <= 'z') out += kLower[c - 'a'];
    else if (c >= 'A' && c <= 'Z') out += kUpper[c - 'A'];
    else out += c;
  }
  return out;
}

namespace {

// Works on a copy and changes only literal text, at every depth of plural forms. Parameter indices
// and plural categories stay as they are: "Open {name}" becomes "Öþëñ {name}".
MessageNodes accent_nodes(const MessageNodes& nodes) {
  MessageNodes out = nodes;
  for (auto& node : out) {
    if (node.kind == MessageNode::Kind::literal) node.text = pseudo_accent(node.text);
    for (auto& form : node.forms) form.nodes = accent_nodes(form.nodes);
  }
  return out;
}

}  // namespace

// The brackets and dashes go around the whole message, not around each plural form. "Save" becomes
// the single literal "[Šåṽë——]"; a message that begins with a placeholder gets "[" as a literal of
// its own.
MessageNodes pseudo_localize(const MessageNodes& english) {
  MessageNodes out;
  // Extends a literal at the end of the list instead of adding a second one, so two literals never
  // stand side by side at the top level.
  auto append_literal = [&](std::string text) {
    if (!out.empty() && out.back().kind == MessageNode::Kind::literal) out.back().text += text;
    else out.push_back(MessageNode{MessageNode::Kind::literal, std::move(text), 0, {}});
  };
  append_literal("[");
  // accent_nodes returns a fresh list that lives for the whole loop, so its nodes can be moved out
  // while the input stays unchanged.
  for (auto& node : accent_nodes(english)) {
    if (node.kind == MessageNode::Kind::literal) append_literal(std::move(node.text));
    else out.push_back(std::move(node));
  }
  append_literal("——]");
  return out;
}

// ---------------------------------------------------------------- files

std::vector<std::filesystem::path> catalogue_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened gives no entries instead of an
  // exception, and the result is an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // The order of directory iteration is unspecified. Sorting makes the order of reading, and so of
  // the reported errors, the same on each run.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// One parsed file with its members picked out. The pointers lead into root, so a LocaleFile may be
// moved but not copied: a copy's pointers would still refer to the tree of the first. After a
// successful read() messages is set, and the other three are null when the file lacks them.
struct LocaleFile {
  std::string file;  // name for messages
  std::string locale;
  // Present for a variant, which overrides some texts of another locale; absent for a base
  // language, which must answer every key.
  std::optional<std::string> base;
  const JsonValue* messages = nullptr;
  const JsonValue* untranslated = nullptr;
  const JsonValue* pseudo = nullptr;
  const JsonValue* parameters = nullptr;
  JsonValue root;
};

// Serves a single load, because errors_ accumulates and run() moves the finished catalogue out.
class Loader {
 public:
  explicit Loader(const CatalogueOptions& options) : options_(options) {}

  // Errors gather within a stage and are returned together, so one run can report several faults.
  // The checks between stages are needed because later code relies on earlier results, such as
  // read_locale, which dereferences master messages without testing them.
  std::expected<Catalogue, std::vector<CatalogueError>> run(const std::vector<std::filesystem::path>& paths) {
    std::vector<LocaleFile> files;
    for (const auto& path : paths) {
      // A file that fails is left out here, but its error is kept and ends the run after the loop,
      // once the other files have been read too.
      if (auto file = read(path)) files.push_back(std::move(*file));
    }
    if (!errors_.empty()) return std::unexpected(errors_);

    std::map<std::string, std::size_t> by_locale;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // emplace keeps the first file of a locale and refuses the second, as when paths holds a
      // de.json from two folders. The run goes on to the master, where read_master stops at its
      // first check of errors_.
      if (!by_locale.emplace(files[i].locale, i).second)
        file_error(CatalogueErrorKind::invalid_structure, files[i].file,
                   "a second file for locale " + files[i].locale);
    }
    auto master_it = by_locale.find(options_.master);
    if (master_it == by_locale.end()) {
      file_error(CatalogueErrorKind::missing_locale, options_.master + ".json",
                 "the master locale " + options_.master + " has no file");
      return std::unexpected(errors_);
    }
    const LocaleFile& master = files[master_it->second];
    read_master(master);
    if (!errors_.empty()) return std::unexpected(errors_);

    // The locale order: as requested, or the master then the rest by name.
    std::vector<std::string> order = options_.locales;
    // The map is sorted, so a master "en" with files for de, en and fr gives the order en, de, fr.
    if (order.empty()) {
      order.push_back(options_.master);
      for (const auto& [name, index] : by_locale) {
        if (name != options_.master) order.push_back(name);
      }
    }
    for (const auto& name : order) {
      if (!by_locale.contains(name))
        file_error(CatalogueErrorKind::missing_locale, name + ".json", "locale " + name + " has no file");
    }
    // The reverse of the check above: a file nobody asked for is an error too. If the requested
    // list leaves out the master, its file is reported here.
    for (const auto& [name, index] : by_locale) {
      if (std::find(order.begin(), order.end(), name) == order.end())
        file_error(CatalogueErrorKind::unexpected_locale, files[index].file,
                   "locale " + name + " is not one of the catalogue's locales");
    }
    if (!errors_.empty()) return std::unexpected(errors_);

    // Every locale gets its slot before any is read, so a variant can refer to a base that comes
    // later in the order. All messages start empty, and an entry still empty at the end means the
    // text is inherited; emit_tables writes it as kInherit.
    for (const auto& name : order) {
      LocaleCatalogue locale;
      locale.name = name;
      locale.messages.resize(catalogue_.keys.size());
      catalogue_.locales.push_back(std::move(locale));
    }
    catalogue_.master = *catalogue_.locale_index(options_.master);
    // A copy, because read_locale still needs master_messages_ for untranslated and pseudo keys.
    catalogue_.locales[catalogue_.master].messages = master_messages_;

    // Filled for all files before the first read_locale, which looks up the base of a locale's
    // base and may meet them in any order.
    for (const auto& file : files) file_bases_[file.locale] = file.base;
    for (const auto& name : order) {
      if (name == options_.master) continue;
      read_locale(files[by_locale[name]], *catalogue_.locale_index(name));
    }
    if (!errors_.empty()) return std::unexpected(errors_);
    // A member is not moved implicitly on return, so without std::move the whole catalogue would
    // be copied.
    return std::move(catalogue_);
  }

 private:
  const CatalogueOptions& options_;
  Catalogue catalogue_;
  // Runs parallel to the keys. A slot left empty by a bad text always comes with an error, so past
  // the check in run() every slot is filled.
  std::vector<std::optional<Message>> master_messages_;
  std::vector<CatalogueError> errors_;
  std::map<std::string, std::optional<std::string>> file_bases_;  // a variant of a variant is refused

  void file_error(CatalogueErrorKind kind, const std::string& file, std::string detail) {
    errors_.push_back({kind, file, FileProblem{std::move(detail)}});
  }
  void key_error(CatalogueErrorKind kind, const std::string& file, const std::string& key, std::string detail) {
    errors_.push_back({kind, file, KeyProblem{key, std::move(detail)}});
  }

  // Checks the shape of one file on its own; whatever depends on other files, such as keys and
  // bases, waits for read_master and read_locale. An empty result always has an entry in errors_.
  std::optional<LocaleFile> read(const std::filesystem::path& path) {
    LocaleFile file;
    file.file = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // reported as unreadable and not as a JSON syntax error.
    if (!in || !(text << in.rdbuf())) {
      file_error(CatalogueErrorKind::unreadable_file, file.file, "cannot be read");
      return std::nullopt;
    }
    auto root = parse_json(text.str());
    if (!root) {
      file_error(CatalogueErrorKind::json_syntax, file.file,
                 "line " + std::to_string(root.error().line) + ", column " + std::to_string(root.error().column) +
                     ": " + root.error().reason);
      return std::nullopt;
    }
    // The tree must be in its final owner before find() is called, since the pointers kept in file
    // lead into it.
    file.root = std::move(*root);
    if (!file.root.is_object()) {
      file_error(CatalogueErrorKind::invalid_structure, file.file, "the file is not a JSON object");
      return std::nullopt;
    }
    // Refusing unknown members means a misspelt "untranslated" is reported instead of being
    // silently ignored.
    for (const auto& [name, value] : file.root.object) {
      static constexpr std::string_view kKnown[] = {"locale", "base", "messages", "untranslated", "pseudo",
                                                    "parameters"};
      if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
        file_error(CatalogueErrorKind::invalid_structure, file.file, "unknown member \"" + name + "\"");
        return std::nullopt;
      }
    }
    const JsonValue* locale = file.root.find("locale");
    if (locale == nullptr || !locale->is_string() || locale->string.empty()) {
      file_error(CatalogueErrorKind::invalid_structure, file.file, "\"locale\" must name the file's locale");
      return std::nullopt;
    }
    file.locale = locale->string;
    if (path.stem().string() != file.locale) {
      file_error(CatalogueErrorKind::invalid_structure, file.file,
                 "the file of locale " + file.locale + " must be named " + file.locale + ".json");
      return std::nullopt;
    }
    if (const JsonValue* base = file.root.find("base")) {
      if (!base->is_string()) {
        file_error(CatalogueErrorKind::invalid_structure, file.file, "\"base\" must be a locale name");
        return std::nullopt;
      }
      file.base = base->string;
    }
    file.messages = file.root.find("messages");
    if (file.messages == nullptr || !file.messages->is_object()) {
      file_error(CatalogueErrorKind::invalid_structure, file.file, "\"messages\" must be an object of texts");
      return std::nullopt;
    }
    // Does not return on a bad text, so each one in the file is named. The recorded errors stop
    // the run later, although this file is still handed back.
    for (const auto& [key, value] : file.messages->object) {
      if (!value.is_string()) {
        key_error(CatalogueErrorKind::invalid_structure, file.file, key, "the text must be a JSON string");
      }
    }
    file.untranslated = file.root.find("untranslated");
    file.pseudo = file.root.find("pseudo");
    file.parameters = file.root.find("parameters");
    for (const JsonValue* list : {file.untranslated, file.pseudo}) {
      if (list == nullptr) continue;
      // An empty list passes, since all_of holds for an empty range. Later code can read
      // item.string without checking the type again.
      bool ok = list->is_array() && std::all_of(list->array.begin(), list->array.end(),
                                                [](const JsonValue& v) { return v.is_string(); });
      if (!ok) {
        file_error(CatalogueErrorKind::invalid_structure, file.file,
                   "\"untranslated\" and \"pseudo\" must be lists of keys");
        return std::nullopt;
      }
    }
    if (file.parameters != nullptr && !file.parameters->is_object()) {
      file_error(CatalogueErrorKind::invalid_structure, file.file, "\"parameters\" must be an object");
      return std::nullopt;
    }
    return file;
  }

  // Replaces ${NAME} by the build setting of that name.
  std::optional<std::string> substitute(const std::string& file, const std::string& key, std::string_view text) {
    // With a setting APP of value "Demo", "About ${APP}" has "$" at 6 and "}" at 11, so the name
    // has 11 - 6 - 2 = 3 characters and the result is "About Demo". The inserted value is not
    // searched for further settings, but it is parsed as message text afterwards, so braces in it
    // count as syntax.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.substr(i, 2) != "${") {
        out += text[i++];
        continue;
      }
      std::size_t end = text.find('}', i);
      std::string name(text.substr(i + 2, end == std::string_view::npos ? 0 : end - i - 2));
      auto it = std::find_if(options_.settings.begin(), options_.settings.end(),
                             [&](const auto& setting) { return setting.first == name; });
      // An unclosed "${" ends here too, with an empty name in the message.
      if (end == std::string_view::npos || it == options_.settings.end()) {
        key_error(CatalogueErrorKind::unknown_setting, file, key, "no build setting ${" + name + "}");
        return std::nullopt;
      }
      out += it->second;
      i = end + 1;
    }
    return out;
  }

  // Texts of every locale are checked against the master's parameters, so a translation cannot
  // introduce a placeholder. It may leave one out, since only read_master looks for unused
  // parameters. The Message keeps raw, the text before settings were put in.
  std::optional<Message> parse(const std::string& file, const std::string& key, std::size_t key_index,
                               std::string_view raw) {
    auto text = substitute(file, key, raw);
    if (!text) return std::nullopt;
    auto nodes = parse_message(*text, catalogue_.parameters[key_index]);
    if (!nodes) {
      key_error(nodes.error().kind, file, key, nodes.error().detail);
      return std::nullopt;
    }
    return Message{std::move(*nodes), false, std::string(raw)};
  }

  // Fills keys, then parameters, then master_messages_, and each step needs the one before. The
  // order of "messages" in the master fixes the key indices for the whole catalogue.
  void read_master(const LocaleFile& master) {
    if (master.base || master.untranslated || master.pseudo) {
      file_error(CatalogueErrorKind::invalid_structure, master.file,
                 "the master has no \"base\", \"untranslated\" or \"pseudo\"");
      return;
    }
    for (const auto& [key, value] : master.messages->object) {
      // Keys become C++ and QML names: a lower-case letter, then letters,
      // digits and "_".
      bool usable = !key.empty() && key.front() >= 'a' && key.front() <= 'z' &&
                    std::all_of(key.begin(), key.end(), is_name_char);
      if (!usable) key_error(CatalogueErrorKind::invalid_structure, master.file, key, "a key is a lowerCamel name");
      catalogue_.keys.push_back(key);
    }
    if (!errors_.empty()) return;
    // A key without an entry under "parameters" keeps an empty list, so a placeholder in its text
    // is reported as unknown.
    catalogue_.parameters.resize(catalogue_.keys.size());
    if (master.parameters != nullptr) {
      for (const auto& [key, list] : master.parameters->object) {
        auto index = catalogue_.key_index(key);
        if (!index) {
          key_error(CatalogueErrorKind::unknown_key, master.file, key, "parameters of a key without a text");
          continue;
        }
        read_parameters(master.file, key, list, catalogue_.parameters[*index]);
      }
    }
    // Parsing against incomplete parameter lists would add misleading unknown-placeholder errors
    // on top of the real ones.
    if (!errors_.empty()) return;
    master_messages_.resize(catalogue_.keys.size());
    for (std::size_t i = 0; i < catalogue_.keys.size(); ++i) {
      const std::string& key = catalogue_.keys[i];
      // object[i] belongs to keys[i] because the loop above added one key per member in the same
      // order.
      auto message = parse(master.file, key, i, master.messages->object[i].value.string);
      if (!message) continue;
      std::set<std::size_t> used;
      collect_parameters(message->nodes, used);
      // With the parameters count and name, the text "{count} files" uses only index 0, so name is
      // reported.
      for (std::size_t p = 0; p < catalogue_.parameters[i].size(); ++p) {
        if (!used.contains(p))
          key_error(CatalogueErrorKind::invalid_parameters, master.file, key,
                    "parameter " + catalogue_.parameters[i][p].name + " does not appear in the master text");
      }
      master_messages_[i] = std::move(message);
    }
  }

  void read_parameters(const std::string& file, const std::string& key, const JsonValue& list,
                       std::vector<Parameter>& out) {
    if (!list.is_array() || list.array.empty()) {
      key_error(CatalogueErrorKind::invalid_parameters, file, key, "parameters must be a non-empty list");
      return;
    }
    for (const auto& item : list.array) {
      const JsonValue* name = item.is_object() ? item.find("name") : nullptr;
      const JsonValue* kind = item.is_object() ? item.find("kind") : nullptr;
      // The order of the tests matters: null and type come before any access, and the non-empty
      // test comes before front(). Requiring exactly two members refuses extra ones.
      bool ok = name != nullptr && name->is_string() && !name->string.empty() && kind != nullptr &&
                kind->is_string() && (kind->string == "integer" || kind->string == "text") &&
                item.object.size() == 2 && std::all_of(name->string.begin(), name->string.end(), is_name_char) &&
                is_name_start(name->string.front());
      if (!ok) {
        key_error(CatalogueErrorKind::invalid_parameters, file, key,
                  "each parameter is {\"name\": a name, \"kind\": \"integer\" or \"text\"}");
        return;
      }
      for (const auto& seen : out) {
        if (seen.name == name->string) {
          key_error(CatalogueErrorKind::invalid_parameters, file, key, "parameter " + seen.name + " twice");
          return;
        }
      }
      // The position in this list becomes the param index stored in message nodes.
      out.push_back({name->string, kind->string == "integer" ? ParameterKind::integer : ParameterKind::text});
    }
  }

  // Fills one locale other than the master. A key may come from "messages", "untranslated" or
  // "pseudo", but only once across all three.
  void read_locale(const LocaleFile& file, std::size_t locale_index) {
    LocaleCatalogue& locale = catalogue_.locales[locale_index];
    if (file.parameters != nullptr) {
      file_error(CatalogueErrorKind::invalid_structure, file.file, "only the master gives parameters");
      return;
    }
    bool variant = file.base.has_value();
    if (variant) {
      auto base = catalogue_.locale_index(*file.base);
      // Inheritance is one level deep: a variant may name a base language, but not itself or
      // another variant. The missing-base test comes first, so the map lookup meets only names
      // that have a file.
      if (!base || *file.base == file.locale || file_bases_[*file.base].has_value()) {
        file_error(CatalogueErrorKind::unknown_base, file.file,
                   "base " + *file.base + " is not a base language of the catalogue");
        return;
      }
      locale.base = *base;
      if (file.untranslated != nullptr) {
        file_error(CatalogueErrorKind::invalid_structure, file.file,
                   "a variant holds only its own texts; \"untranslated\" is for base languages");
        return;
      }
      if (file.pseudo != nullptr && *file.base != options_.master) {
        file_error(CatalogueErrorKind::invalid_structure, file.file, "pseudo texts refine the master only");
        return;
      }
    } else if (file.pseudo != nullptr) {
      file_error(CatalogueErrorKind::invalid_structure, file.file, "pseudo texts belong to a variant of the master");
      return;
    }

    const auto unknown = variant ? CatalogueErrorKind::variant_unknown_key : CatalogueErrorKind::unknown_key;
    const char* unknown_detail = variant ? "the variant overrides a key the master does not have"
                                         : "the master does not have this key";
    // Shared by the three lists below, so a key that is both translated and listed as untranslated
    // is caught as repeated.
    std::vector<bool> seen(catalogue_.keys.size(), false);
    auto claim = [&](const std::string& key) -> std::optional<std::size_t> {
      auto index = catalogue_.key_index(key);
      if (!index) {
        key_error(unknown, file.file, key, unknown_detail);
        return std::nullopt;
      }
      if (seen[*index]) {
        key_error(CatalogueErrorKind::repeated_key, file.file, key, "the key is given twice");
        return std::nullopt;
      }
      seen[*index] = true;
      return index;
    };

    for (const auto& [key, value] : file.messages->object) {
      // The key is claimed before its text is parsed, so a text with a syntax error is not also
      // reported as a missing key.
      auto index = claim(key);
      if (!index || !value.is_string()) continue;
      locale.messages[*index] = parse(file.file, key, *index, value.string);
    }
    if (file.untranslated != nullptr) {
      for (const auto& item : file.untranslated->array) {
        auto index = claim(item.string);
        if (!index) continue;
        // A copy, since the flag set next must not reach the master's own message. In the tables
        // the two share one node range and differ only in that flag.
        Message english = *master_messages_[*index];
        english.english_plurals = true;
        locale.messages[*index] = std::move(english);
      }
    }
    if (file.pseudo != nullptr) {
      for (const auto& item : file.pseudo->array) {
        auto index = claim(item.string);
        if (!index) continue;
        // Generated from the master's nodes, so there is no source text to keep and the last
        // member stays empty.
        locale.messages[*index] = Message{pseudo_localize(master_messages_[*index]->nodes), false, {}};
      }
    }
    // Variants skip this check, as a key they leave out is inherited from their base.
    if (!variant) {
      for (std::size_t i = 0; i < catalogue_.keys.size(); ++i) {
        if (!seen[i])
          key_error(CatalogueErrorKind::missing_key, file.file, catalogue_.keys[i],
                    "a base language answers every key (list it under \"untranslated\" to keep English)");
      }
    }
  }
};

}  // namespace

// Gives back either a complete catalogue or a non-empty list of errors, never a partly filled one.
std::expected<Catalogue, std::vector<CatalogueError>> load_catalogue(
    const std::vector<std::filesystem::path>& files, const CatalogueOptions& options) {
  return Loader(options).run(files);
}

}  // namespace tarnuvo::l10n::gen
