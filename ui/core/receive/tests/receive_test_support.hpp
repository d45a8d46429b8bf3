#pragma once
// Pieces the receive tests share: a folder of their own, files in it, the
// event loop run for a bounded time, and scripted collaborators.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarnuvo/ui/gateways/file_selection.hpp"
#include "tarnuvo/ui/receive/receive_preferences.hpp"

namespace tarnuvo::ui::testing {

template <class F>
bool spinUntil(F done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

inline void spinALittle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

// A folder below /tmp that others may enter (a child running as another
// user reads through it), removed at the end.
struct Folder {
  Folder() {
    char pattern[] = "/tmp/tarnuvo-receive-XXXXXX";
    path = ::mkdtemp(pattern);
    ::chmod(path.c_str(), 0755);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
  }
  std::optional<std::string> get(const std::string& name) const {
    std::ifstream in(path / name, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path path;
};

struct RecordingSink : ReceiveDiagnosticsSink {
  void recordReceiveDiagnostic(std::string text, std::function<void()> done) override {
    texts.push_back(std::move(text));
    if (hold) {
      held.push_back(std::move(done));
    } else {
      done();
    }
  }
  std::vector<std::string> texts;
  bool hold = false;
  std::vector<std::function<void()>> held;
};

// Answers each folder request with the next scripted answer (nothing left:
// the user cancels).
struct ScriptedPicker : FilePicker {
  void pickFiles(FilesDone done) override { done(std::vector<std::string>{}); }
  void pickDirectory(FolderDone done) override {
    ++requests;
    if (answers.empty()) return done(std::optional<std::string>());
    auto next = std::move(answers.front());
    answers.erase(answers.begin());
    done(std::move(next));
  }
  std::vector<Result<std::optional<std::string>, ChannelError>> answers;
  int requests = 0;
};

}  // namespace tarnuvo::ui::testing
