// A person's journey through the real program. Tarnuvo from this build runs
// on an Xvfb with openbox, its own HOME and XDG folders, its own session bus
// and at-spi2's accessibility bus, inside one end of two network namespaces;
// an engine host (tarnuvo_e2e_engine) is the other device, in the other end.
// The test sees the window only as a screen reader does: every control is
// found in the accessibility tree by its role and name and clicked where it
// is with xdotool, text is typed with xdotool, the clipboard is read with
// xclip and received trees are compared with b3sum.
//
// The journey: the program's own id and port read from its live
// diagnostics (Copy all), the other device added by address, this device
// renamed twice, a folder received through the prompt, its details opened
// from its record's menu and left, a send that fails (a FIFO in the
// folder) shown with its diagnostics, and a received text copied back out
// of its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessible_tree.hpp"
#include "e2e_files.hpp"
#include "engine_process.hpp"
#include "tarnuvo/host/testing/x_session.hpp"
#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::e2e {
namespace {

using namespace std::chrono_literals;
using End = VethNamespaces::End;
using tarnuvo::host::testing::ChildProcess;
using tarnuvo::host::testing::Environment;
using tarnuvo::host::testing::XSession;
using tarnuvo::testing::shell_quote;

// How long one step of the journey may take to show its result: the
// program is a sanitizer build, and a CI machine may have two cores.
constexpr auto kStep = 30s;

// The programs the journey drives the desktop with.
const std::vector<std::string> kTools = {"Xvfb", "openbox", "xdotool", "xclip", "b3sum", "dbus-daemon",
                                         "dbus-send", "xprop", "ip", "ss"};
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// A session bus of the test's own on a socket file (an abstract socket
// would not reach the program in its namespace), with no activation: only
// what the test starts runs on it.
std::string session_bus_config(const fs::path& folder) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" +
         folder.string() +
         "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
}

// Why the journey cannot run here; empty when it can.
std::string journey_prerequisites() {
  if (!tarnuvo::testing::is_root()) return "the journey needs root (network namespaces)";
  if (auto missing = tarnuvo::host::testing::missingProgram(kTools)) return "no " + *missing;
  if (!fs::exists(kBusLauncher)) return "no at-spi2 bus launcher (at-spi2-core)";
  const auto pyatspi = tarnuvo::testing::run_command(std::string(tarnuvo::testing::kSystemPython) +
                                                     " -c 'import pyatspi' 2>&1");
  if (pyatspi.exit_code != 0) return "no pyatspi (python3-pyatspi): " + pyatspi.output;
  return {};
}

