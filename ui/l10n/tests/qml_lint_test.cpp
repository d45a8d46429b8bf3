// No display text in QML: a string literal bound to text, title,
// placeholderText or ToolTip.text is refused in every ui/**/*.qml file.
// Texts come from the Texts singleton; words that never change with the
// language are set from C++.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

// The display properties, bound on one line.
const std::regex kBinding(R"(^\s*(?:text|title|placeholderText|ToolTip\.text)\s*:\s*(.*)$)");

// True when the bound expression holds a non-empty string literal (or a
// qsTr call, which is one).
bool holdsLiteral(const std::string& expression) {
  static const std::regex kLiteral(R"re("(?:[^"\\]|\\.)+"|'(?:[^'\\]|\\.)+'|`[^`]+`|\bqsTrId?\s*\()re");
  return std::regex_search(expression, kLiteral);
}

// The line numbers of display literals in one QML text.
std::vector<int> displayLiterals(const std::string& qml) {
  std::vector<int> lines;
  std::istringstream in(qml);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::smatch match;
    if (!std::regex_match(line, match, kBinding)) continue;
    std::string expression = match[1].str();
    if (auto comment = expression.find("//"); comment != std::string::npos) expression.resize(comment);
    if (holdsLiteral(expression)) lines.push_back(number);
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
