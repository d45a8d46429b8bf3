#pragma once
// The X side of the benchmarks that run on a display of their own: an Xvfb
// started for this process, and one pixel of its root read through MIT-SHM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tarnuvo::bench_support {

// An Xvfb on the display the server chooses (it writes the number to a
// pipe; at most 15 s are waited for it), with DISPLAY set for this process
// once it is there. The server, in a process group of its own, is ended
// when the value goes.
class Xvfb {
 public:
  // `screen`: screen 0 as "WIDTHxHEIGHTxDEPTH"; empty for the server's own.
  explicit Xvfb(const std::string& screen = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_ = ::fork();
    if (server_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (server_ == 0) {
      ::setpgid(0, 0);
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      if (screen.empty()) {
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
      } else {
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (server_ <= 0) return;
    ::kill(-server_, SIGTERM);
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t server_ = -1;
  std::string display_;
};

// "WIDTHxHEIGHTx24", Xvfb's screen of that size.
inline std::string screenOf(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height) + "x24";
}

// One pixel of the root window of DISPLAY through a shared memory segment.
class PixelWatcher {
 public:
  PixelWatcher() {
    connection_ = xcb_connect(nullptr, nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    shmId_ = shmget(IPC_PRIVATE, 4, IPC_CREAT | 0600);
    memory_ = static_cast<std::uint8_t*>(shmat(shmId_, nullptr, 0));
    segment_ = xcb_generate_id(connection_);
    xcb_shm_attach(connection_, segment_, static_cast<std::uint32_t>(shmId_), 0);
    xcb_flush(connection_);
  }
  ~PixelWatcher() {
    xcb_shm_detach(connection_, segment_);
    xcb_disconnect(connection_);
    shmdt(memory_);
    shmctl(shmId_, IPC_RMID, nullptr);
  }
  PixelWatcher(const PixelWatcher&) = delete;
  PixelWatcher& operator=(const PixelWatcher&) = delete;

  // Blue, green, red of the pixel at (x, y).
  std::uint32_t Read(std::int16_t x, std::int16_t y) {
    auto cookie = xcb_shm_get_image(connection_, root_, x, y, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
    std::free(xcb_shm_get_image_reply(connection_, cookie, nullptr));
    return memory_[0] | (memory_[1] << 8) | (memory_[2] << 16);
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  int shmId_ = -1;
  std::uint8_t* memory_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

}  // namespace tarnuvo::bench_support
