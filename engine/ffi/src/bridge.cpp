/*
 * Carries calls from the host to worker threads and brings answers back as frames. A call is
 * decoded on the host's thread, wrapped so that its exceptions become failure reports, and queued
 * for the pool. Calls to lent UI functions go the other way: a waiter is stored under a call id,
 * the host is asked to run the function, and the delivered answer completes the waiter's future.
 * Both directions share the installed host pointer and one handler made at first use. At shutdown
 * the pool closes before the engine stops.
 */
#include "tarnuvo/ffi/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "tarnuvo/common/thread_group.hpp"
#include "tarnuvo/ffi/function_table.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/runtime/engine_startup.hpp"
#include "tarnuvo/state/failure_report.hpp"

namespace tarnuvo::ffi {
namespace {

// Points at a copy kept by install_host, not at the caller's struct. Readers load it once into a
// local and use that, so a host change midway cannot mix two sets of functions.
std::atomic<const tarnuvo_host_v1*> g_host{nullptr};
std::atomic<bool> g_capture_stacks{false};

// Runs jobs first in, first out on a fixed set of threads, started with the
// first job. The library's stop closes the pool for good: the queued jobs
// still run, later ones are refused, and the threads are joined. A failing
// job answers its own failure report; the worker goes on with the next.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count) : count_(count) {}

  // False means the job was not queued and will not run: the pool is closed, or not a single
  // thread could be started.
  bool submit(Job job) {
    {
      std::lock_guard guard(lock_);
      if (closed_) return false;
      if (!threads_ && !start_locked()) return false;
      queue_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken worker does not have to wait for this
    // thread.
    ready_.notify_one();
    return true;
  }

  // Closes the pool, lets the workers run the queued jobs and joins them,
  // waiting at most `limit`. True when none is left.
  bool stop(std::chrono::nanoseconds limit) {
    // The group is taken out under the lock but joined without it, because the workers need lock_
    // to empty the queue. A pool that never got a job has no group and counts as stopped.
    std::shared_ptr<ThreadGroup> threads;
    {
      std::lock_guard guard(lock_);
      closed_ = true;
      threads = std::move(threads_);
    }
    if (!threads || threads->stop_and_join(limit)) return true;
    // Still running a job: kept, as its threads use it.
    std::lock_guard guard(lock_);
    lingering_.push_back(std::move(threads));
    return false;
  }

  std::size_t count() const { return count_; }

 private:
  // Runs with lock_ held, so new workers wait until submit has queued its job. A partial start is
  // accepted: 3 threads out of 4 still serve the queue. With none started, threads_ stays empty
  // and the next submit tries again.
  bool start_locked() {
    auto threads = std::make_shared<ThreadGroup>();
    std::size_t started = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      started += threads->start([this, stop = threads->stop_token()] { run(stop); });
    }
    if (started == 0) return false;
    threads_ = std::move(threads);
    return true;
  }

  // On a stop request the wait returns whether the queue holds a job. With two jobs queued at the
  // stop both are therefore still taken, and a worker returns only when it finds the queue empty.
  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock guard(lock_);
        // The queue is emptied before a stopped worker ends.
        if (!ready_.wait(guard, stop, [this] { return !queue_.empty(); })) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without lock_, so other workers can take jobs and callers can submit meanwhile.
      // Nothing is caught here; dispatch passes its jobs through guarded first.
      job();
    }
  }

  // Guards the queue, both thread group members and closed_. count_ is fixed at construction and
  // read without it.
  std::mutex lock_;
  std::condition_variable_any ready_;
  std::deque<Job> queue_;
  std::shared_ptr<ThreadGroup> threads_;
  std::vector<std::shared_ptr<ThreadGroup>> lingering_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

// One invocation of a lent function awaiting its answer. Whoever removes it from the pending map
// under the lock completes it, which keeps complete to a single call; setting its promise twice
// would throw.
struct Waiter {
  // Called once with the answer's bytes, or with nothing on failure.
  std::function<void(std::optional<std::span<const std::uint8_t>>)> complete;
  // Lets a later invocation recognise a waiter that has gone unanswered for too long.
  std::chrono::steady_clock::time_point registered;
};

// The bridge's process-wide parts, made at first use and never torn down.
struct BridgeHandler {
  // hardware_concurrency may answer 0 when the number is unknown. Thus 0 or 2 gives 4 workers, and
  // 16 gives 16.
  WorkerPool pool{std::max<std::size_t>(4, std::thread::hardware_concurrency())};
  std::mutex pending_lock;
  std::map<std::int32_t, Waiter> pending;
  std::atomic<std::int32_t> next_call_id{1};
};

