/*
 * Reads or raises the process's soft limit on open descriptors, and counts claims against a budget
 * of half that limit. Nothing here opens or closes a descriptor; the budget is bookkeeping that
 * callers keep to. A budget and its claims share one mutex-guarded counter block, so a claim stays
 * valid after the budget object has gone. for_process() reads the limit when called, so a raise
 * counts only if it came first.
 */
#include "tarnuvo/common/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace tarnuvo {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If the raise is refused, the old soft limit still holds and is returned below; 0 means the
    // limit could not be read.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

struct OpenFileBudget::Shared {
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::size_t in_use = 0;

  explicit Shared(std::size_t c) : capacity(c) {}

  void give_back(std::size_t count) {
    std::lock_guard lock(mutex);
    in_use -= std::min(in_use, count);
  }
};

struct OpenFileClaim::Held {
  Held(std::shared_ptr<OpenFileBudget::Shared> b, std::size_t c) : budget(std::move(b)), count(c) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { budget->give_back(count); }
  const std::shared_ptr<OpenFileBudget::Shared> budget;
  const std::size_t count;
};

OpenFileBudget::OpenFileBudget(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

std::shared_ptr<OpenFileBudget> OpenFileBudget::for_process() {
  const std::uint64_t limit = open_file_limit();
  // An unlimited soft limit reads as the largest number.
  const std::uint64_t half = limit / 2;
  return std::make_shared<OpenFileBudget>(
      static_cast<std::size_t>(std::min<std::uint64_t>(half, std::numeric_limits<std::size_t>::max())));
}

OpenFileClaim OpenFileBudget::try_claim(std::size_t count) {
  {
    std::lock_guard lock(shared_->mutex);
    // The inner min keeps the subtraction from wrapping once claim_anyway() has gone past
    // capacity: with capacity 10 and 12 in use the room is 0, so a claim of 1 is refused.
    if (count > shared_->capacity - std::min(shared_->capacity, shared_->in_use)) return OpenFileClaim();
    shared_->in_use += count;
  }
  return OpenFileClaim(std::make_shared<const OpenFileClaim::Held>(shared_, count));
}

OpenFileClaim OpenFileBudget::claim_anyway(std::size_t count) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->in_use += count;
  }
  return OpenFileClaim(std::make_shared<const OpenFileClaim::Held>(shared_, count));
}

std::size_t OpenFileBudget::capacity() const { return shared_->capacity; }

std::size_t OpenFileBudget::in_use() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->in_use;
}

}  // namespace tarnuvo
