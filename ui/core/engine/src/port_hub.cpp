/*
 * Carries frames from posting threads to per-port handlers: post queues a frame under the lock and
 * asks for a wake, and drain later hands the frames on in order. The lock guards the ports, the
 * queue and the drain flag, and isn't held while a handler or the wake callback runs.
 */
#include "tarnuvo/ui/engine/port_hub.hpp"

#include <utility>
#include <vector>

namespace tarnuvo::ui {

PortHub::PortHub(FrameRelease release, Wake wake) : release_(release), wake_(std::move(wake)) {}

PortHub::~PortHub() {
  std::deque<Queued> left;
  {
    std::lock_guard guard(lock_);
    left.swap(queue_);
    ports_.clear();
  }
}

// Numbers rise and aren't reused, so a late frame can't reach a newer port.
std::int64_t PortHub::open(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::lock_guard guard(lock_);
  const std::int64_t port = nextPort_++;
  ports_.emplace(port, std::move(shared));
  return port;
}

void PortHub::close(std::int64_t port) {
  std::vector<Frame> unread;
  {
    std::lock_guard guard(lock_);
    if (ports_.erase(port) == 0) return;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->port == port) {
        unread.push_back(std::move(it->frame));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Released outside the lock.
}

bool PortHub::isOpen(std::int64_t port) const {
  std::lock_guard guard(lock_);
  return ports_.contains(port);
}

// Returning 0 leaves the frame with the caller; after 1 the hub owns it. Three posts before a
// drain cause one wake.
std::int32_t PortHub::post(std::int64_t port, std::uint8_t* frame, std::int32_t length) {
  if (frame == nullptr || length < 0) return 0;
  bool wake = false;
  {
    std::lock_guard guard(lock_);
    if (!ports_.contains(port)) return 0;
    queue_.push_back(Queued{port, Frame(frame, length, release_)});
    if (!drainAsked_) {
      drainAsked_ = true;
      wake = true;
    }
  }
  if (wake && wake_) wake_();
  return 1;
}

void PortHub::drain() {
  // The frames queued by now; later ones ask for a drain of their own.
  std::deque<Queued> batch;
  {
    std::lock_guard guard(lock_);
    // Swap and flag change under one lock, so a post either lands in this batch or asks for a new
    // drain.
    batch.swap(queue_);
    drainAsked_ = false;
  }
  for (Queued& next : batch) {
    std::shared_ptr<Handler> handler;
    {
      // Looked up per frame, since an earlier handler may have closed the port. The shared copy
      // keeps a handler alive while it closes its own port.
      std::lock_guard guard(lock_);
      if (auto it = ports_.find(next.port); it != ports_.end()) handler = it->second;
    }
    // A handler may open and close ports, its own included; a frame whose
    // port closed meanwhile is released unread.
    if (handler && *handler) {
      (*handler)(std::move(next.frame));
    } else {
      next.frame = Frame();
    }
  }
}

std::size_t PortHub::openPorts() const {
  std::lock_guard guard(lock_);
  return ports_.size();
}

// Leaves out frames that a running drain has already taken.
std::size_t PortHub::queuedFrames() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

}  // namespace tarnuvo::ui
