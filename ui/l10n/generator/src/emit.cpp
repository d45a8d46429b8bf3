#include "tarnuvo/l10n_gen/emit.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

namespace tarnuvo::l10n::gen {

namespace {

constexpr std::string_view kBanner = "// Written by the catalogue generator from ui/l10n/catalogue; do not edit.\n";

bool is_plain(const Catalogue& catalogue, std::size_t key) { return catalogue.parameters[key].empty(); }

// A C++ string literal of UTF-8 text (non-ASCII bytes as they are).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", byte);
      out += octal;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string locale_identifier(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '-', '_');
  return cpp_identifier(out);
}

}  // namespace

std::string cpp_identifier(const std::string& name) {
  static const std::set<std::string> kReserved = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
      "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval",
      "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype",
      "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
      "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
      "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private", "protected", "public",
      "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw", "true",
      "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
      "wchar_t", "while", "xor", "xor_eq",
      // members of AppLocalizations itself
      "catalogue", "localeName", "text", "format", "locale_"};
  return kReserved.contains(name) ? name + "_" : name;
}

std::string qml_identifier(const std::string& name) {
  static const std::set<std::string> kReserved = {
      "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete", "do",
      "else", "enum", "export", "extends", "false", "finally", "for", "function", "if", "implements", "import",
      "in", "instanceof", "interface", "let", "new", "null", "package", "private", "protected", "public",
      "return", "static", "super", "switch", "this", "throw", "true", "try", "typeof", "var", "void", "while",
      "with", "yield",
      // members of the singleton itself
      "localeName", "objectName"};
  return kReserved.contains(name) ? name + "_" : name;
}

std::string emit_keys_header(const Catalogue& catalogue) {
  std::ostringstream out;
  std::size_t plain = 0;
  for (std::size_t i = 0; i < catalogue.keys.size(); ++i) plain += is_plain(catalogue, i) ? 1 : 0;
  out << "#pragma once\n" << kBanner << "#include <cstddef>\n#include <cstdint>\n\n";
  out << "namespace tarnuvo::l10n {\n\n";
  out << "enum class MessageKey : std::uint16_t {\n";
  for (const auto& key : catalogue.keys) out << "  " << cpp_identifier(key) << ",\n";
  out << "};\n\n";
  out << "inline constexpr std::size_t kMessageKeyCount = " << catalogue.keys.size() << ";\n";
  out << "inline constexpr std::size_t kPlainKeyCount = " << plain << ";\n";
  out << "inline constexpr std::size_t kParameterisedKeyCount = " << catalogue.keys.size() - plain << ";\n\n";
  out << "enum class CatalogueLocale : std::uint8_t {\n";
  for (const auto& locale : catalogue.locales) out << "  " << locale_identifier(locale.name) << ",\n";
  out << "};\n\n";
  out << "inline constexpr std::size_t kCatalogueLocaleCount = " << catalogue.locales.size() << ";\n\n";
  out << "}  // namespace tarnuvo::l10n\n";
  return out.str();
}

std::string emit_accessors(const Catalogue& catalogue) {
  std::ostringstream out;
  out << kBanner << "// Included inside class AppLocalizations, in its public part.\n";
  for (std::size_t i = 0; i < catalogue.keys.size(); ++i) {
    std::string name = cpp_identifier(catalogue.keys[i]);
    const auto& parameters = catalogue.parameters[i];
    if (parameters.empty()) {
      out << "  std::string_view " << name << "() const { return text(MessageKey::" << name << "); }\n";
      continue;
    }
    out << "  std::string " << name << "(";
    for (std::size_t p = 0; p < parameters.size(); ++p) {
      out << (p ? ", " : "") << (parameters[p].kind == ParameterKind::integer ? "std::int64_t " : "std::string_view ")
          << cpp_identifier(parameters[p].name);
    }
    out << ") const {\n    const MessageArgument arguments[] = {";
    for (std::size_t p = 0; p < parameters.size(); ++p) out << (p ? ", " : "") << cpp_identifier(parameters[p].name);
    out << "};\n    return format(MessageKey::" << name << ", arguments);\n  }\n";
  }
  return out.str();
}

