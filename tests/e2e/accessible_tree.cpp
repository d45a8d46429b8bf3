/*
 * Reads a program's accessibility tree through a helper process and judges what a screen reader
 * could make of it. The constructor forks the helper and keeps one end of a pipe to its input and
 * one from its output; each read then goes through ask, which writes one JSON line and takes one
 * JSON line back. dump and find turn answers into nodes, and the waiting methods repeat them until
 * a condition or a deadline is met. Once input_ is -1 the helper is out of use and later reads
 * fail at once. reader_faults needs no helper: it works on a list already dumped.
 */
#include "accessible_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tarnuvo/testing/support.hpp"

extern char** environ;

namespace tarnuvo::e2e {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each read of the tree: the helper bounds every call into the program at
// 3 s, and a whole walk gets this long.
constexpr auto kReadLimit = 20s;

// Serialises a one-element array and cuts off its brackets, which leaves the quoted and escaped
// string: a"b becomes ["a\"b"], then "a\"b" with its outer quotes kept.
std::string json_quoted(const std::string& text) {
  QJsonArray holder{QString::fromStdString(text)};
  const QByteArray array = QJsonDocument(holder).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2).toStdString();
}

AccessibleNode node_of(const QJsonObject& object) {
  AccessibleNode node;
  node.role = object.value("role").toString().toStdString();
  node.name = object.value("name").toString().toStdString();
  node.description = object.value("description").toString().toStdString();
  for (const auto& state : object.value("states").toArray()) node.states.insert(state.toString().toStdString());
  node.x = object.value("x").toInt();
  node.y = object.value("y").toInt();
  node.width = object.value("w").toInt();
  node.height = object.value("h").toInt();
  node.depth = object.value("depth").toInt();
  // text and value stay unset when their key is absent, so an empty field differs from no field,
  // and a slider at 0 from one that exposes no value.
  if (object.contains("text")) node.text = object.value("text").toString().toStdString();
  if (object.contains("value")) node.value = object.value("value").toDouble();
  return node;
}

const std::set<std::string> kControlRoles = {
    "push button", "toggle button", "check box",  "radio button", "text",       "entry",
    "password text", "combo box",  "list item",  "menu item",    "check menu item", "radio menu item",
    "page tab",    "slider",        "spin button", "progress bar", "link",       "tree item"};
const std::set<std::string> kTextRoles = {"label", "static", "heading", "paragraph", "caption", "dialog"};
// These roles are in kControlRoles too, so a slider with neither name nor value yields two faults.
const std::set<std::string> kValueRoles = {"progress bar", "slider", "spin button"};

}  // namespace

// The checks on single nodes need no order; those around a dialog rely on the depth-first order,
// since position and depth are all that tell who contains whom.
std::vector<std::string> reader_faults(const std::vector<AccessibleNode>& nodes) {
  std::vector<std::string> faults;
  // The dialog showing, if any: its index and depth.
  std::optional<std::size_t> dialog;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const AccessibleNode& node = nodes[i];
    if (kControlRoles.count(node.role) && node.name.empty()) faults.push_back("unnamed control: " + node.describe());
    if (kTextRoles.count(node.role) && node.name.empty()) faults.push_back("unreadable text: " + node.describe());
    if (kValueRoles.count(node.role) && !node.value) faults.push_back("no value: " + node.describe());
    if (node.role == "dialog") {
      if (dialog) faults.push_back("a second dialog shows: " + node.describe());
      // With several dialogs the last one wins, and the checks below measure what is outside
      // against that one.
      dialog = i;
    }
  }
  if (!dialog) return faults;
  // The dialog's ancestors (the window) show; nothing else outside it does.
  const int depth = nodes[*dialog].depth;
  std::vector<bool> ancestor(nodes.size(), false);
  // Walking backwards in depth-first order, the nearest earlier node one level up is the parent.
  // With depths 1, 2, 2, 3 and the dialog last, index 2 is marked, index 1 is passed over because
  // depth 1 is wanted by then, and index 0 is marked.
  for (int wanted = depth - 1, i = static_cast<int>(*dialog) - 1; i >= 0 && wanted > 0; --i) {
    if (nodes[static_cast<std::size_t>(i)].depth == wanted) {
      ancestor[static_cast<std::size_t>(i)] = true;
      --wanted;
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i == *dialog || ancestor[i]) continue;
    // The dialog's contents are the unbroken run of deeper nodes after it. For a dialog at depth 2
    // followed by depths 3, 4, 2, 3, the first two are inside; the 2 ends the run, so the last 3
    // is outside although it is deeper.
    const bool inside = i > *dialog && [&] {
      for (std::size_t j = *dialog + 1; j <= i; ++j) {
        if (nodes[j].depth <= depth) return false;
      }
      return true;
    }();
    if (!inside) faults.push_back("shows behind the dialog \"" + nodes[*dialog].name + "\": " + nodes[i].describe());
  }
  return faults;
}

