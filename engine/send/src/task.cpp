/*
 * Carries one send from its selection to its end: it prepares the sources off the session
 * coroutine, runs sessions until one ends for good, and then settles what to report, store and
 * release. The phases run strictly in that order within one task object, and a failure skips
 * straight to the conclusion. The retained command in the engine context links attempts, since
 * preparation reads its link policy and staged folder and the conclusion keeps or drops it. If no
 * runtime is running, the spawning function records the failure and gives the leases back itself.
 */
#include "tarnuvo/send/task.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnuvo/async/sync.hpp"
#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/files/leases.hpp"
#include "tarnuvo/runtime/engine_thread.hpp"
#include "tarnuvo/send/preparation.hpp"
#include "tarnuvo/send/staging.hpp"
#include "tarnuvo/state/diagnostics.hpp"
#include "tarnuvo/state/failure_report.hpp"
#include "tarnuvo/state/retained_send.hpp"
#include "tarnuvo/state/transfer_tasks.hpp"

namespace tarnuvo::send {

namespace {

// An item whose path starts with one of these stands for a lease instead of a path, and one such
// item makes the whole selection count as leased.
constexpr std::string_view kLeasePrefixes[] = {"native-fd:v1:", "native-dir:v1:", "native-dir-file:v1:"};

// The end of a phase that failed: its error and the links a refused
// selection holds.
struct TaskFailure {
  StageError error;
  std::optional<state::SymlinkSummary> links;
  // The entry of the selection the failure is about, named in its detail.
  std::string entry;
};

TaskFailure source_failure(std::string code) {
  return TaskFailure{stage_error_with_code("source_validation", std::move(code)), std::nullopt, {}};
}

TaskFailure source_failure(const SendError& error) {
  TaskFailure failure{error.to_stage_error("source_validation"), std::nullopt, error.entry()};
  // Only refused links bring counts along; for any other error `links` stays empty.
  if (const auto* refused = std::get_if<LinksRefused>(&error.data())) {
    failure.links = state::SymlinkSummary{refused->links.linked_packages, refused->links.loose_links,
                                          refused->links.omitted_count};
  }
  return failure;
}

std::vector<files::SelectedFileMetadata> copy_items(const state::StartSendCommand& command) { return command.items; }

// Codes after which a send keeps its leases, staged package and command for
// a retry.
bool keeps_sources_for_retry(std::string_view code) {
  // These codes concern the peer or the connection, so the same sources can serve another attempt.
  // A code such as text.invalid_source is not listed, and leased sources are then released.
  return code == "connection.peer_unavailable" || code == "connection.peer_unreachable" ||
         code == "transfer.offer_rejected" || code == "lifecycle.receive_unavailable" || code == "transport.io" ||
         code == "transport.closed" || code == "transport.timeout" || code == "transport.tls_handshake";
}

// Serves a single run: preparation and sessions move values onward, and the coroutines reach the
// members through `this`, so the object must outlive run().
class SendTask {
 public:
  SendTask(async::TaskScope scope, std::string transfer_id, state::StartSendCommand command,
           std::shared_ptr<state::EngineContext> context, bool native_leases, SendTaskOptions options)
      : scope_(std::move(scope)),
        id_(std::move(transfer_id)),
        command_(std::move(command)),
        context_(std::move(context)),
        native_leases_(native_leases),
        options_(std::move(options)) {}

  asio::awaitable<void> run() {
    auto preparing = prepare();
    auto prepared = co_await std::move(preparing);
    // Errors are collected here instead of returned, so that the conclusion runs after a failed
    // phase as well as after a success.
    std::optional<TaskFailure> failure;
    if (!prepared) {
      failure = std::move(prepared.error());
    } else {
      auto sessions = run_sessions(std::move(*prepared));
      auto ended = co_await std::move(sessions);
      if (!ended) failure = TaskFailure{std::move(ended.error()), std::nullopt};
    }
    auto concluding = conclude(std::move(failure));
    co_await std::move(concluding);
  }

