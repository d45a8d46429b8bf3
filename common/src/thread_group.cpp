#include "tarnuvo/common/thread_group.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnuvo {

struct ThreadGroup::Shared {
  std::shared_ptr<const Clock> clock;
  std::stop_source stop;
  mutable std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> running;
  // Threads whose body returned; joined by the next thread to end, the next
  // start or join, or the group's end, so at most one stays unjoined while
  // the group lives.
  std::vector<std::thread> ended;
  // Stop sources of the joins waiting now, requested when the last thread
  // ends.
  std::vector<std::stop_source*> joins;

  // On the ending thread: it joins the threads that ended before it.
  void thread_ended(std::uint64_t id) {
    std::vector<std::thread> before;
    {
      std::lock_guard lock(mutex);
      before.swap(ended);
      if (auto it = running.find(id); it != running.end()) {
        ended.push_back(std::move(it->second));
        running.erase(it);
      }
      if (running.empty()) {
        for (std::stop_source* join : joins) join->request_stop();
      }
    }
    for (std::thread& thread : before) {
      if (thread.joinable()) thread.join();
    }
  }

  // Joins the threads that ended; never the calling one.
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      done.swap(ended);
    }
    for (std::thread& thread : done) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }
};

ThreadGroup::ThreadGroup(std::shared_ptr<const Clock> clock) : shared_(std::make_shared<Shared>()) {
  shared_->clock = clock ? std::move(clock) : Clock::system();
}

ThreadGroup::~ThreadGroup() {
  request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, thread] : shared_->running) threads.push_back(std::move(thread));
    shared_->running.clear();
    for (std::thread& thread : shared_->ended) threads.push_back(std::move(thread));
    shared_->ended.clear();
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

bool ThreadGroup::start(std::function<void()> body) {
  shared_->reap();
  std::lock_guard lock(shared_->mutex);
  if (shared_->stop.stop_requested()) return false;
  const std::uint64_t id = shared_->next_id++;
  try {
    // Registered under the lock the thread's end takes, so it is in
    // `running` before it can leave it.
    shared_->running.emplace(id, std::thread([shared = shared_, id, body = std::move(body)]() mutable {
      body();
      // Its captures go before the thread counts as ended.
      body = nullptr;
      shared->thread_ended(id);
    }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::stop_token ThreadGroup::stop_token() const { return shared_->stop.get_token(); }

void ThreadGroup::request_stop() { shared_->stop.request_stop(); }

bool ThreadGroup::stop_requested() const { return shared_->stop.stop_requested(); }

bool ThreadGroup::stop_and_join(std::chrono::nanoseconds limit) {
  request_stop();
  const Clock& clock = *shared_->clock;
  const Clock::SteadyTime deadline = clock.steady_now() + std::chrono::duration_cast<Clock::SteadyTime::duration>(limit);
  std::stop_source all_ended;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->running.empty()) {
      all_ended.request_stop();
    } else {
      shared_->joins.push_back(&all_ended);
    }
  }
  if (!all_ended.stop_requested()) (void)clock.sleep_until(deadline, all_ended.get_token());
  {
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->joins, &all_ended);
  }
  shared_->reap();
  std::lock_guard lock(shared_->mutex);
  return shared_->running.empty();
}

std::size_t ThreadGroup::live() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running.size();
}

}  // namespace tarnuvo