namespace {

class TableWriter {
 public:
  std::vector<std::string> nodes;  // emitted initialisers
  std::vector<std::string> forms;

  // Appends a node list; returns its first index. The nodes of a range are
  // contiguous, so plural forms are written first and their parent after.
  std::pair<std::uint32_t, std::uint32_t> write(const MessageNodes& list) {
    std::vector<std::string> own;
    for (const auto& node : list) {
      switch (node.kind) {
        case MessageNode::Kind::literal:
          own.push_back("{NodeKind::literal, 0, 0, 0, " + literal(node.text) + "}");
          break;
        case MessageNode::Kind::argument:
          own.push_back("{NodeKind::argument, " + std::to_string(node.param) + ", 0, 0, {}}");
          break;
        case MessageNode::Kind::plural: {
          std::vector<std::string> form_entries;
          for (const auto& form : node.forms) {
            auto [first, count] = write(form.nodes);
            form_entries.push_back("{PluralCategory::" + std::string(plural_category_name(form.category)) + ", " +
                                   std::to_string(first) + ", " + std::to_string(count) + "}");
          }
          auto first_form = static_cast<std::uint32_t>(forms.size());
          forms.insert(forms.end(), form_entries.begin(), form_entries.end());
          own.push_back("{NodeKind::plural, " + std::to_string(node.param) + ", " + std::to_string(first_form) + ", " +
                        std::to_string(form_entries.size()) + ", {}}");
          break;
        }
      }
    }
    auto first = static_cast<std::uint32_t>(nodes.size());
    nodes.insert(nodes.end(), own.begin(), own.end());
    return {first, static_cast<std::uint32_t>(own.size())};
  }
};

std::string serialise(const MessageNodes& nodes) {
  std::string out;
  for (const auto& node : nodes) {
    out += std::to_string(static_cast<int>(node.kind)) + ":" + std::to_string(node.param) + ":" +
           std::to_string(node.text.size()) + ":" + node.text + "[";
    for (const auto& form : node.forms)
      out += std::string(plural_category_name(form.category)) + "{" + serialise(form.nodes) + "}";
    out += "]";
  }
  return out;
}

}  // namespace

