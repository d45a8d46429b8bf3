#pragma once
// The main program's end of the `tarnuvo/clipboard` channel.
//
// `readClipboardImage` ({"stagingDir": absolute folder}) answers a status
// map: files, a staged image, or why not. `writeClipboard` ({"path":
// absolute file, "isText": bool}, or {"text": the text itself, at most
// 1 MiB} from the UI's copy controls) answers "ok" or "error:" + a code.
// Any other method is not implemented. Answers are always success values.
//
// Threads: calls arrive on the UI thread, which also writes the clipboard
// (raw MIME data only). With a reader (Options), the clipboard is read on the
// worker, so the UI thread never waits for another program; without one the
// UI thread takes a snapshot. Every file, decode and encode step runs on
// one worker thread, one job at a time in arrival order; at most 16 jobs
// wait, and a call beyond that is answered busy at once. Finished jobs queue
// their answers; the first of a batch wakes the UI thread through an event
// descriptor it watches, and the UI thread answers the whole batch there.
// (The worker never touches a Qt object.)
//
// Stop (also the destructor): the channel's handler goes first (so calls
// still waiting are answered not implemented by the messenger, once), then
// the waiting jobs are dropped, the worker finishes its current job and
// ends, and undelivered answers are dropped.
#include <QSocketNotifier>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tarnuvo/common/unique_fd.hpp"
#include "tarnuvo/host/clipboard/clipboard_reader.hpp"
#include "tarnuvo/host/clipboard/system_clipboard.hpp"
#include "tarnuvo/host/host_channels.hpp"
#include "tarnuvo/host/images/staging.hpp"
#include "tarnuvo/ui/channel/method_channel.hpp"

namespace tarnuvo::host {

class ClipboardBridge {
 public:
  static constexpr std::size_t kMaxWaitingJobs = 16;

  struct Options {
    StagingEnv staging;
    FileSystem* fs = &file_system();
    // Runs on the worker before each job (tests hold the worker with it).
    std::function<void()> before_job;
    // What readClipboardImage reads through, on the worker (the program's
    // is the X clipboard over a connection of its own); must outlive the
    // bridge. Without one the UI thread takes a snapshot of the clipboard.
    ClipboardReader* reader = nullptr;
  };

  // Installs the handler on `channel` (the host side of tarnuvo/clipboard)
  // and starts the worker, on the UI thread. `clipboard` must outlive the
  // bridge. Throws std::system_error when the worker or its wake-up
  // descriptor cannot be made.
  ClipboardBridge(ui::MethodChannel channel, SystemClipboard& clipboard, Options options);
  ClipboardBridge(ui::MethodChannel channel, SystemClipboard& clipboard);
  // Without a channel of its own: the owner routes calls to `handle_call`
  // and stops routing them before `stop` (see ClipboardChannel).
  ClipboardBridge(SystemClipboard& clipboard, Options options);
  ~ClipboardBridge();
  ClipboardBridge(const ClipboardBridge&) = delete;
  ClipboardBridge& operator=(const ClipboardBridge&) = delete;

  void stop();

  // The method handler; UI thread.
  void handle_call(const ui::MethodCall& call, ui::MethodResponder responder);

 private:
  // What a job yields: an answer, or a step that the UI thread runs on the
  // clipboard and whose result is the answer.
  struct Outcome {
    ui::Value answer;
    std::function<ui::Value(SystemClipboard&)> on_ui;
  };
  using Job = std::function<Outcome()>;
  struct Waiting {
    std::uint64_t id;
    Job job;
  };
  struct Finished {
    std::uint64_t id;
    Outcome outcome;
  };

  bool has_room();
  void post_job(Job job, ui::MethodResponder responder, ui::Value busy);
  void worker_loop();
  void run_completions();

  std::optional<ui::MethodChannel> channel_;
  SystemClipboard* clipboard_;
  Options options_;
  UniqueFd wake_;  // eventfd: the worker's "answers are waiting"
  std::unique_ptr<QSocketNotifier> wake_watch_;  // UI thread

  std::mutex job_mutex_;
  std::condition_variable job_ready_;
  std::deque<Waiting> jobs_;
  bool stopping_ = false;

  std::mutex done_mutex_;
  std::deque<Finished> done_;

  // UI thread only: the calls waiting for their answers, by job id.
  std::map<std::uint64_t, ui::MethodResponder> responders_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;

  std::thread worker_;
};

// The bridge registered in the clipboard table of the program's channels:
// both methods route to it. Destruction removes them first (calls still
// waiting are then answered not implemented by the messenger, once), then
// stops the bridge.
class ClipboardChannel {
 public:
  ClipboardChannel(HostChannels& channels, SystemClipboard& clipboard, ClipboardBridge::Options options = {});
  ~ClipboardChannel();
  ClipboardChannel(const ClipboardChannel&) = delete;
  ClipboardChannel& operator=(const ClipboardChannel&) = delete;

  ClipboardBridge& bridge() { return bridge_; }

 private:
  HostChannels* channels_;
  ClipboardBridge bridge_;
};

// A text argument of a call by key: the string when the arguments are a map
// holding a text there.
std::optional<std::string> find_string_argument(const ui::Value& arguments, std::string_view key);

}  // namespace tarnuvo::host
