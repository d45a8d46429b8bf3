// No display text in QML: a string literal bound to text, title,
// placeholderText or ToolTip.text is refused in every ui/**/*.qml file.
// Texts come from the Texts singleton; words that never change with the
// language are set from C++.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cctype>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// The expression bound to a display property on this line, if any.
std::optional<std::string_view> displayBinding(std::string_view line) {
  static constexpr std::string_view kProperties[] = {"ToolTip.text", "placeholderText", "title", "text"};
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  for (std::string_view property : kProperties) {
    if (!line.starts_with(property)) continue;
    std::string_view rest = line.substr(property.size());
    std::size_t colon = rest.find_first_not_of(" \t");
    if (colon == std::string_view::npos || rest[colon] != ':') return std::nullopt;
    return rest.substr(colon + 1);
  }
  return std::nullopt;
}

// True when the expression holds a non-empty string literal (or a qsTr
// call, which is one). A "//" outside a literal ends the expression.
bool holdsLiteral(std::string_view expression) {
  for (std::size_t i = 0; i < expression.size(); ++i) {
    char c = expression[i];
    if (c == '/' && expression.substr(i, 2) == "//") return false;
    if (expression.substr(i, 4) == "qsTr" && (i == 0 || !std::isalnum(static_cast<unsigned char>(expression[i - 1]))))
      return true;
    if (c != '"' && c != '\'' && c != '`') continue;
    std::size_t j = i + 1;
    while (j < expression.size() && expression[j] != c) j += expression[j] == '\\' ? 2 : 1;
    if (j > i + 1) return true;  // a non-empty literal
    i = j;
  }
  return false;
}

// The line numbers of display literals in one QML text.
std::vector<int> displayLiterals(const std::string& qml) {
  std::vector<int> lines;
  std::istringstream in(qml);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto expression = displayBinding(line);
    if (expression && holdsLiteral(*expression)) lines.push_back(number);
  }
  return lines;
}

TEST(QmlLintTest, DetectorCases) {
  struct Case {
    const char* line;
    bool refused;
  };
  const Case cases[] = {
      {R"(text: "Send")", true},
      {R"(    title: 'Settings')", true},
      {R"(placeholderText: "Type here")", true},
      {R"(ToolTip.text: "Copy")", true},
      {R"(text: qsTr("Send"))", true},
      {R"(text: busy ? Texts.loading : "Ready")", true},
      {R"(text: `Hello`)", true},
      {R"(text: Texts.send)", false},
      {R"(text: Texts.offerFrom(model.peerName))", false},
      {R"(text: "")", false},
      {R"(text: model.name // "not a literal")", false},
      {R"(objectName: "nav-send")", false},
      {R"(textFormat: Text.PlainText)", false},
      {R"(property string text: "x")", false},
      {R"(textColor: "red")", false},
      {R"(text: 'It\'s')", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!displayLiterals(c.line).empty(), c.refused) << c.line;
  }
}

TEST(QmlLintTest, NoDisplayLiteralInAnyUiQmlFile) {
  const fs::path ui = fs::path(TARNUVO_SOURCE_DIR) / "ui";
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".qml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    for (int line : displayLiterals(text.str())) {
      ADD_FAILURE() << fs::relative(entry.path(), ui).string() << ":" << line
                    << ": display text must come from Texts, not a string literal";
    }
  }
}

}  // namespace
