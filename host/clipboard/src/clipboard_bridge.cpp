/*
 * Answers the clipboard channel's read and write calls while keeping file and image work off the
 * UI thread. handle_call checks the arguments on the UI thread and queues a job; one worker runs
 * the jobs in order and queues their outcomes. An eventfd then wakes the UI thread, where
 * run_completions carries out any clipboard write and sends the answer. Each queue has its own
 * mutex, while the responders stay on the UI thread and are matched to outcomes by id.
 */
#include "tarnuvo/host/clipboard/clipboard_bridge.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "tarnuvo/host/clipboard/clipboard_jobs.hpp"
#include "tarnuvo/host/images/status_map.hpp"

namespace tarnuvo::host {
namespace {

constexpr std::string_view kRead = "readClipboardImage";
constexpr std::string_view kWrite = "writeClipboard";

// An absolute path without NUL (a NUL would cut the path the system sees).
bool usable_path(const std::optional<std::string>& text) {
  return text && !text->empty() && text->find('\0') == std::string::npos &&
         std::filesystem::path(*text).is_absolute();
}

}  // namespace

// Gives a copy of the text, or nothing when the arguments are not a map, the key is absent or its
// value is not text. An empty text is still returned, so a caller that cannot use one must check
// for it.
std::optional<std::string> find_string_argument(const ui::Value& arguments, std::string_view key) {
  const ui::ValueMap* map = arguments.as_map();
  const ui::Value* value = map != nullptr ? map->find(key) : nullptr;
  const std::string* text = value != nullptr ? value->as_text() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

ClipboardBridge::ClipboardBridge(ui::MethodChannel channel, SystemClipboard& clipboard, Options options)
    : ClipboardBridge(clipboard, std::move(options)) {
  channel_.emplace(std::move(channel));
  // Installed last: a call may post a job at once, and that needs the worker and the wake-up which
  // the delegated constructor has set up.
  channel_->set_method_call_handler(
      [this](ui::MethodCall call, ui::MethodResponder responder) { handle_call(call, std::move(responder)); });
}

ClipboardBridge::ClipboardBridge(SystemClipboard& clipboard, Options options)
    : clipboard_(&clipboard), options_(std::move(options)) {
  if (options_.fs == nullptr) options_.fs = &file_system();
  // Staging falls back to the file system chosen above, so setting options.fs alone covers both
  // file reads and staging.
  if (options_.staging.fs == nullptr) options_.staging.fs = options_.fs;
  if (!options_.staging.clock) options_.staging.clock = Clock::system();
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // The notifier fires on the thread that creates it, so the bridge must be built on the UI thread
  // for completions to run there.
  wake_watch_ = std::make_unique<QSocketNotifier>(wake_.get(), QSocketNotifier::Read);
  QObject::connect(wake_watch_.get(), &QSocketNotifier::activated, [this] {
    std::uint64_t count = 0;
    // Reading sets the counter back to zero; otherwise the notifier would keep firing. It must
    // come before the drain: an answer queued after the drain writes a new wake-up, which a later
    // read could swallow.
    [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
    run_completions();
  });
  // Started last, because the loop uses the options and the eventfd prepared above.
  worker_ = std::thread([this] { worker_loop(); });
}

ClipboardBridge::ClipboardBridge(ui::MethodChannel channel, SystemClipboard& clipboard)
    : ClipboardBridge(std::move(channel), clipboard, Options{}) {}

ClipboardBridge::~ClipboardBridge() { stop(); }

// Runs on the UI thread and does nothing the second time, so the destructor may follow an explicit
// stop. Waiting jobs are dropped unrun.
void ClipboardBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  // No call reaches the bridge from here on; the calls still waiting are
  // answered "not implemented" by the messenger, once.
  if (channel_) channel_->set_method_call_handler(nullptr);
  {
    std::lock_guard lock(job_mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  job_ready_.notify_all();
  // The worker looks at stopping_ only between jobs, so this waits for a running job to end.
  // Afterwards nothing else adds to done_ or writes to the eventfd, and both can be taken down.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(done_mutex_);
    done_.clear();
  }
  responders_.clear();
  wake_watch_.reset();
}

void ClipboardBridge::handle_call(const ui::MethodCall& call, ui::MethodResponder responder) {
  if (call.method == kRead) {
    const auto folder = find_string_argument(call.arguments, "stagingDir");
    if (!usable_path(folder)) return responder.success(make_status_code_result("error", "invalid_args"));
    const ui::Value busy = make_status_code_result("error", "clipboard_busy");
    // A call that would be refused does not read the clipboard.
    if (!has_room()) return responder.success(busy);
    // With a reader the clipboard is read inside the job, on the worker. Without one, the snapshot
    // has to be taken here, on the UI thread, before the job is queued.
    if (ClipboardReader* reader = options_.reader) {
      post_job(
          [reader, folder = std::filesystem::path(*folder), env = options_.staging] {
            return Outcome{read_clipboard_for_send(*reader, folder, env), nullptr};
          },
          std::move(responder), busy);
      return;
    }
    auto snapshot = std::make_shared<const ClipboardSnapshot>(clipboard_->read());
    post_job(
        [snapshot, folder = std::filesystem::path(*folder), env = options_.staging] {
          return Outcome{read_clipboard_for_send(*snapshot, folder, env), nullptr};
        },
        std::move(responder), busy);
    return;
  }
  if (call.method == kWrite) {
    const auto path = find_string_argument(call.arguments, "path");
    const ui::ValueMap* map = call.arguments.as_map();
    // The UI's copy controls hand the text itself: written in its turn
    // after the writes before it, through the same claim.
    if (auto text = find_string_argument(call.arguments, "text"); text && map->find("path") == nullptr) {
      post_job(
          [bytes = std::make_shared<const ClipboardBytes>(text->begin(), text->end())] {
            if (bytes->size() > kMaxClipboardTextBytes) return Outcome{ui::Value("error:too_large"), nullptr};
            // The second member is run later by run_completions on the UI thread, and its result
            // replaces the empty answer given here. The shared bytes live as long as that function
            // does.
            return Outcome{ui::Value(), [bytes](SystemClipboard& clipboard) {
                             return ui::Value(clipboard.write_text(*bytes) ? "ok" : "error:failed");
                           }};
          },
          std::move(responder), ui::Value("error:busy"));
      return;
    }
    const ui::Value* is_text_value = map != nullptr ? map->find("isText") : nullptr;
    const std::optional<bool> is_text = is_text_value != nullptr ? is_text_value->as_bool() : std::nullopt;
    // isText has to be a real boolean; a missing one is refused, not taken as false.
    if (!usable_path(path) || !is_text) return responder.success(ui::Value("error:failed"));
    FileSystem* fs = options_.fs;
    Job job;
    if (*is_text) {
      job = [file = std::filesystem::path(*path), fs] {
        auto text = prepare_text_write(file, *fs);
        if (!text) return Outcome{ui::Value(text.error().answer()), nullptr};
        auto bytes = std::make_shared<const ClipboardBytes>(std::move(*text));
        return Outcome{ui::Value(), [bytes](SystemClipboard& clipboard) {
                         return ui::Value(clipboard.write_text(*bytes) ? "ok" : "error:failed");
                       }};
      };
    } else {
      job = [file = std::filesystem::path(*path), fs] {
        auto image = prepare_image_write(file, *fs);
        if (!image) return Outcome{ui::Value(image.error().answer()), nullptr};
        auto ready = std::make_shared<const ClipboardImage>(std::move(*image));
        return Outcome{ui::Value(), [ready](SystemClipboard& clipboard) {
                         return ui::Value(clipboard.write_image(ready->png, ready->bmp) ? "ok" : "error:failed");
                       }};
      };
    }
    post_job(std::move(job), std::move(responder), ui::Value("error:busy"));
    return;
  }
  responder.not_implemented();
}

// The bridge is built without a channel of its own; both methods are registered on the shared
// clipboard channel and forwarded to it.
ClipboardChannel::ClipboardChannel(HostChannels& channels, SystemClipboard& clipboard,
                                   ClipboardBridge::Options options)
    : channels_(&channels), bridge_(clipboard, std::move(options)) {
  for (std::string_view method : {kRead, kWrite}) {
    channels_->clipboard().set(std::string(method), [this](ui::MethodCall call, ui::MethodResponder responder) {
      bridge_.handle_call(call, std::move(responder));
    });
  }
}

ClipboardChannel::~ClipboardChannel() {
  // The handlers hold a pointer to this object, so they are removed before the bridge stops and is
  // destroyed.
  for (std::string_view method : {kRead, kWrite}) channels_->clipboard().set(std::string(method), nullptr);
  bridge_.stop();
}

// The answer still holds when post_job runs: jobs are added on the calling thread only, and the
// worker can only make more room.
bool ClipboardBridge::has_room() {
  std::lock_guard lock(job_mutex_);
  return !stopping_ && jobs_.size() < kMaxWaitingJobs;
}

void ClipboardBridge::post_job(Job job, ui::MethodResponder responder, ui::Value busy) {
  const std::uint64_t id = ++next_id_;
  {
    std::unique_lock lock(job_mutex_);
    if (stopping_ || jobs_.size() >= kMaxWaitingJobs) {
      // Unlocked first, so that the responder's code does not run while the worker is kept from
      // the queue.
      lock.unlock();
      responder.success(std::move(busy));
      return;
    }
    jobs_.push_back(Waiting{id, std::move(job)});
  }
  // Stored after the job is already visible to the worker, yet in time: completions run on this
  // same thread, so none can look for the id before this function returns.
  responders_.emplace(id, std::move(responder));
  job_ready_.notify_one();
}

void ClipboardBridge::worker_loop() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(job_mutex_);
      job_ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (options_.before_job) options_.before_job();
    Outcome outcome = next.job();
    bool first = false;
    {
      std::lock_guard lock(done_mutex_);
      done_.push_back(Finished{next.id, std::move(outcome)});
      first = done_.size() == 1;
    }
    // One wake-up covers every answer queued until the UI thread drains the
    // queue.
    if (first) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
  }
}

void ClipboardBridge::run_completions() {
  std::deque<Finished> batch;
  {
    std::lock_guard lock(done_mutex_);
    // Taking the whole queue at once keeps the lock short, so the worker can queue more while the
    // answers are sent.
    batch.swap(done_);
  }
  for (auto& finished : batch) {
    auto it = responders_.find(finished.id);
    if (it == responders_.end()) continue;
    // Moved out and erased before any outside code runs, so a new call arriving meanwhile may
    // change responders_ without harm to this iterator.
    ui::MethodResponder responder = std::move(it->second);
    responders_.erase(it);
    // Outcomes arrive in the order the jobs were posted, so of two writes the later call's content
    // is the one put on the clipboard last.
    ui::Value answer = finished.outcome.on_ui ? finished.outcome.on_ui(*clipboard_) : std::move(finished.outcome.answer);
    responder.success(std::move(answer));
  }
}

}  // namespace tarnuvo::host