// Initialisation of the static runs once even when several threads arrive together, and fills the
// engine functions before the handler exists. The handler is deliberately not deleted, so threads
// still running at process exit keep a valid pool and map.
BridgeHandler& handler() {
  static BridgeHandler* instance = [] {
    install_landed_functions(engine_functions());
    return new BridgeHandler;
  }();
  return *instance;
}

std::string failure_text(std::string_view message) {
  std::string text(message);
  if (g_capture_stacks.load()) {
    text += "\n";
    text += state::capture_call_stack();
  }
  return text;
}

// Guards a job: whatever fails inside becomes the call's failure report.
Job guarded(Job job, std::int64_t port) {
  // The lambda is mutable because calling the captured job needs non-const access. The port is
  // captured too, so that a failed job still answers its caller.
  return Job([job = std::move(job), port]() mutable {
    try {
      job();
    } catch (const std::exception& failure) {
      post_failure_report(port, failure_text(std::string("engine.job_failed: ") + failure.what()));
    } catch (...) {
      post_failure_report(port, failure_text("engine.job_failed"));
    }
  });
}

// The data may be shorter than the buffer but not longer: 10 bytes in a buffer of 16 pass, 16 in a
// buffer of 10 do not. A null buffer fails even with both sizes 0.
bool buffer_is_usable(const std::uint8_t* buffer, std::int32_t buffer_size, std::int32_t data_length) {
  return buffer != nullptr && buffer_size >= 0 && data_length >= 0 && data_length <= buffer_size;
}

// Reads an answer frame of a lent function: 0 and the value, ending exactly
// at the data length; anything else is a failure.
template <class T, class Read>
std::optional<T> read_answer(std::span<const std::uint8_t> bytes, std::size_t data_length, Read read) {
  // ok is checked along with the first byte because an empty answer has none to read. The finish
  // check comes after the value, so both truncated answers and trailing bytes are refused.
  state::WireReader in(bytes);
  if (in.u8() != kFrameSuccess || !in.ok()) return std::nullopt;
  T value = read(in);
  if (!in.finish(data_length)) return std::nullopt;
  return value;
}

// Registers the waiter before asking the host, since the answer may arrive on another thread
// before invoke_callback even returns. The returned future is completed by the delivery, by a
// refusal, or by a later invocation that finds the waiter stale.
template <class T, class Read>
std::future<T> invoke(UiCallbackPtr callback, std::vector<std::uint8_t> arguments, T on_failure, Read read) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  // Without a callback the future is ready at once, and no call id or waiter is used.
  if (!callback) {
    promise->set_value(on_failure);
    return answer;
  }
  auto& bridge = handler();
  const std::int32_t call_id = bridge.next_call_id.fetch_add(1);
  const auto now = std::chrono::steady_clock::now();
  // Stale waiters are only collected under the lock and completed after it, because warn calls
  // into the host. The sweep happens on invocation, so an unanswered waiter stays pending until
  // another call comes.
  std::vector<Waiter> stale;
  {
    std::lock_guard guard(bridge.pending_lock);
    // An invocation the UI never answered is given up well after any
    // caller stopped waiting for it.
    for (auto it = bridge.pending.begin(); it != bridge.pending.end();) {
      if (now - it->second.registered > 2 * files::kPlatformCallbackWait) {
        stale.push_back(std::move(it->second));
        it = bridge.pending.erase(it);
      } else {
        ++it;
      }
    }
    // The waiter holds a reference to the callback, so the host is not told to release the UI
    // function while its answer is still awaited.
    bridge.pending[call_id] = Waiter{
        [promise, on_failure, read, callback](std::optional<std::span<const std::uint8_t>> bytes) {
          std::optional<T> value;
          if (bytes) value = read_answer<T>(*bytes, bytes->size(), read);
          promise->set_value(value ? std::move(*value) : on_failure);
        },
        now};
  }
  for (auto& waiter : stale) {
    warn("callback answer never arrived");
    waiter.complete(std::nullopt);
  }
  // The pending lock is not held here, so a delivery can take it while the host call is still
  // running.
  const tarnuvo_host_v1* host = g_host.load();
  const bool accepted =
      host != nullptr && host->invoke_callback != nullptr &&
      host->invoke_callback(host->ctx, callback->handle(), call_id, arguments.data(),
                            static_cast<std::int32_t>(arguments.size())) == 1;
  // The waiter is looked up again because a delivery or another thread's sweep may already have
  // taken it. Completing it only when found avoids setting the promise twice.
  if (!accepted) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard guard(bridge.pending_lock);
      if (auto it = bridge.pending.find(call_id); it != bridge.pending.end()) {
        waiter = std::move(it->second);
        bridge.pending.erase(it);
      }
    }
    if (waiter) waiter->complete(std::nullopt);
  }
  return answer;
}

}  // namespace