 private:
  asio::awaitable<Result<PreparedSend, TaskFailure>> prepare() {
    // The first item alone decides whether the send counts as text or clipboard; an empty
    // selection is neither.
    const bool is_text = !command_.items.empty() && command_.items.front().is_text;
    const bool is_clipboard = !command_.items.empty() && command_.items.front().is_clipboard;
    state::set_transfer_status(id_, state::TransferTaskStatus::preparing, 0);
    state::log_engine_event("SEND sources_preparing transfer_id=" + id_ + " text=" + (is_text ? "true" : "false") +
                            " clipboard=" + (is_clipboard ? "true" : "false"));

    PrepareSendInput input;
    input.transfer_id = id_;
    input.sources = copy_items(command_);
    input.context = context_;
    input.kept = std::make_shared<KeptSources>(options_.kept_sources, state::open_files_of(*context_));
    // The input is moved into the job below, so the shared pointer is copied now. The prepared
    // send then holds the same kept sources that the job fills or uses.
    auto kept = input.kept;
    // A retained command brings back the link policy and the staged folder of an earlier attempt,
    // so finished archives can be used again. Without one the input keeps its defaults.
    context_->retained_sources.with([&](const auto& retained) {
      const auto it = retained.find(id_);
      if (it == retained.end() || !it->second) return;
      input.link_policy = it->second->link_policy;
      input.staging_folder = it->second->staged_package;
    });
    // Copied for the log line below, because `input` is moved from in the next statement.
    const std::uint8_t link_policy = input.link_policy;
    auto job = [input = std::move(input)]() mutable { return prepare_send_sources_job(std::move(input)); };
    auto collecting = scope_.runtime().run_blocking(std::move(job), std::string("collect_send_sources"));
    auto collected = co_await std::move(collecting);
    // There are two layers of failure: the blocking job gave no result at all, or it ran and its
    // `records` hold the reason for refusing.
    if (!collected) co_return fail(source_failure(std::string("session.blocking_task")));
    if (!collected->records) co_return fail(source_failure(collected->records.error()));
    PreparedSend prepared;
    prepared.records = std::move(*collected->records);
    prepared.kept = std::move(kept);
    prepared.is_text = is_text;
    prepared.is_clipboard = is_clipboard;
    prepared.send_type = command_.content_kind;
    state::log_engine_event("SEND sources_ready transfer_id=" + id_ + " entries=" +
                            std::to_string(prepared.records.size()) + " link_policy=" + std::to_string(link_policy));

    if (is_text) {
      if (prepared.records.empty() || !prepared.records.front().source) {
        co_return fail(source_failure(std::string("text.invalid_source")));
      }
      // The source is captured by value because the read runs as a blocking job; the file system
      // is passed by pointer and belongs to the context this task keeps alive.
      auto reading = scope_.runtime().run_blocking(
          [source = *prepared.records.front().source, fs = &state::file_system_of(*context_)] {
            return read_text_preview_job(source, *fs);
          },
          std::string("read_text_preview"));
      auto read = co_await std::move(reading);
      if (!read) co_return fail(source_failure(std::string("text.invalid_source")));
      // The outer check covers the job, this one the read itself, whose own error is passed on.
      if (!*read) co_return fail(source_failure(read->error()));
      prepared.text_preview = std::move(**read);
      state::set_transfer_text_preview(id_, *prepared.text_preview);
    }

    auto total = check_send_sizes(prepared.records, is_text, is_clipboard);
    if (!total) co_return fail(source_failure(total.error()));
    prepared.total_bytes = *total;
    state::set_transfer_task_total(id_, prepared.total_bytes);
    co_return prepared;
  }