std::string emit_tables(const Catalogue& catalogue) {
  TableWriter writer;
  std::vector<std::string> messages;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> ranges;  // one copy of equal node lists
  std::map<std::string, std::uint32_t> message_ids;
  std::vector<std::vector<std::uint32_t>> by_locale(catalogue.locales.size());

  for (std::size_t l = 0; l < catalogue.locales.size(); ++l) {
    for (std::size_t k = 0; k < catalogue.keys.size(); ++k) {
      const auto& message = catalogue.locales[l].messages[k];
      if (!message) {
        by_locale[l].push_back(0xFFFFFFFFu);
        continue;
      }
      std::string shape = serialise(message->nodes);
      auto range = ranges.find(shape);
      if (range == ranges.end()) range = ranges.emplace(shape, writer.write(message->nodes)).first;
      std::string entry = "{";
      entry += std::to_string(range->second.first);
      entry += ", ";
      entry += std::to_string(range->second.second);
      entry += ", ";
      entry += message->english_plurals ? "true" : "false";
      entry += "}";
      auto id = message_ids.find(entry);
      if (id == message_ids.end()) {
        id = message_ids.emplace(entry, static_cast<std::uint32_t>(messages.size())).first;
        messages.push_back(entry);
      }
      by_locale[l].push_back(id->second);
    }
  }

  std::ostringstream out;
  // constexpr keeps every table constant-initialised: no start-up code, and
  // sanitizer builds compile the file in seconds instead of minutes.
  out << kBanner << "#include \"tables.hpp\"\n\nnamespace tarnuvo::l10n::detail {\n\n";
  out << "constexpr Node kNodes[] = {\n";
  for (const auto& node : writer.nodes) out << "    " << node << ",\n";
  if (writer.nodes.empty()) out << "    {},\n";
  out << "};\n\nconstexpr Form kForms[] = {\n";
  for (const auto& form : writer.forms) out << "    " << form << ",\n";
  if (writer.forms.empty()) out << "    {},\n";
  out << "};\n\nconstexpr MessageEntry kMessages[] = {\n";
  for (const auto& message : messages) out << "    " << message << ",\n";
  if (messages.empty()) out << "    {},\n";

  out << "};\n\nconstexpr MessageParameter kParams[] = {\n";
  std::vector<std::uint32_t> first_param;
  std::uint32_t params = 0;
  for (std::size_t k = 0; k < catalogue.keys.size(); ++k) {
    first_param.push_back(params);
    for (const auto& p : catalogue.parameters[k]) {
      out << "    {" << literal(p.name) << ", ParameterKind::" << (p.kind == ParameterKind::integer ? "integer" : "text")
          << "},\n";
      ++params;
    }
  }
  if (params == 0) out << "    {},\n";
  out << "};\n\nconstexpr KeyEntry kKeys[kMessageKeyCount] = {\n";
  for (std::size_t k = 0; k < catalogue.keys.size(); ++k) {
    out << "    {" << literal(catalogue.keys[k]) << ", " << first_param[k] << ", " << catalogue.parameters[k].size()
        << "},\n";
  }
  std::vector<std::uint16_t> by_name(catalogue.keys.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::sort(by_name.begin(), by_name.end(),
            [&](std::uint16_t a, std::uint16_t b) { return catalogue.keys[a] < catalogue.keys[b]; });
  out << "};\n\nconstexpr std::uint16_t kKeysByName[kMessageKeyCount] = {";
  for (std::size_t i = 0; i < by_name.size(); ++i) out << (i % 16 ? " " : "\n    ") << by_name[i] << ",";
  out << "\n};\n\nconstexpr LocaleEntry kLocales[kCatalogueLocaleCount] = {\n";
  for (const auto& locale : catalogue.locales) {
    out << "    {" << literal(locale.name) << ", "
        << (locale.base ? std::to_string(*locale.base) : std::string("-1")) << "},\n";
  }
  out << "};\n\nconstexpr std::uint32_t kLocaleMessages[kCatalogueLocaleCount][kMessageKeyCount] = {\n";
  for (std::size_t l = 0; l < catalogue.locales.size(); ++l) {
    out << "    {  // " << catalogue.locales[l].name;
    for (std::size_t k = 0; k < by_locale[l].size(); ++k) {
      out << (k % 16 ? " " : "\n        ");
      if (by_locale[l][k] == 0xFFFFFFFFu) out << "kInherit,";
      else out << by_locale[l][k] << ",";
    }
    out << "\n    },\n";
  }
  out << "};\n\n}  // namespace tarnuvo::l10n::detail\n";
  return out.str();
}

std::string emit_qml(const Catalogue& catalogue) {
  std::ostringstream out;
  out << "// Written by the catalogue generator from ui/l10n/catalogue; do not edit.\n"
         "// Every text of the current language: plain keys as properties,\n"
         "// parameterised keys as functions. Both read `_texts`, which the\n"
         "// localization scope swaps on a language change, so every binding that\n"
         "// shows a text is evaluated again in the same frame.\n"
         "pragma Singleton\nimport QtQml\nimport Tarnuvo.L10n.Scope\n\nQtObject {\n"
         "    readonly property QtObject _texts: LocalizationScope.current\n"
         "    readonly property string localeName: _texts.localeName\n\n";
  for (std::size_t k = 0; k < catalogue.keys.size(); ++k) {
    if (!is_plain(catalogue, k)) continue;
    out << "    readonly property string " << qml_identifier(catalogue.keys[k]) << ": _texts.text(\"" << catalogue.keys[k] << "\")\n";
  }
  out << "\n";
  for (std::size_t k = 0; k < catalogue.keys.size(); ++k) {
    if (is_plain(catalogue, k)) continue;
    std::string list;
    for (const auto& p : catalogue.parameters[k]) list += (list.empty() ? "" : ", ") + qml_identifier(p.name);
    out << "    function " << qml_identifier(catalogue.keys[k]) << "(" << list << ") { return _texts.format(\"" << catalogue.keys[k]
        << "\", [" << list << "]) }\n";
  }
  out << "}\n";
  return out.str();
}

}  // namespace tarnuvo::l10n::gen