// A decode failure uses the codec's own code; the fixed text serves only when the error carries no
// codec data.
std::string_view BridgeError::code() const {
  switch (kind) {
    case BridgeErrorKind::unknown_function: return "engine.unknown_function";
    case BridgeErrorKind::invalid_buffer: return "engine.invalid_buffer";
    case BridgeErrorKind::decode_failed:
      if (const auto* decode = std::get_if<state::WireDecodeError>(&data)) return decode->code();
      return "wire.short_read";
    case BridgeErrorKind::queue_refused: return "engine.queue_refused";
    case BridgeErrorKind::function_unavailable: return "engine.function_unavailable";
    case BridgeErrorKind::job_failed: return "engine.job_failed";
  }
  return "engine.job_failed";
}

// The data held, not the kind, decides the form. A codec failure gives its message alone, id 99
// gives "engine.unknown_function: 99", and an error without data gives just its code.
std::string BridgeError::report() const {
  if (const auto* decode = std::get_if<state::WireDecodeError>(&data)) return decode->message();
  std::string text(code());
  if (const auto* id = std::get_if<std::int32_t>(&data)) text += ": " + std::to_string(*id);
  if (const auto* what = std::get_if<std::string>(&data)) text += ": " + *what;
  return text;
}

void install_host(const tarnuvo_host_v1* host) {
  if (host == nullptr) {
    g_host.store(nullptr);
    return;
  }
  // Every copy stays alive until the process ends: a post running on another
  // thread may still read an earlier one. The same functions installed again
  // (a restarted interface) reuse their copy.
  static auto* copies = new std::vector<std::unique_ptr<const tarnuvo_host_v1>>;
  static std::mutex copies_lock;
  std::lock_guard guard(copies_lock);
  const auto same = std::find_if(copies->begin(), copies->end(), [host](const auto& copy) {
    return copy->ctx == host->ctx && copy->post_frame == host->post_frame &&
           copy->invoke_callback == host->invoke_callback && copy->release_callback == host->release_callback &&
           copy->log_warning == host->log_warning;
  });
  if (same != copies->end()) {
    g_host.store(same->get());
    return;
  }
  // Each copy has its own allocation, so growth of the vector does not move the struct that g_host
  // points to.
  copies->push_back(std::make_unique<const tarnuvo_host_v1>(*host));
  g_host.store(copies->back().get());
}

bool host_installed() { return g_host.load() != nullptr; }

void warn(std::string_view text) {
  const tarnuvo_host_v1* host = g_host.load();
  if (host == nullptr || host->log_warning == nullptr) return;
  // The host takes a C string, and a string_view need not end in a zero byte, hence the copy.
  const std::string line(text);
  host->log_warning(host->ctx, line.c_str());
}

bool post_frame(std::int64_t port, std::span<const std::uint8_t> frame) {
  const tarnuvo_host_v1* host = g_host.load();
  if (host == nullptr || host->post_frame == nullptr) return false;
  // The host gets its own copy of the frame, so callers may pass temporary bytes. One byte is
  // allocated for an empty frame because malloc(0) may return null, which would read as a failure.
  // After acceptance the copy belongs to the host; after a refusal it is freed here.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(frame.size(), 1)));
  if (bytes == nullptr) return false;
  if (!frame.empty()) std::memcpy(bytes, frame.data(), frame.size());
  if (host->post_frame(host->ctx, port, bytes, static_cast<std::int32_t>(frame.size())) == 1) return true;
  std::free(bytes);
  warn("frame refused by port " + std::to_string(port));
  return false;
}

bool post_failure_report(std::int64_t port, std::string_view text) {
  state::WireWriter out;
  out.u8(kFrameFailure);
  out.text(text);
  return post_frame(port, out.bytes());
}

// Runs when the last shared reference goes, on whichever thread drops it. Work that still posts
// items must therefore hold a reference, or the end frame would come first.
StreamSink::~StreamSink() {
  const std::uint8_t end = kFrameStreamEnd;
  post_frame(port_, std::span(&end, 1));
}

bool StreamSink::post(std::span<const std::uint8_t> item) { return post_frame(port_, item); }