  // Owns the prepared send for all attempts. Each session gets only a pointer to it, so it has to
  // stay in this coroutine's frame until the last attempt has ended.
  asio::awaitable<Result<void, StageError>> run_sessions(PreparedSend prepared) {
    async::Timers timers = scope_.runtime().timers();
    if (!timers) timers = async::TimerSource::system();
    // The deadline is set once, before the first attempt, so the limit covers the whole wait and
    // does not start again with each retry.
    const Clock::SteadyTime deadline = async::deadline_after(timers, options_.receiver_wait_limit);
    for (;;) {
      SendSessionInput input{scope_,           context_,      id_,           command_.peer_id,
                             &prepared,        options_.connector, options_.route, options_.echo,
                             options_.notice_pause};
      auto attempt = run_send_session(std::move(input));
      auto ended = co_await std::move(attempt);
      if (ended) co_return ended;
      StageError error = std::move(ended.error());
      // Only these two codes lead to another attempt here. Others, such as transport.timeout, end
      // the loop at once, even where the sources are kept for a later retry.
      const bool unready = error.code() == "lifecycle.receive_unavailable" || error.code() == "transport.tls_handshake";
      // The deadline is looked at only after a failure, so there is always a first attempt, and a
      // running attempt is not cut off by it.
      if (!unready || timers->clock().steady_now() >= deadline) co_return fail(std::move(error));

      state::log_engine_event("SEND peer_foreground_wait transfer_id=" + id_ + " stage=" + std::string(error.stage()) +
                              " code=" + error.code());
      // The failure is stored before the pause, while the task status then shows the send as
      // retrying with the waiting code.
      persist_send_failure(*context_, id_, error.code());
      state::set_transfer_status(id_, state::TransferTaskStatus::retrying, 0,
                                 std::string(state::kWaitingForReceiverCode));
      const async::WakeSignal::Ticket route_ticket = context_->wake_signal->listen();
      auto pause = async::elapsed_after(timers, options_.receiver_retry_pause);
      auto route_change = route_ticket.wait();
      auto cancel = wait_for_transfer_cancel(context_, id_);
      auto woken = co_await async::select(std::move(pause), std::move(route_change), std::move(cancel));
      // Index 2 is the cancel wait. The end of the pause (0) or a route change (1) simply starts
      // the next attempt.
      if (woken.has<2>()) co_return fail(stage_error("connection", "transfer.cancelled"));
    }
  }

  // A success and a cancellation release everything. Other failures are recorded, and then the
  // leases are either kept or released according to the code.
  asio::awaitable<void> conclude(std::optional<TaskFailure> failure) {
    if (!failure) {
      // This drops the retained command for path selections too. For a leased selection
      // release_sources tries it again and finds no entry.
      release_staged_package_entry(*context_, id_);
      auto releasing = release_sources();
      co_await std::move(releasing);
      co_return;
    }
    const StageError& error = failure->error;
    if (error.code() == "transfer.cancelled") {
      state::log_engine_event("SEND session_cancelled transfer_id=" + id_ + " stage=" + std::string(error.stage()));
      auto kept = context_->retained_sources.with([&](auto& retained) -> std::optional<state::RetainedSendCommand> {
        const auto it = retained.find(id_);
        if (it == retained.end() || !it->second || !it->second->staged_package) return std::nullopt;
        // The copy must be made before the reset, since it carries the folder path to the removal
        // below. The record in the map stays but no longer names a folder that is about to go.
        state::RetainedSendCommand copy = *it->second;
        it->second->staged_package.reset();
        return copy;
      });
      if (kept) release_staged_package(*context_, id_, *kept);
      auto releasing = release_sources();
      co_await std::move(releasing);
      co_return;
    }
    std::string cause = error.message();
    // The entry is added to the message only; code and stage stay as they are, and the decisions
    // below depend on them.
    if (!failure->entry.empty()) cause += " Entry: " + failure->entry;
    state::record_transfer_failure(id_, error.code(), error.stage(), std::move(cause), failure->links);
    // A lost connection that no resume took up stays stored as waiting for
    // its peer, so the next start resumes it.
    const bool left_waiting = error.stage() == "payload_resume" && is_connection_loss(error.code());
    if (!left_waiting) persist_send_failure(*context_, id_, error.code());
    if (!native_leases_) co_return;  // the retained command stays for a retry
    if (keeps_sources_for_retry(error.code())) {
      state::log_engine_event("SEND sources_retained transfer_id=" + id_ + " code=" + error.code());
      co_return;
    }
    state::log_engine_event("SEND sources_released transfer_id=" + id_ + " code=" + error.code());
    auto releasing = release_sources();
    co_await std::move(releasing);
  }