// Finds an element, waiting for it; the step ends when it does not show.
#define NEED(var, ...)                              \
  const AccessibleQuery var##_query{__VA_ARGS__};   \
  auto var = tree_->wait_for(var##_query, kStep);   \
  ASSERT_TRUE(var) << missing(var##_query)

class ProgramJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = journey_prerequisites(); !why.empty()) GTEST_SKIP() << why;
    if (!links_.ready()) GTEST_SKIP() << links_.error();
    ::signal(SIGPIPE, SIG_IGN);

    session_ = std::make_unique<XSession>(true, 1280, screen_height_);
    ASSERT_TRUE(session_->ready()) << session_->error();
    start_buses();
    if (HasFatalFailure()) return;

    // The program receives into ~/Downloads/Tarnuvo; ~/Downloads exists
    // before it starts, as on a desktop.
    fs::create_directories(session_->home() / "Downloads");
    program_ = start_in_program_end({TARNUVO_PROGRAM});
    ASSERT_GT(program_->pid(), 0);
    ASSERT_TRUE(tarnuvo::host::testing::waitUntil(
        [&] { return program_->errors().find("Tarnuvo: the engine ") != std::string::npos || !program_->running(); },
        90'000))
        << program_->errors();
    ASSERT_NE(program_->errors().find("the engine is ready"), std::string::npos) << program_->errors();
    tree_ = std::make_unique<AccessibleTree>(program_->pid(), environment());

    // The other device.
    std::string error;
    peer_ = EngineProcess::start(links_, End::b,
                                 EngineSetup{root_ / "peer-support", root_ / "peer-received", "", 240,
                                             root_ / "peer.stderr"},
                                 error);
    ASSERT_TRUE(peer_) << error;
    ASSERT_TRUE(peer_->wait_ready(60s)) << peer_->error_output();
  }

  void TearDown() override {
    if (HasFailure()) {
      if (tree_) std::cerr << "accessibility tree:\n" << tree_->outline();
      if (program_) std::cerr << "program errors:\n" << program_->errors() << "\n";
      if (peer_) {
        for (const auto& line : peer_->lines()) std::cerr << "  peer: " << line << "\n";
      }
      if (session_ && session_->ready()) {
        const fs::path shot = fs::current_path() / "journey-failure.png";
        session_->run("import -window root " + shell_quote(shot.string()));
        std::cerr << "the screen: " << shot << "\n";
      }
    }
    tree_.reset();
    if (peer_) peer_->stop();
    if (program_ && program_->running()) {
      program_->signal(SIGTERM);
      if (!program_->wait(30'000)) ADD_FAILURE() << "the program did not end on SIGTERM";
    }
    program_.reset();
    // The launcher's accessibility bus is a process of its own that would
    // outlive a killed launcher: the launcher's children are ended with it.
    if (launcher_ && launcher_->running()) {
      const std::string children = run("pgrep -P " + std::to_string(launcher_->pid())).output;
      launcher_->signal(SIGTERM);
      launcher_->wait(5'000);
      std::istringstream pids(children);
      for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGTERM);
    }
    launcher_.reset();
    bus_.reset();
  }

  // The session's bus and at-spi2's accessibility bus beside it, started
  // the way a desktop session starts them.
  void start_buses() {
    const fs::path bus_folder = root_ / "bus";
    fs::create_directories(bus_folder);
    tarnuvo::testing::write_file(root_ / "session-bus.conf", session_bus_config(bus_folder));
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                 "--config-file=" + (root_ / "session-bus.conf").string(), "--print-address=1"},
        session_->environment());
    std::string address;
    ASSERT_TRUE(tarnuvo::host::testing::waitUntil(
        [&] {
          address = bus_->output();
          return address.find('\n') != std::string::npos || !bus_->running();
        },
        10'000))
        << bus_->errors();
    ASSERT_NE(address.find('\n'), std::string::npos) << bus_->errors();
    bus_address_ = address.substr(0, address.find('\n'));
    launcher_ = std::make_unique<ChildProcess>(std::vector<std::string>{kBusLauncher, "--launch-immediately"},
                                               environment());
    ASSERT_TRUE(tarnuvo::host::testing::waitUntil(
        [&] {
          return run("dbus-send --session --print-reply --reply-timeout=2000 --dest=org.a11y.Bus /org/a11y/bus "
                     "org.a11y.Bus.GetAddress >/dev/null 2>&1")
                         .exit_code == 0 ||
                 !launcher_->running();
        },
        20'000));
    ASSERT_TRUE(launcher_->running()) << launcher_->errors();
  }

  // What the program, its helpers and the tools run with.
  Environment environment() const {
    Environment env = session_->environment();
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    env.emplace_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    env.emplace_back("NO_AT_BRIDGE", "0");
    return env;
  }

  tarnuvo::testing::CommandResult run(const std::string& command) const {
    std::string prefix = "env";
    for (const auto& [key, value] : environment()) prefix += " " + shell_quote(key + "=" + value);
    return tarnuvo::testing::run_command(prefix + " /bin/sh -c " + shell_quote(command));
  }

  // A start of the program inside end a, where its engine meets the peer.
  std::unique_ptr<ChildProcess> start_in_program_end(std::vector<std::string> argv) {
    std::unique_ptr<ChildProcess> child;
    std::thread([&] {
      auto inside = links_.enter(End::a);
      child = std::make_unique<ChildProcess>(std::move(argv), environment());
    }).join();
    return child;
  }

  // Puts the pointer on the element's centre and clicks it. `mousemove
  // --sync` waits for the pointer to move; sent where the pointer already
  // is (a button pressed again), it waits some 15 s before it gives up, so
  // the pointer is moved only when it is elsewhere.
  void click(const AccessibleNode& node) {
    const std::string x = std::to_string(node.centre_x());
    const std::string y = std::to_string(node.centre_y());
    const auto result = run("eval \"$(xdotool getmouselocation --shell)\"; if [ \"$X\" = " + x + " ] && [ \"$Y\" = " +
                            y + " ]; then xdotool click 1; else xdotool mousemove --sync " + x + " " + y +
                            " click 1; fi");
    EXPECT_EQ(result.exit_code, 0) << "clicking " << node.describe();
  }
  // Types `text` into whatever has the keyboard focus.
  void type(const std::string& text) {
    EXPECT_EQ(run("xdotool type --delay 25 -- " + shell_quote(text)).exit_code, 0);
  }
  void key(const std::string& keys) { EXPECT_EQ(run("xdotool key " + keys).exit_code, 0); }

  // The clipboard's text as another program reads it.
  std::string clipboard() { return run("timeout 10 xclip -o -selection clipboard 2>/dev/null").output; }

  std::string missing(const AccessibleQuery& query) {
    return "no " + query.describe() + " (" + tree_->last_error() + ")";
  }

  // The screen's height; the walks take a taller one.
  int screen_height_ = 800;
  VethNamespaces links_;
  tarnuvo::testing::TempDir root_dir_;
  fs::path root_ = root_dir_.path();
  std::unique_ptr<XSession> session_;
  std::unique_ptr<ChildProcess> bus_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> launcher_;
  std::unique_ptr<ChildProcess> program_;
  std::unique_ptr<AccessibleTree> tree_;
  std::unique_ptr<EngineProcess> peer_;
  fs::path outbox_ = root_ / "outbox";
  std::string local_id_;
  std::string local_port_;

  std::string program_address() const {
    return std::string(VethNamespaces::addresses(End::a).ipv4) + ":" + local_port_;
  }

  // The program's own id and port, as its live diagnostics show them:
  // opened from the app bar, all lines copied, read back from the
  // clipboard by another program.
  void learn_own_address() {
    NEED(diagnostics, "push button", "Live diagnostics");
    click(*diagnostics);
    NEED(copy_all, "push button", "Copy all", "", "dialog");
    click(*copy_all);
    std::smatch ready;
    std::string copied;
    ASSERT_TRUE(tarnuvo::host::testing::waitUntil(
        [&] {
          copied = clipboard();
          return std::regex_search(copied, ready, std::regex("local_id=([0-9a-f]{32}) listener_port=([0-9]+)"));
        },
        20'000))
        << "copied: " << copied;
    local_id_ = ready[1];
    local_port_ = ready[2];
    NEED(close, "push button", "Close", "", "dialog");
    click(*close);
    ASSERT_TRUE(tree_->wait_gone({"push button", "Copy all"}, kStep)) << "the diagnostics stayed open";
    // The port is the one the program listens on in its end.
    EXPECT_NE(links_.run_in(End::a, "ss -ltnH").output.find(":" + local_port_ + " "), std::string::npos);
  }

  // The other device, added by its address on the connection dialog's
  // add-device tab; the send page lists it.
  void add_peer_by_address() {
    const std::string address =
        std::string(VethNamespaces::addresses(End::b).ipv4) + ":" + std::to_string(peer_->port());
    NEED(this_device, "push button", "This device details");
    click(*this_device);
    NEED(add_tab, "", "Add device", "", "dialog", 0);
    click(*add_tab);
    NEED(input, "text", "", "", "dialog");
    click(*input);
    type(address);
    ASSERT_TRUE(tree_->wait_until(
        [&](const auto& nodes) {
          return std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) { return n.text == address; });
        },
        kStep))
        << "the address did not reach the field";
    NEED(add, "push button", "Add device", "", "dialog", -1);
    click(*add);
    ASSERT_TRUE(tree_->wait_gone({"", "Cancel", "", "dialog"}, kStep)) << "the connection dialog stayed open";
    NEED(send_tab, "push button", "Send");
    click(*send_tab);
    NEED(device, "push button", "Show device details");
  }

  // This device renamed twice from the receive page's card: the name
  // dialog opens afresh each time, with the name in force in its field,
  // saves and closes.
  void rename_twice() {
    NEED(receive_tab, "push button", "Receive");
    click(*receive_tab);
    std::string current;
    for (const std::string name : {"Journey one", "Journey two", ""}) {
      SCOPED_TRACE("renaming to \"" + name + "\" from \"" + current + "\"");
      NEED(edit, "push button", "Edit device name");
      click(*edit);
      NEED(field, "text", "", "", "dialog");
      ASSERT_TRUE(tree_->wait_until(
          [&](const auto& nodes) {
            return std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
              return n.role == "text" && n.text && !n.text->empty() && (current.empty() || *n.text == current) &&
                     n.enabled();
            });
          },
          kStep))
          << "the name dialog does not start from the name in force";
      if (name.empty()) {
        // Opened a third time: Cancel still closes it.
        NEED(cancel, "push button", "Cancel", "", "dialog");
        ASSERT_TRUE(cancel->enabled()) << cancel->describe();
        click(*cancel);
        ASSERT_TRUE(tree_->wait_gone({"push button", "Cancel", "", "dialog"}, kStep));
        break;
      }
      click(*field);
      key("ctrl+a");
      type(name);
      ASSERT_TRUE(tree_->wait_until(
          [&](const auto& nodes) {
            return std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) { return n.text == name; });
          },
          kStep))
          << "the name did not reach the field";
      NEED(save, "push button", "Save", "", "dialog");
      ASSERT_TRUE(save->enabled()) << save->describe();
      click(*save);
      ASSERT_TRUE(tree_->wait_gone({"push button", "Save", "", "dialog"}, kStep)) << "the name dialog stayed open";
      current = name;
    }
    // The connection dialog, opened again after its successful add, works
    // and shows the name in force.
    NEED(this_device, "push button", "This device details");
    click(*this_device);
    NEED(my_tab, "", "My device", "", "dialog");
    ASSERT_TRUE(my_tab->enabled()) << my_tab->describe();
    EXPECT_TRUE(tree_->wait_for({"", "", current, "dialog"}, kStep))
        << "the connection dialog does not show this device's name"
        << tree_->outline();
    NEED(close, "push button", "Close", "", "dialog");
    ASSERT_TRUE(close->enabled()) << close->describe();
    click(*close);
    ASSERT_TRUE(tree_->wait_gone({"", "My device", "", "dialog"}, kStep)) << "the connection dialog stayed open";
  }

  // Starts a send in the peer, through its bridge as its interface would,
  // to this program; the transfer id the peer chose.
  std::string peer_sends(const std::string& kind, const fs::path& path) {
    const std::size_t from = peer_->lines().size();
    EXPECT_TRUE(peer_->send_line("bridge-send\t" + kind + "\t" + local_id_ + "\t" + program_address() + "\t" +
                                 path.string()));
    const auto started = peer_->next_event(from, "bridge_send", kStep);
    if (!started) {
      ADD_FAILURE() << "the peer started no send";
      return {};
    }
    EXPECT_EQ(json_field(*started, "error"), "") << *started;
    return json_field(*started, "transfer_id");
  }

  // A folder from the peer: the prompt says what is offered, Receive takes
  // it, and the tree arrives intact.
  void receive_folder() {
    const fs::path tree = outbox_ / "holiday photos";
    put_file(tree / "a.txt", "the first file of the journey\n");
    put_file(tree / "nested" / "b.bin", seeded_bytes(700 * 1024 + 3, 11));
    put_file(tree / "nested" / "deeper" / "c.bin", seeded_bytes(5 * 1024 * 1024 + 1, 12));
    put_file(tree / "d.txt", "");
    const std::string id = peer_sends("folder", tree);
    ASSERT_FALSE(id.empty());

    NEED(accept, "push button", "Receive", "", "dialog");
    // The prompt says what is offered, how large, and by whom.
    const auto offered = tree_->wait_for({"", "", "holiday photos (", "dialog"}, kStep);
    ASSERT_TRUE(offered) << "the prompt does not name the folder\n" << tree_->outline();
    EXPECT_TRUE(std::regex_match(offered->name, std::regex(R"(holiday photos \([0-9]+ files\))")))
        << "the prompt does not count the folder's files: " << offered->name;
    const auto from = tree_->wait_for({"", "", "e2e engine", "dialog"}, kStep);
    ASSERT_TRUE(from) << "the prompt does not name the sender\n" << tree_->outline();
    EXPECT_TRUE(std::regex_search(from->name, std::regex(R"(^[0-9.]+ MiB · From e2e engine$)")))
        << "the prompt does not give the folder's size: " << from->name;
    click(*accept);
    ASSERT_TRUE(tree_->wait_gone({"push button", "Receive", "", "dialog"}, kStep)) << "the prompt stayed";
    const auto ended = peer_->wait_for_task_end(id, 120s);
    ASSERT_TRUE(ended) << "the send did not end";
    ASSERT_EQ(json_field(*ended, "status"), "completed") << *ended;
    const fs::path arrived = session_->home() / "Downloads" / "Tarnuvo" / "holiday photos";
    ASSERT_TRUE(tarnuvo::host::testing::waitUntil([&] { return fs::is_directory(arrived); }, 30'000)) << arrived;
    EXPECT_FALSE(b3sum_listing(arrived).empty());
    EXPECT_EQ(b3sum_listing(arrived), b3sum_listing(tree));
  }

  // Whether a details page, or the completion sheet over it, shows.
  bool details_shown() {
    return tree_->find({"push button", "Minimize"}) || tree_->find({"push button", "Close", "", "dialog"});
  }

  // Leaves a details page: through its completion sheet's Close when one
  // shows (which leaves the page as well; the page behind the sheet is
  // hidden from the reader meanwhile), else Minimize. The sheet may come
  // up just as Minimize is pressed, so each press is checked and repeated,
  // a bounded number of times.
  void leave_details() {
    ASSERT_TRUE(tree_->wait_until(
        [](const auto& nodes) {
          return std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
            return n.role == "push button" && (n.name == "Minimize" || n.name == "Close");
          });
        },
        kStep))
        << "no details page\n"
        << tree_->outline();
    bool left = false;
    for (int attempt = 0; attempt < 5 && !left; ++attempt) {
      if (auto sheet_close = tree_->find({"push button", "Close", "", "dialog"})) {
        click(*sheet_close);
      } else if (auto again = tree_->find({"push button", "Minimize"})) {
        click(*again);
      }
      left = tree_->wait_for({"push button", "Settings"}, 5s) && !details_shown();
    }
    ASSERT_TRUE(left) << "the details page stayed\n" << tree_->outline();
  }

  // The received folder's details, opened from its record's menu, showing
  // it completed, and left. (A page that accepting it opened is left
  // first.)
  void details_and_back() {
    if (details_shown()) {
      ASSERT_NO_FATAL_FAILURE(leave_details());
    }
    NEED(receive_tab, "push button", "Receive");
    click(*receive_tab);
    NEED(menu, "push button", "", "Transfer details");
    click(*menu);
    NEED(details, "", "Transfer details");
    click(*details);
    NEED(minimize, "push button", "Minimize");
    EXPECT_TRUE(tree_->wait_for({"", "Completed"}, kStep)) << "the details do not show the transfer completed\n"
                                                           << tree_->outline();
    ASSERT_NO_FATAL_FAILURE(leave_details());
  }

  // A send that fails: a folder holding a FIFO, handed to the running
  // program by a later start (as a file manager's "send" does) and sent to
  // the peer; its details say why through View diagnostics.
  void failed_send_diagnostics() {
    const fs::path odd = outbox_ / "odd folder";
    put_file(odd / "plain.txt", "a plain file beside a FIFO\n");
    ASSERT_EQ(::mkfifo((odd / "pipe").c_str(), 0600), 0);
    auto later = start_in_program_end({TARNUVO_PROGRAM, "--send", odd.string()});
    ASSERT_EQ(later->wait(30'000), 0) << later->errors();
    NEED(send_to, "push button", "Send to e2e engine");
    ASSERT_TRUE(tree_->wait_until(
        [](const auto& nodes) {
          return std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
            return n.name == "Send to e2e engine" && n.enabled();
          });
        },
        kStep));
    click(*send_to);
    // A send of a folder opens its details, which show the failure.
    NEED(view, "push button", "View diagnostics");
    click(*view);
    // The transfer's diagnostic text, to read and to copy.
    std::string shown;
    EXPECT_TRUE(tree_->wait_until(
        [&](const auto& nodes) {
          for (const auto& node : nodes) {
            const std::string& text = node.text ? *node.text : node.name;
            if (text.find("Status: failed") != std::string::npos) {
              shown = text;
              return true;
            }
          }
          return false;
        },
        kStep))
        << "View diagnostics shows no failure";
    EXPECT_NE(shown.find("Direction: send"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Error code: "), std::string::npos) << shown;
    NEED(copy, "push button", "Copy", "", "dialog");
    click(*copy);
    std::string copied;
    EXPECT_TRUE(tarnuvo::host::testing::waitUntil(
        [&] {
          copied = clipboard();
          return !shown.empty() && copied == shown;
        },
        20'000))
        << "the clipboard holds \"" << copied << "\"";
    NEED(close, "push button", "Close", "", "dialog");
    click(*close);
    ASSERT_TRUE(tree_->wait_gone({"push button", "Close", "", "dialog"}, kStep));
    ASSERT_NO_FATAL_FAILURE(leave_details());
  }

  // A text from the peer, received and copied back out of its record;
  // another program reads it from the clipboard.
  void copy_received_text() {
    const std::string text = "A note from the other device: 42 apples";
    put_file(outbox_ / "note.txt", text);
    const std::string id = peer_sends("text", outbox_ / "note.txt");
    ASSERT_FALSE(id.empty());
    NEED(accept, "push button", "Receive", "", "dialog");
    EXPECT_TRUE(tree_->wait_for({"", "Text", "", "dialog"}, kStep)) << "the prompt does not say a text is offered\n"
                                                                  << tree_->outline();
    // The preview is the text's start.
    EXPECT_TRUE(tree_->wait_for({"", "", "A note from", "dialog"}, kStep)) << "the prompt does not preview the text";
    click(*accept);
    const auto ended = peer_->wait_for_task_end(id, 60s);
    ASSERT_TRUE(ended);
    ASSERT_EQ(json_field(*ended, "status"), "completed") << *ended;
    NEED(receive_tab, "push button", "Receive");
    click(*receive_tab);
    // A text's record is titled by its start.
    NEED(record, "push button", "", "A note from");
    click(*record);
    NEED(copy, "push button", "Copy", "", "dialog");
    click(*copy);
    std::string copied;
    EXPECT_TRUE(tarnuvo::host::testing::waitUntil(
        [&] {
          copied = clipboard();
          return copied == text;
        },
        20'000))
        << "the clipboard holds \"" << copied << "\"";
    NEED(close, "push button", "Close", "", "dialog");
    click(*close);
    ASSERT_TRUE(tree_->wait_gone({"push button", "Close", "", "dialog"}, kStep));
  }
};

TEST_F(ProgramJourney, AddRenameReceiveInspectFailAndCopyAsAPersonDoes) {
  const auto step = [](const char* name, const std::function<void()>& run) {
    const auto began = std::chrono::steady_clock::now();
    run();
    std::cout << "[ journey  ] " << name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
  };
  ASSERT_NO_FATAL_FAILURE(step("own address from the live diagnostics", [&] { learn_own_address(); }));
  ASSERT_NO_FATAL_FAILURE(step("the other device added by address", [&] { add_peer_by_address(); }));
  ASSERT_NO_FATAL_FAILURE(step("this device renamed twice", [&] { rename_twice(); }));
  ASSERT_NO_FATAL_FAILURE(step("a folder received", [&] { receive_folder(); }));
  ASSERT_NO_FATAL_FAILURE(step("its details opened from its record and left", [&] { details_and_back(); }));
  ASSERT_NO_FATAL_FAILURE(step("a failed send's diagnostics", [&] { failed_send_diagnostics(); }));
  ASSERT_NO_FATAL_FAILURE(step("a received text copied", [&] { copy_received_text(); }));
}

// The walks of every screen, as a screen reader walks them. The program
// runs on a screen tall enough that its window, made as tall, shows each
// page whole: a reader meets every element of a page in one read, with no
// scrolling to bring it into sight. Every control must be named, every text
// readable, every progress bar must give its value, and nothing may show
// behind a dialog (`reader_faults`). The screens are split among tests of
// their own, each started afresh: the pages, the dialogs of the app bar and
// the send page, the settings' dialogs, what a transfer shows, and the
// screenshot overlay's toolbar.
constexpr int kTallScreen = 2000;
constexpr int kTallWindow = 1960;

// How long a screen may take to settle once its marker shows: a dialog
// opening, a page filling in.
constexpr auto kSettle = 10s;

class ScreenWalk : public ProgramJourney {
 protected:
  ScreenWalk() { screen_height_ = kTallScreen; }

  void SetUp() override {
    ProgramJourney::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string window =
        run("timeout 30 xdotool search --sync --onlyvisible --name '^Tarnuvo$' | head -n 1 | tr -d '\\n'").output;
    ASSERT_FALSE(window.empty()) << "no window named Tarnuvo";
    ASSERT_EQ(run("xdotool windowmove " + window + " 0 0 windowsize " + window + " 960 " +
                  std::to_string(kTallWindow))
                  .exit_code,
              0);
    ASSERT_TRUE(tree_->wait_until(
        [](const auto& nodes) {
          return std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
            return n.role == "frame" && n.name == "Tarnuvo" && n.height >= kTallWindow;
          });
        },
        kStep))
        << "the window did not grow\n"
        << tree_->outline();
  }

  // The screen as it shows now, read until a reader meets no fault in it,
  // at most kSettle: what a dialog still opening shows for a moment is not
  // kept; what stays fails the test, under the screen's name. The caller
  // first waits for what shows the screen is there.
  void walk(const std::string& screen) {
    const auto began = std::chrono::steady_clock::now();
    bool read = false;
    std::vector<std::string> found;
    tree_->wait_until(
        [&](const auto& nodes) {
          read = true;
          found = reader_faults(nodes);
          return found.empty();
        },
        kSettle);
    if (!read) found = {"the tree could not be read (" + tree_->last_error() + ")"};
    std::ostringstream all;
    for (const std::string& fault : found) all << "  " << fault << "\n";
    EXPECT_TRUE(found.empty()) << screen << ":\n" << all.str() << "the tree:\n" << tree_->outline();
    std::cout << "[ walked   ] " << screen << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
  }

  // A dialog: opened by pressing `opener`, walked once `shown` shows in
  // it, and closed with Escape, as a reader's user closes it.
  void walk_dialog(const std::string& screen, const AccessibleQuery& opener, const AccessibleQuery& shown) {
    SCOPED_TRACE(screen);
    NEED(control, opener);
    click(*control);
    ASSERT_TRUE(tree_->wait_for(shown, kStep)) << missing(shown) << "\n" << tree_->outline();
    walk(screen);
    key("Escape");
    ASSERT_TRUE(tree_->wait_gone(shown, kStep)) << screen << " stayed open\n" << tree_->outline();
  }
};

TEST_F(ScreenWalk, ThePagesNameTheirControlsAndReadOutTheirTexts) {
  NEED(files, "push button", "Files");
  walk("the send page");
  NEED(receive_tab, "push button", "Receive");
  click(*receive_tab);
  NEED(edit, "push button", "Edit device name");
  walk("the receive page");
  ASSERT_NO_FATAL_FAILURE(add_peer_by_address());
  walk("the send page with a device");
  NEED(device, "push button", "Show device details");
  click(*device);
  NEED(hide, "push button", "Hide device details");
  walk("the send page with a device's settings open");
  NEED(settings_tab, "push button", "Settings");
  click(*settings_tab);
  NEED(language, "combo box", "Language");
  walk("the settings page");
}

TEST_F(ScreenWalk, TheSendPagesDialogsNameTheirControlsAndReadOutTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the live diagnostics", {"push button", "Live diagnostics"},
                                      {"push button", "Copy all", "", "dialog"}));
  {
    // The feedback dialog opens over the live diagnostics.
    SCOPED_TRACE("the feedback dialog");
    NEED(diagnostics, "push button", "Live diagnostics");
    click(*diagnostics);
    NEED(send_feedback, "push button", "Send feedback", "", "dialog");
    click(*send_feedback);
    NEED(field, "text", "", "", "dialog");
    walk("the feedback dialog");
    key("Escape");
    ASSERT_TRUE(tree_->wait_gone({"text", "", "", "dialog"}, kStep)) << tree_->outline();
    if (tree_->find({"push button", "Copy all", "", "dialog"})) key("Escape");
    ASSERT_TRUE(tree_->wait_gone({"", "", "", "dialog"}, kStep)) << tree_->outline();
  }
  ASSERT_NO_FATAL_FAILURE(walk_dialog("this device's details", {"push button", "This device details"},
                                      {"", "My device", "", "dialog"}));
  {
    SCOPED_TRACE("the add device tab");
    NEED(this_device, "push button", "This device details");
    click(*this_device);
    NEED(add_tab, "", "Add device", "", "dialog", 0);
    click(*add_tab);
    NEED(input, "text", "", "", "dialog");
    walk("the add device tab");
    key("Escape");
    ASSERT_TRUE(tree_->wait_gone({"", "My device", "", "dialog"}, kStep));
  }
  NEED(send_tab, "push button", "Send");
  click(*send_tab);
  const AccessibleQuery in_dialog{"", "", "", "dialog"};
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the install elsewhere dialog",
                                      {"push button", "Other device doesn't have Tarnuvo?"}, in_dialog));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the text dialog", {"push button", "Text"}, in_dialog));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the file picker", {"push button", "Files"}, in_dialog));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the folder picker", {"push button", "Folder"}, in_dialog));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the manual connection dialog", {"push button", "Manual or QR connection"},
                                      in_dialog));
  // A device's remark, from its settings.
  ASSERT_NO_FATAL_FAILURE(add_peer_by_address());
  NEED(device, "push button", "Show device details");
  click(*device);
  ASSERT_NO_FATAL_FAILURE(walk_dialog("a device's remark dialog", {"push button", "Set remark name"}, in_dialog));
}