std::optional<std::int64_t> parse_stream_port(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Rejects an empty text, a lone sign, spaces and a second sign such as "--5" before any
  // conversion.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign so that the smallest value fits.
  std::string signed_text = negative ? std::string("-").append(digits) : std::string(digits);
  std::int64_t value = 0;
  // from_chars accepts a minus but no plus, so only a minus was put back: "+7" is parsed as "7".
  // "-9223372036854775808" fits, while the same digits without the sign are out of range and give
  // nothing.
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// May run on any thread that drops the last reference, including one completing a waiter. With no
// host installed there is nobody to tell.
UiCallback::~UiCallback() {
  const tarnuvo_host_v1* host = g_host.load();
  if (host != nullptr && host->release_callback != nullptr) host->release_callback(host->ctx, handle_);
}

std::future<std::string> invoke_text_callback(UiCallbackPtr callback, std::vector<std::uint8_t> arguments,
                                              std::string on_failure) {
  return invoke<std::string>(std::move(callback), std::move(arguments), std::move(on_failure),
                             [](state::WireReader& in) { return in.text(); });
}

std::future<bool> invoke_bool_callback(UiCallbackPtr callback, std::vector<std::uint8_t> arguments, bool on_failure) {
  return invoke<bool>(std::move(callback), std::move(arguments), on_failure,
                      [](state::WireReader& in) { return in.boolean(); });
}

std::size_t pending_callback_count() {
  auto& bridge = handler();
  std::lock_guard guard(bridge.pending_lock);
  return bridge.pending.size();
}

// Takes over the buffer and frees it once decoding is done, before the job is queued. Decoded
// arguments must therefore own their data and not point into the buffer.
void dispatch(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer, std::int32_t buffer_size,
              std::int32_t data_length) {
  try {
    auto& bridge = handler();
    // When both the id and the buffer are bad, the unknown id is the one reported.
    if (!buffer_is_usable(buffer, buffer_size, data_length) || !find_function(function_id)) {
      std::free(buffer);
      const BridgeError error = find_function(function_id)
                                    ? BridgeError{BridgeErrorKind::invalid_buffer, std::monostate{}}
                                    : BridgeError{BridgeErrorKind::unknown_function, function_id};
      post_failure_report(reply_port, error.report());
      return;
    }
    // The reader spans the whole buffer while the data length goes along separately, so
    // decode_call can check that the arguments end exactly there.
    Result<Job, BridgeError> job = [&] {
      state::WireReader in(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(buffer_size)));
      return decode_call(function_id, reply_port, in, static_cast<std::size_t>(data_length));
    }();
    std::free(buffer);
    // Cleared so that a later exception does not free the buffer again in the handlers below;
    // freeing null does nothing.
    buffer = nullptr;
    if (!job) {
      post_failure_report(reply_port, job.error().report());
      return;
    }
    // Refused after stop_workers, or when no worker could be started. The job never runs then, so
    // the answer has to be posted here.
    if (!bridge.pool.submit(guarded(std::move(*job), reply_port))) {
      post_failure_report(reply_port, BridgeError{BridgeErrorKind::queue_refused, std::monostate{}}.report());
    }
  } catch (const std::exception& failure) {
    std::free(buffer);
    post_failure_report(reply_port, std::string("engine.dispatch_failed: ") + failure.what());
  } catch (...) {
    std::free(buffer);
    post_failure_report(reply_port, "engine.dispatch_failed");
  }
}

void deliver_callback_output(std::int32_t call_id, std::uint8_t* buffer, std::int32_t buffer_size,
                             std::int32_t data_length) {
  try {
    auto& bridge = handler();
    // The waiter is removed under the lock and completed outside it, on the host's calling thread.
    // An id that is no longer pending, as after a second answer or a sweep, only has its buffer
    // freed.
    std::optional<Waiter> waiter;
    {
      std::lock_guard guard(bridge.pending_lock);
      if (auto it = bridge.pending.find(call_id); it != bridge.pending.end()) {
        waiter = std::move(it->second);
        bridge.pending.erase(it);
      }
    }
    if (!waiter) {
      std::free(buffer);
      return;
    }
    if (buffer_is_usable(buffer, buffer_size, data_length)) {
      // The reader may look at the whole buffer; the end check holds it to
      // the data length.
      waiter->complete(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(data_length)));
    } else {
      // An unusable buffer still completes the waiter, so the caller's future yields its
      // on_failure value.
      waiter->complete(std::nullopt);
    }
    std::free(buffer);
  } catch (...) {
    std::free(buffer);
  }
}

bool stack_capture_enabled() { return g_capture_stacks.load(); }
void enable_stack_capture() { g_capture_stacks.store(true); }

// The configured size, available before the first job has started any thread.
std::size_t worker_count() { return handler().pool.count(); }

bool stop_workers(std::chrono::nanoseconds limit) { return handler().pool.stop(limit); }

bool stop_engine() {
  // First the calls already queued (an engine start among them) run and no
  // later one is taken; then the engine stops.
  bool stopped = stop_workers(runtime::kEngineStopLimit);
  // The engine stop is the left operand so that it runs even when the workers missed their limit.
  // Each of the two steps gets the full limit for itself.
  return runtime::stop_dashboard_engine(runtime::kEngineStopLimit) && stopped;
}

}  // namespace tarnuvo::ffi