  // Gives back a selection's leases; nothing for a selection of paths.
  asio::awaitable<void> release_sources() {
    if (!native_leases_) co_return;
    files::release_leases_for(id_);
    // The job gets its own copy of the id. Its result is ignored, so the staged package is
    // released even if this step fails.
    auto releasing = scope_.runtime().run_blocking([owner = id_] { files::release_selection_leases(owner); },
                                                   std::string("release_selection_leases"));
    (void)co_await std::move(releasing);
    release_staged_package_entry(*context_, id_);
  }

  async::TaskScope scope_;
  std::string id_;
  state::StartSendCommand command_;
  std::shared_ptr<state::EngineContext> context_;
  bool native_leases_ = false;
  SendTaskOptions options_;
};

}  // namespace

bool selection_has_leases(const state::StartSendCommand& command) {
  for (const auto& item : command.items) {
    for (const auto prefix : kLeasePrefixes) {
      if (item.path.starts_with(prefix)) return true;
    }
  }
  return false;
}

// Folders add nothing to the total, while the clipboard rule below still counts them as records.
Result<std::uint64_t, SendError> check_send_sizes(const std::vector<ManifestRecord>& records, bool is_text,
                                                  bool is_clipboard) {
  std::uint64_t total = 0;
  for (const auto& record : records) {
    if (record.is_directory) continue;
    if (record.size > kMaxSendBytes) return fail(SendError::code_only("selection.file_too_large"));
    // Comparing with the room left avoids a sum that wraps: at a total of 10, the largest size
    // accepted here is UINT64_MAX - 10. The limit for the whole send is applied after the loop,
    // and a total equal to it passes.
    if (record.size > UINT64_MAX - total) return fail(SendError::code_only("selection.total_overflow"));
    total += record.size;
  }
  if (total > kMaxSendBytes) return fail(SendError::code_only("selection.total_too_large"));
  // A clipboard item that is not text must be one file of 1 to kMaxClipboardBytes bytes. An empty
  // file fails on the total of 0, and a file beside a folder fails because there are two records.
  if (is_clipboard && !is_text) {
    const bool one_file = records.size() == 1 && !records.front().is_directory;
    if (!one_file || total < 1 || total > kMaxClipboardBytes) return fail(SendError::code_only("clipboard.invalid_source"));
  }
  return total;
}

asio::awaitable<void> send_transfer_task(async::TaskScope scope, std::string transfer_id,
                                         state::StartSendCommand command,
                                         std::shared_ptr<state::EngineContext> context, bool native_leases,
                                         SendTaskOptions options) {
  // The task lives in this coroutine's frame and so outlasts run(), which uses its members across
  // every suspension.
  SendTask task(std::move(scope), std::move(transfer_id), std::move(command), std::move(context), native_leases,
                std::move(options));
  auto running = task.run();
  co_await std::move(running);
}

void spawn_send_task(std::shared_ptr<state::EngineContext> context, std::string transfer_id,
                     state::StartSendCommand command, SendTaskOptions options) {
  // Determined before `command` is moved into the lambda, and needed on both ways out.
  const bool leases = selection_has_leases(command);
  const auto runtime = runtime::engine_runtime(*context);
  if (runtime && runtime->running()) {
    runtime->spawn(
        [context, transfer_id, command = std::move(command), leases,
         options = std::move(options)](async::TaskScope scope) mutable -> asio::awaitable<void> {
          // The captures move into the by-value parameters of the coroutine, so the coroutine does
          // not depend on the lambda object afterwards. Moving them is why the lambda is mutable.
          return send_transfer_task(std::move(scope), std::move(transfer_id), std::move(command), std::move(context),
                                    leases, std::move(options));
        },
        "send_transfer_task");
    return;
  }
  state::record_transfer_failure(transfer_id, "session.not_running", "runtime",
                                 "The background session runtime is unavailable.");
  // For a selection of paths the retained command stays in place, as after an ordinary failure.
  if (!leases) return;
  files::release_leases_for(transfer_id);
  // There is no running runtime to take a blocking job, so the release goes through the context's
  // threads instead.
  files::release_selection_leases_on_thread(*context->threads, transfer_id);
  release_staged_package_entry(*context, transfer_id);
}

}  // namespace tarnuvo::send
