#pragma once
// Where the engine's frames arrive. The engine posts frames to numbered
// ports from any of its threads; the hub queues each frame of an open port
// and asks once for a drain on the UI thread, which hands the frames to
// their ports' handlers in the order they were posted. Ports are numbered
// from 1 and never reused. A frame for an unknown or closed port is refused
// (the engine keeps and frees it); an accepted frame is freed exactly once,
// through the library's own release, when its handler is done with it or
// when its port closes before the drain reaches it.
//
// Posting takes the lock only for a table look-up and an append. Opening,
// closing and draining belong to the UI thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

namespace tarnuvo::ui {

using FrameRelease = void (*)(std::uint8_t*);

// One frame the engine handed over; released once when it goes.
class Frame {
 public:
  Frame() = default;
  Frame(std::uint8_t* bytes, std::int32_t length, FrameRelease release)
      : bytes_(bytes), length_(length < 0 ? 0 : length), release_(release) {}
  Frame(Frame&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), length_(other.length_), release_(other.release_) {}
  Frame& operator=(Frame&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = std::exchange(other.bytes_, nullptr);
      length_ = other.length_;
      release_ = other.release_;
    }
    return *this;
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { reset(); }

  std::span<const std::uint8_t> bytes() const {
    return bytes_ ? std::span<const std::uint8_t>(bytes_, static_cast<std::size_t>(length_))
                  : std::span<const std::uint8_t>();
  }
  bool empty() const { return bytes().empty(); }

 private:
  void reset() {
    if (bytes_ != nullptr && release_ != nullptr) release_(bytes_);
    bytes_ = nullptr;
  }
  std::uint8_t* bytes_ = nullptr;
  std::int32_t length_ = 0;
  FrameRelease release_ = nullptr;
};

class PortHub {
 public:
  using Handler = std::function<void(Frame frame)>;
  // Asks for `drain()` to run on the UI thread later; called from the
  // posting thread, without the lock, once per batch of frames.
  using Wake = std::function<void()>;

  PortHub(FrameRelease release, Wake wake);
  ~PortHub();
  PortHub(const PortHub&) = delete;
  PortHub& operator=(const PortHub&) = delete;

  // A new port whose frames go to `handler` (UI thread).
  std::int64_t open(Handler handler);
  // Frames still queued for the port are released unread. Closing a
  // closed or unknown port does nothing.
  void close(std::int64_t port);
  bool isOpen(std::int64_t port) const;

  // From any thread: 1 when the frame was taken (the hub now owns it),
  // 0 when the port is unknown or closed.
  std::int32_t post(std::int64_t port, std::uint8_t* frame, std::int32_t length);

  // UI thread: hands every queued frame to its port's handler.
  void drain();

  std::size_t openPorts() const;
  std::size_t queuedFrames() const;

 private:
  struct Queued {
    std::int64_t port = 0;
    Frame frame;
  };

  FrameRelease release_;
  Wake wake_;
  mutable std::mutex lock_;
  std::unordered_map<std::int64_t, std::shared_ptr<Handler>> ports_;
  std::deque<Queued> queue_;
  bool drainAsked_ = false;
  std::int64_t nextPort_ = 1;
};

}  // namespace tarnuvo::ui