std::string AccessibleNode::describe() const {
  std::ostringstream out;
  out << role << " \"" << name << "\" at " << x << "," << y << " " << width << "x" << height;
  if (!enabled()) out << " (disabled)";
  if (text) out << " text \"" << *text << "\"";
  if (value) out << " value " << *value;
  return out.str();
}

std::string AccessibleQuery::describe() const {
  std::ostringstream out;
  out << (role.empty() ? "any element" : role);
  if (!name.empty()) out << " named \"" << name << "\"";
  if (!contains.empty()) out << " with \"" << contains << "\" in its name";
  if (!under.empty()) out << " in a " << under;
  // Indexes count from 0, so "match 1" is the second match; index 0 is the default and goes
  // unmentioned.
  if (index > 0) out << " (match " << index << ")";
  if (index < 0) out << " (the last match)";
  return out.str();
}

AccessibleTree::AccessibleTree(pid_t pid, const tarnuvo::host::testing::Environment& environment) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Split at the first equals sign only, so A=b=c keeps the value b=c.
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Applied after the inherited variables, so the given environment wins where a key is in both.
  for (const auto& [key, value] : environment) merged[key] = value;
  std::vector<std::string> env;
  for (const auto& [key, value] : merged) env.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into the strings of env and args, so neither vector may change from here
  // until execve. All of it is built before the fork, which leaves the child only system calls to
  // make.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {tarnuvo::testing::kSystemPython, TARNUVO_ATSPI_DRIVER, "--pid",
                                   std::to_string(pid)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  // Close-on-exec drops the original descriptors in the helper, while the dup2 copies on 0 and 1
  // stay open. The helper thus holds no write end of its own input and sees end of file when
  // input_ is closed.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    last_error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (child < 0) {
    last_error_ = std::string("fork: ") + std::strerror(errno);
    ::close(to_child[1]);
    ::close(from_child[0]);
    return;
  }
  // Set even if execve then fails in the child: that shows up only in a later ask, as a helper
  // that has ended.
  helper_ = child;
  input_ = to_child[1];
  output_ = from_child[0];
}