TEST_F(ScreenWalk, TheSettingsDialogsNameTheirControlsAndReadOutTheirTexts) {
  const AccessibleQuery in_dialog{"", "", "", "dialog"};
  NEED(settings_tab, "push button", "Settings");
  click(*settings_tab);
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the device name dialog", {"push button", "Device name"},
                                      {"push button", "Save", "", "dialog"}));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the screenshot shortcut dialog", {"push button", "Screenshot Shortcut"},
                                      in_dialog));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the conflict policy dialog", {"list item", "When a file already exists"},
                                      in_dialog));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the install dialog of the settings", {"push button", "Install on other devices"},
                                      in_dialog));
  {
    SCOPED_TRACE("the language list");
    NEED(language, "combo box", "Language");
    click(*language);
    NEED(option, "", "English");
    walk("the language list");
    key("Escape");
    ASSERT_TRUE(tree_->wait_gone({"", "English"}, kStep)) << tree_->outline();
  }
}

// What a transfer shows: the prompts of a text and of a folder, a running
// transfer's details page (the link held slow until it is walked), the
// completion sheet over it, the records, a received text, a record's menu,
// the clear dialog and a completed transfer's details.
TEST_F(ScreenWalk, WhatATransferShowsNamesItsControlsAndReadsOutItsTexts) {
  ASSERT_NO_FATAL_FAILURE(learn_own_address());
  put_file(outbox_ / "note.txt", "A note from the other device");
  const std::string text_id = peer_sends("text", outbox_ / "note.txt");
  ASSERT_FALSE(text_id.empty());
  {
    NEED(accept, "push button", "Receive", "", "dialog");
    ASSERT_TRUE(tree_->wait_for({"dialog", "Text"}, kStep)) << tree_->outline();
    walk("the prompt of a text");
    click(*accept);
    const auto ended = peer_->wait_for_task_end(text_id, 60s);
    ASSERT_TRUE(ended);
    ASSERT_EQ(json_field(*ended, "status"), "completed") << *ended;
  }

  const auto shaped = links_.run_in(End::b, "tc qdisc add dev veth-b root tbf rate 1mbit burst 32kb latency 400ms");
  ASSERT_EQ(shaped.exit_code, 0) << shaped.output;
  const fs::path tree = outbox_ / "walked folder";
  put_file(tree / "a.txt", "one\n");
  put_file(tree / "b" / "c.bin", seeded_bytes(3 * 1024 * 1024, 5));
  const std::string folder_id = peer_sends("folder", tree);
  ASSERT_FALSE(folder_id.empty());
  {
    NEED(accept, "push button", "Receive", "", "dialog");
    ASSERT_TRUE(tree_->wait_for({"", "", "walked folder (", "dialog"}, kStep)) << tree_->outline();
    walk("the prompt of a folder");
    click(*accept);
  }
  NEED(minimize, "push button", "Minimize");
  NEED(running, "progress bar");
  walk("a running transfer's details page");
  const auto freed = links_.run_in(End::b, "tc qdisc del dev veth-b root");
  ASSERT_EQ(freed.exit_code, 0) << freed.output;
  {
    NEED(sheet_close, "push button", "Close", "", "dialog");
    ASSERT_TRUE(tree_->wait_for({"", "All files transferred", "", "dialog"}, kStep)) << tree_->outline();
    walk("the completion sheet");
    click(*sheet_close);
    ASSERT_TRUE(tree_->wait_gone({"push button", "Minimize"}, kStep)) << "the details page stayed\n"
                                                                      << tree_->outline();
  }
  const auto ended = peer_->wait_for_task_end(folder_id, 60s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(json_field(*ended, "status"), "completed") << *ended;

  NEED(receive_tab, "push button", "Receive");
  click(*receive_tab);
  NEED(record, "push button", "", "A note from");
  NEED(folder_menu, "push button", "", "Transfer details");
  walk("the receive page with records");
  ASSERT_NO_FATAL_FAILURE(walk_dialog("a received text", {"push button", "", "A note from"},
                                      {"push button", "Copy", "", "dialog"}));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("a record's menu", {"push button", "", "Transfer details"},
                                      {"", "Transfer details"}));
  ASSERT_NO_FATAL_FAILURE(walk_dialog("the clear dialog", {"push button", "Clear"}, {"", "", "", "dialog"}));
  {
    NEED(menu, "push button", "", "Transfer details");
    click(*menu);
    NEED(details, "", "Transfer details");
    click(*details);
    NEED(completed, "", "Completed");
    walk("a completed transfer's details page");
    ASSERT_NO_FATAL_FAILURE(leave_details());
  }
}

