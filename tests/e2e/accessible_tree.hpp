#pragma once
// A running program's controls as a screen reader finds them: the
// accessibility tree read through at-spi2 by host/test_support's
// atspi_driver.py, one long-lived helper process per program. Every read is
// bounded; an element is found by its role and its name, the way a person
// using a reader names it, and clicked where it is on the screen.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarnuvo/host/testing/x_session.hpp"

namespace tarnuvo::e2e {

// One showing element.
struct AccessibleNode {
  std::string role;  // at-spi's role name: "push button", "text", "dialog", "label", …
  std::string name;
  std::string description;
  std::set<std::string> states;  // "enabled", "focused", "checked", …
  int x = 0, y = 0, width = 0, height = 0;
  int depth = 0;
  std::optional<std::string> text;  // an editable element's text
  std::optional<double> value;      // a progress bar's or slider's current value

  bool enabled() const { return states.count("enabled") > 0 && states.count("sensitive") > 0; }
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
  std::string describe() const;
};

// What to look for: every given part must hold.
struct AccessibleQuery {
  std::string role;      // empty: any
  std::string name;      // exact; empty: any
  std::string contains;  // part of the name (or of an editable element's text); empty: any
  std::string under;     // the role of an element it lies in ("dialog"); empty: anywhere
  int index = 0;         // the index-th match, depth first; -1 the last

  std::string describe() const;
};

// What a screen reader could not use among `nodes` (a dump, depth first),
// one line each:
// - a control (button, switch, field, list or menu entry, tab, combo box,
//   slider, progress bar, link) without a name;
// - a text, heading or dialog without a name;
// - a progress bar or slider that does not expose its value;
// - while a dialog shows, anything showing outside it but the window that
//   holds it, or a second dialog: the page behind a modal dialog is hidden.
std::vector<std::string> reader_faults(const std::vector<AccessibleNode>& nodes);

class AccessibleTree {
 public:
  // Starts the helper for the program of `pid`, with the session's
  // environment plus `extra` (the session bus among it).
  AccessibleTree(pid_t pid, const tarnuvo::host::testing::Environment& environment);
  ~AccessibleTree();
  AccessibleTree(const AccessibleTree&) = delete;
  AccessibleTree& operator=(const AccessibleTree&) = delete;

  // Why the last read gave nothing (a helper error, a timeout), for
  // failure messages.
  const std::string& last_error() const { return last_error_; }

  // Every showing element now; empty (with last_error) on a failed read.
  std::vector<AccessibleNode> dump();
  // The element now, if it shows.
  std::optional<AccessibleNode> find(const AccessibleQuery& query);
  // Polls until the element shows, at most `limit`.
  std::optional<AccessibleNode> wait_for(const AccessibleQuery& query, std::chrono::milliseconds limit);
  // Polls until the element no longer shows, at most `limit`.
  bool wait_gone(const AccessibleQuery& query, std::chrono::milliseconds limit);
  // Polls until `holds` is true of the whole showing tree, at most `limit`.
  bool wait_until(const std::function<bool(const std::vector<AccessibleNode>&)>& holds,
                  std::chrono::milliseconds limit);
  // The names of every showing element, one per line, for failure messages.
  std::string outline();

 private:
  // One request line, one answer line, within `limit`.
  std::optional<std::string> ask(const std::string& request, std::chrono::milliseconds limit);

  pid_t helper_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::string last_error_;
};

}  // namespace tarnuvo::e2e
