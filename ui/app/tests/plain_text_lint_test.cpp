// Outside text is plain text: every Text and Label element in ui/**/*.qml
// sets textFormat: Text.PlainText (the PlainText component does; screens
// use it). Qt's default format would render markup in a peer's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// The element's own text between the brace at `open` and its match:
// without nested elements, comments and string contents.
std::string ownBlock(const std::string& qml, std::size_t open) {
  std::string out;
  int depth = 0;
  for (std::size_t i = open; i < qml.size(); ++i) {
    const char c = qml[i];
    if (c == '"' || c == '\'') {
      for (++i; i < qml.size() && qml[i] != c; ++i) i += qml[i] == '\\';
      continue;
    }
    if (c == '/' && i + 1 < qml.size() && qml[i + 1] == '/') {
      i = qml.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) break;
    if (depth == 1) out += c;
  }
  return out;
}

// The QML with its comments blanked out (line breaks kept).
std::string withoutComments(const std::string& qml) {
  std::string out = qml;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      for (++i; i < out.size() && out[i] != c; ++i) i += out[i] == '\\';
    } else if (out.compare(i, 2, "//") == 0) {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      for (; i < out.size() && out.compare(i, 2, "*/") != 0; ++i)
        if (out[i] != '\n') out[i] = ' ';
      if (i < out.size()) out[i] = out[i + 1] = ' ';
    }
  }
  return out;
}

// The line numbers of Text and Label elements without plain text format.
std::vector<int> richTextElements(const std::string& source) {
  const std::string qml = withoutComments(source);
  std::vector<int> lines;
  for (const std::string type : {"Text", "Label"}) {
    for (std::size_t at = qml.find(type); at != std::string::npos; at = qml.find(type, at + 1)) {
      if (at > 0 && isNameChar(qml[at - 1])) continue;
      std::size_t brace = qml.find_first_not_of(" \t\r\n", at + type.size());
      if (brace == std::string::npos || qml[brace] != '{') continue;
      const std::string body = ownBlock(qml, brace);
      if (body.find("textFormat: Text.PlainText") == std::string::npos) {
        lines.push_back(1 + static_cast<int>(std::count(qml.begin(), qml.begin() + static_cast<long>(at), '\n')));
      }
    }
  }
  return lines;
}

TEST(PlainTextLintTest, FindsTextElementsThatMayRenderMarkup) {
  struct Case {
    const char* qml;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"Item {\n  Text { text: name }\n}", {2}},
      {"Item {\n  Label {\n    text: name\n  }\n}", {2}},
      {"Item {\n  Text { textFormat: Text.PlainText; text: name }\n}", {}},
      {"Button {\n  contentItem: Text { text: \"{\" }\n}", {2}},
      {"Item {\n  PlainText { text: name }\n  TextField { }\n  Texts.send\n}", {}},
      {"Text {\n  Text { textFormat: Text.PlainText }\n}", {1}},  // the inner one does not count for the outer
      {"Item {\n  // Text { }\n  Text {\n    // textFormat: Text.PlainText\n  }\n}", {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(richTextElements(c.qml), c.lines) << c.qml;
}

TEST(PlainTextLintTest, EveryTextInTheUiIsPlain) {
  const fs::path ui = fs::path(TARNUVO_SOURCE_DIR) / "ui";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (entry.path().extension() != ".qml") continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(richTextElements(text.str()), std::vector<int>{}) << entry.path();
  }
  EXPECT_GT(files, 10);
}

}  // namespace