// The screenshot overlay: its window is named by its hint; an area dragged
// out shows the toolbar, whose buttons are named, in order, and pressed as
// a reader's user presses them.
TEST_F(ScreenWalk, TheScreenshotToolbarIsNamedAndPressedWhereItShows) {
  NEED(screenshot, "push button", "Screenshot");
  click(*screenshot);
  NEED(overlay, "frame", "", "Drag to select an area");
  EXPECT_EQ(run("xdotool mousemove --sync 300 200 mousedown 1 mousemove --sync 500 350 mousemove --sync 700 "
                "500 mouseup 1")
                .exit_code,
            0);
  NEED(done, "push button", "Done", "", "frame");
  walk("the screenshot overlay's toolbar");
  std::vector<std::string> names;
  for (const auto& node : tree_->dump()) {
    if (node.role == "push button" && node.depth == done->depth) names.push_back(node.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Rectangle", "Ellipse", "Arrow", "Brush", "Mosaic", "Text",
                                             "Undo (Ctrl+Z)", "Save As", "Cancel", "Done"}));
  // Inside the dragged area, right-aligned with it, below it.
  EXPECT_GE(done->x, 300);
  EXPECT_LE(done->x + done->width, 702);
  EXPECT_GT(done->y, 500);
  NEED(cancel, "push button", "Cancel", "", "frame");
  click(*cancel);
  ASSERT_TRUE(tree_->wait_gone({"frame", "", "Drag to select an area"}, kStep)) << "the overlay stayed";
}

}  // namespace
}  // namespace tarnuvo::e2e