AccessibleTree::~AccessibleTree() {
  if (input_ >= 0) {
    const char quit[] = "{\"op\":\"quit\"}\n";
    (void)!::write(input_, quit, sizeof quit - 1);
    ::close(input_);
  }
  if (output_ >= 0) ::close(output_);
  // Also reaps a helper that ask has already killed or found ended, so no zombie is left. waitpid
  // returns 0 while the child still runs; after 5 s it is killed and waited for without a time
  // limit.
  if (helper_ > 0) {
    int status = 0;
    const auto until = Clock::now() + 5s;
    while (::waitpid(helper_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(helper_, SIGKILL);
        ::waitpid(helper_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
}

// Requests and answers are paired by order alone, so one request must be answered, or the helper
// given up, before the next is written.
std::optional<std::string> AccessibleTree::ask(const std::string& request, std::chrono::milliseconds limit) {
  if (input_ < 0 || output_ < 0) {
    if (last_error_.empty()) last_error_ = "the helper is not running";
    return std::nullopt;
  }
  const std::string line = request + "\n";
  if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    last_error_ = "the helper took no request";
    return std::nullopt;
  }
  const auto until = Clock::now() + limit;
  for (;;) {
    // Looked at before polling, since an earlier read may have brought the whole line. An answer
    // split over several reads gathers in pending_ until its newline comes.
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string answer = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return answer;
    }
    // Worked out anew on each pass, so answers that trickle in cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      // The answer may still come: a late one would be taken as the next
      // request's, so the helper is ended and every later read fails.
      last_error_ = "the helper gave no answer within " + std::to_string(limit.count()) + " ms";
      ::kill(helper_, SIGKILL);
      ::close(input_);
      input_ = -1;
      return std::nullopt;
    }
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the check of the time left above ends the
    // request.
    if (polled <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file: the helper's end of the pipe is closed, and no answer can
    // follow.
    if (n <= 0) {
      last_error_ = "the helper ended";
      ::close(input_);
      input_ = -1;
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<AccessibleNode> AccessibleTree::dump() {
  const auto answer = ask(R"({"op":"dump"})", kReadLimit);
  if (!answer) return {};
  const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(*answer)).object();
  if (object.contains("error")) {
    last_error_ = object.value("error").toString().toStdString();
    return {};
  }
  std::vector<AccessibleNode> nodes;
  for (const auto& value : object.value("nodes").toArray()) nodes.push_back(node_of(value.toObject()));
  return nodes;
}

// Empty result means either no match or a failed read; only the failure sets last_error_. A
// successful read does not clear an older error, so a caller that must tell the two apart clears
// it first, as wait_gone does.
std::optional<AccessibleNode> AccessibleTree::find(const AccessibleQuery& query) {
  // The index is sent even when 0, the other parts only when given:
  // {"op":"find","index":0,"role":"label"}.
  std::string request = R"({"op":"find","index":)" + std::to_string(query.index);
  if (!query.role.empty()) request += R"(,"role":)" + json_quoted(query.role);
  if (!query.name.empty()) request += R"(,"name":)" + json_quoted(query.name);
  if (!query.contains.empty()) request += R"(,"contains":)" + json_quoted(query.contains);
  if (!query.under.empty()) request += R"(,"under":)" + json_quoted(query.under);
  request += "}";
  const auto answer = ask(request, kReadLimit);
  if (!answer) return std::nullopt;
  const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(*answer)).object();
  if (object.contains("error")) {
    last_error_ = object.value("error").toString().toStdString();
    return std::nullopt;
  }
  if (!object.value("found").toBool()) return std::nullopt;
  return node_of(object.value("node").toObject());
}

// Reads at least once, even with a limit of 0. The deadline is checked between reads, so a find
// already under way keeps its own kReadLimit.
std::optional<AccessibleNode> AccessibleTree::wait_for(const AccessibleQuery& query, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (auto found = find(query)) return found;
    // An ended helper is not started again, so waiting on would gain nothing.
    if (input_ < 0 || Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

bool AccessibleTree::wait_gone(const AccessibleQuery& query, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // Gone only by a read that worked: a failed read proves nothing.
    last_error_.clear();
    if (!find(query) && last_error_.empty()) return true;
    if (input_ < 0 || Clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool AccessibleTree::wait_until(const std::function<bool(const std::vector<AccessibleNode>&)>& holds,
                                std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto nodes = dump();
    // An empty list may be a failed read, so it is never passed to holds; otherwise a condition
    // such as "no dialog shows" would be met by a failure.
    if (!nodes.empty() && holds(nodes)) return true;
    if (input_ < 0 || Clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string AccessibleTree::outline() {
  std::ostringstream out;
  // Two spaces per level, so a node at depth 3 is indented by six.
  for (const auto& node : dump()) out << std::string(static_cast<std::size_t>(node.depth) * 2, ' ') << node.describe() << "\n";
  if (!last_error_.empty()) out << "(" << last_error_ << ")\n";
  return out.str();
}

}  // namespace tarnuvo::e2e
