/*
 * Lets a test and outside programs talk to each other over one X server. Commands run on a second
 * thread while the calling thread keeps Qt's events going, and a forked xclip child offers a file
 * on the clipboard for as long as its object lives.
 */
#include "tarnuvo/ui/testing/x_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <chrono>
#include <future>

namespace tarnuvo::ui::testing {
namespace {

// Runs Qt's events until `done` holds or `ms` passed.
template <class F>
bool spin(F done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

}  // namespace

// The command may need an answer from this very process, such as clipboard data, so the caller
// pumps events instead of blocking. The 30 s bound ends only the pumping; get() then blocks until
// the command returns.
tarnuvo::testing::CommandResult runServing(const std::string& command) {
  auto result = std::async(std::launch::async, [command] { return tarnuvo::testing::run_command(command); });
  spin([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
  return result.get();
}

std::string atspiHelperCommand(const std::string& arguments) {
  return std::string("timeout 30 /usr/bin/python3 '") + TARNUVO_ATSPI_HELPER + "' " + arguments;
}

XclipOffer::XclipOffer(const std::string& type, const std::filesystem::path& file) {
  // With -quiet xclip stays in the foreground, so pid_ remains the process that owns the selection
  // and the destructor can end it.
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("xclip", "xclip", "-selection", "clipboard", "-t", type.c_str(), "-quiet", "-i", file.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) return;
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    const auto targets = runServing("timeout 5 xclip -selection clipboard -o -t TARGETS 2>/dev/null");
    // xclip takes the selection some time after the fork, so the offer counts as ready only once
    // TARGETS lists the type.
    if (targets.output.find(type) != std::string::npos) {
      ready_ = true;
      break;
    }
    spin([] { return false; }, 50);
  }
}

XclipOffer::~XclipOffer() {
  // After a failed fork pid_ is -1, which kill would take as every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace tarnuvo::ui::testing
