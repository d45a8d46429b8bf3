/*
 * Holds the latest dashboard snapshot, turns the differences between snapshots into events, and
 * runs engine commands one at a time. The start-up chain stores the first snapshot and marks its
 * contents as known; later ones, from the stream or from command answers, go through
 * replaceSnapshot, which reports finished transfers and then derives the incoming notifications.
 * Two memories of ids, one for incoming items and one for final statuses, keep an event from being
 * sent again when the next snapshot repeats it. Answers from the engine and the file gateway check
 * that the controller still exists before they touch it.
 */
#include "tarnuvo/ui/app/app_shell_controller.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "tarnuvo/l10n/message_codes.hpp"
#include "tarnuvo/ui/receive/storage_usage.hpp"
#include "tarnuvo/ui/sending/send_selection.hpp"
#include "tarnuvo/ui/update_controller/update_controller.hpp"
#include "tarnuvo/ui/updates/activity_stores.hpp"

namespace tarnuvo::ui {
namespace {

// Counted in code points, not bytes, and including the ellipsis that clipSelectionDetail appends.
constexpr std::size_t kSelectionDetailLimit = 4600;

// UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them
// alone.
bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t codePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !isUtf8Continuation(c); }));
}

// Cancelled is not among these, so a cancelled transfer is neither remembered in taskStatusMemory_
// nor recorded as an outcome.
bool isTerminal(TransferTaskStatus status) {
  return status == TransferTaskStatus::completed || status == TransferTaskStatus::failed;
}

// Strips the space and the control characters from tab to carriage return, independent of the
// locale; text made of nothing else comes back empty.
std::string trimmed(std::string_view text) {
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isSpace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && isSpace(static_cast<unsigned char>(text[last - 1]))) --last;
  return std::string(text.substr(first, last - first));
}

// Used for missed offers as well as open ones, so both reach listeners with the same kind.
IncomingNotificationEvent offerEvent(const IncomingOffer& offer) {
  return {IncomingNotificationKind::offer, offer.id, offer.peerName, offer.peerId, offer.itemCount, offer.isText};
}

}  // namespace

// --- the pure helpers

std::string clipSelectionDetail(std::string text) {
  if (codePoints(text) <= kSelectionDetailLimit) return text;
  std::size_t kept = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    if (!isUtf8Continuation(text[end])) {
      // Stops at the first byte of the 4600th character: 4599 kept characters plus the ellipsis
      // make exactly the limit. Since the check sits on a leading byte, the cut never splits a
      // multi-byte character.
      if (kept == kSelectionDetailLimit - 1) break;
      ++kept;
    }
    ++end;
  }
  text.resize(end);
  text += "\u2026";
  return text;
}

std::optional<std::string> selectionDiagnostic(const SelectionFailureDetails& details) {
  // All four parts are required, and the stage must be one of the listed names; otherwise there is
  // no detail to offer, rather than a partial one.
  if (!details.stage || !details.exception || !details.reason || !details.stack) return std::nullopt;
  static constexpr std::string_view kStages[] = {"directory_start", "directory_enumerate", "directory_file_open",
                                                 "directory_close", "selection_close"};
  if (std::find(std::begin(kStages), std::end(kStages), *details.stage) == std::end(kStages)) return std::nullopt;
  return clipSelectionDetail(*details.stage + " \u00b7 " + *details.exception + "\nReason: " + *details.reason +
                             "\n\nStack trace:\n" + *details.stack);
}

std::string mediaFailureCode(std::optional<std::string_view> platformCode) {
  // A missing code becomes the empty string, matches none of the cases and ends as "media_failed",
  // as an unknown code does.
  const std::string_view code = platformCode.value_or(std::string_view());
  if (code == "media_limit" || code == "selection_limit") return "media_limit";
  if (code == "media_unsupported" || code == "media_cloud_unavailable" || code == "media_unavailable") {
    return std::string(code);
  }
  return "media_failed";
}

std::string shareFailureCode(std::optional<std::string_view> platformCode) {
  // Several platform codes fold into one message: "selection_open_failed" becomes
  // "share_permission", while a code not listed here becomes "share_failed".
  const std::string_view code = platformCode.value_or(std::string_view("share_failed"));
  if (code == "share_empty" || code == "share_limit" || code == "share_unsupported") return std::string(code);
  if (code == "share_permission_denied" || code == "selection_open_failed") return "share_permission";
  return "share_failed";
}

ActionRecorder ActionRecorder::process() {
  // The update controller is looked up when a failure is reported, not when the recorder is made.
  return {&processActionCounter(), &processActionDetails(), [] { UpdateController::instance().reportFailures(); }};
}

// --- OrderedIds

void AppShellController::OrderedIds::moveToEnd(const std::string& id) {
  // Erasing first keeps an id from standing in the list twice. The argument must not refer to the
  // string stored in the list, because the erase destroys that string before push_back copies it.
  erase(id);
  order_.push_back(id);
  index_.emplace(id, std::prev(order_.end()));
}

void AppShellController::OrderedIds::erase(const std::string& id) {
  auto found = index_.find(id);
  if (found == index_.end()) return;
  order_.erase(found->second);
  index_.erase(found);
}

void AppShellController::OrderedIds::dropOldest() {
  if (order_.empty()) return;
  // The index entry goes first, since its key is read from the list node that pop_front destroys.
  index_.erase(order_.front());
  order_.pop_front();
}

void AppShellController::OrderedIds::retain(const std::function<bool(const std::string&)>& keep) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (keep(*it)) {
      ++it;
    } else {
      index_.erase(*it);
      it = order_.erase(it);
    }
  }
}

// --- life

AppShellController::Services AppShellController::processServices() {
  return {ActionRecorder::process(), [](std::function<void(std::int64_t)> done) { clearSystemCacheDirectory(std::move(done)); },
          nullptr};
}

// Members are initialised in the order of their declaration, so services_ must stay declared
// before messenger_, and messenger_ before the five event members built on it. A messenger in the
// services takes the place of the process-wide one.
AppShellController::AppShellController(EngineApi& engine, FileSelectionGateway& files, Services services,
                                       QObject* parent)
    : QObject(parent),
      engine_(&engine),
      files_(&files),
      services_(std::move(services)),
      messenger_(services_.messenger != nullptr ? services_.messenger : &BinaryMessenger::process()),
      incomingNotifications_(*messenger_),
      failedTransfers_(*messenger_),
      completedTransfers_(*messenger_),
      clipboardCompletions_(*messenger_),
      skippedCompletions_(*messenger_) {}

AppShellController::~AppShellController() { *alive_ = false; }

void AppShellController::dispose() {
  // A second call does nothing. The first stops the dashboard subscription before it closes the
  // event members, so no further snapshot feeds them, and finally disconnects the receivers of
  // changed().
  if (disposed_) return;
  disposed_ = true;
  if (dashboard_) dashboard_->cancel();
  dashboard_.reset();
  incomingNotifications_.close();
  failedTransfers_.close();
  completedTransfers_.close();
  clipboardCompletions_.close();
  skippedCompletions_.close();
  disconnect(this, &AppShellController::changed, nullptr, nullptr);
}

void AppShellController::clearMessage() {
  messageCode_.reset();
  messageDetail_.reset();
  notify();
}

// --- start-up

void AppShellController::initialize(std::function<void()> done) {
  initializing_ = true;
  messageCode_.reset();
  notify();
  // The callbacks hold only a weak reference to alive_, which expires with the controller. They
  // must test it before usable(), because usable() already reads members through `this`.
  std::weak_ptr<bool> alive = alive_;
  // Start, version and first snapshot run strictly one after another, and a failing step ends the
  // chain with a start-up message. `done` runs after success and failure alike, but not when the
  // controller has gone or is no longer usable.
  engine_->initialize([this, alive, done](Result<Done, EngineCallError> started) {
    if (alive.expired() || !usable()) return;
    if (!started) return startupFailed(started.error()), startupDone(done);
    engine_->engineVersion([this, alive, done](Result<std::string, EngineCallError> version) {
      if (alive.expired() || !usable()) return;
      if (!version) return startupFailed(version.error()), startupDone(done);
      engineVersion_ = std::move(*version);
      engine_->dashboardSnapshot([this, alive, done](Result<SnapshotPtr, EngineCallError> first) {
        if (alive.expired() || !usable()) return;
        if (!first || *first == nullptr) {
          if (first) {
            startupFailed(EngineCallError::protocol(std::nullopt, "no snapshot"));
          } else {
            startupFailed(first.error());
          }
          return startupDone(done);
        }
        snapshot_ = *first;
        // Seeding has to precede the subscription: a streamed snapshot that repeats the first one
        // would otherwise announce its old offers and finished transfers as new.
        seedFrom(*snapshot_);
        watchDashboard();
        startupDone(done);
      });
    });
  });
}

void AppShellController::watchDashboard() {
  // The earlier subscription is cancelled before a new one is made, so that a snapshot is not
  // handled twice.
  if (dashboard_) dashboard_->cancel();
  dashboard_.reset();
  dashboardEnded_ = false;
  std::weak_ptr<bool> alive = alive_;
  auto stream = engine_->watchDashboard();
  dashboard_.emplace(stream.listen(
      [this, alive](const SnapshotPtr& next) {
        if (!alive.expired() && usable()) onStreamedSnapshot(next);
      },
      [this, alive](std::optional<EngineCallError> error) {
        // An end without an error is ignored; only an error sets the flag that lets refresh
        // subscribe again.
        if (alive.expired() || !usable() || !error) return;
        // The stream is over; `refresh` subscribes again.
        dashboardEnded_ = true;
        messageCode_ = "updates_stopped";
        notify();
      }));
}

void AppShellController::startupFailed(const EngineCallError& error) {
  // An error without a start-up code still gives a complete message code, the prefix followed by
  // "startup.unexpected".
  const std::string* code = error.startupCode();
  messageCode_ = std::string(l10n::kEngineStartupPrefix) + (code != nullptr ? *code : std::string("startup.unexpected"));
}

void AppShellController::startupDone(const std::function<void()>& done) {
  initializing_ = false;
  notify();
  if (done) done();
}

void AppShellController::seedFrom(const DashboardSnapshot& first) {
  for (const auto& offer : first.incomingOffers) seenIncomingIds_.insert(offer.id);
  for (const auto& offer : first.missedOffers) seenIncomingIds_.insert(offer.id);
  for (const auto& task : first.transfers) {
    if (task.direction == TransferDirection::receive) seenIncomingIds_.insert(task.id);
    // Only final statuses are remembered, so a transfer that is still running at start-up is
    // reported once it completes or fails.
    if (isTerminal(task.status)) taskStatusMemory_[task.id] = task.status;
  }
}

// --- snapshots

void AppShellController::onStreamedSnapshot(const SnapshotPtr& next) {
  if (next == nullptr) return;
  // Drops a snapshot older than the held one, such as revision 6 arriving after a command's answer
  // brought 7. An equal revision passes, and the memories keep it from repeating events.
  if (snapshot_ != nullptr && next->revision < snapshot_->revision) return;
  replaceSnapshot(next);
  notify();
}

void AppShellController::replaceSnapshot(SnapshotPtr next) {
  std::unordered_map<std::string_view, TransferTaskStatus> previous;
  // `held` keeps the old snapshot alive through this method, because the keys of `previous` are
  // views of its id strings.
  const SnapshotPtr held = std::exchange(snapshot_, std::move(next));
  if (held != nullptr) {
    previous.reserve(held->transfers.size());
    for (const auto& task : held->transfers) previous.emplace(task.id, task.status);
  }
  const DashboardSnapshot& current = *snapshot_;

  for (const auto& task : current.transfers) {
    if (task.status == TransferTaskStatus::completed) {
      if (task.skippedCount > 0) {
        auto before = previous.find(task.id);
        // Compares with the previous snapshot rather than the memory: a task seen running and now
        // completed with 2 skipped items is added, while one that first appears already completed
        // is not.
        if (before != previous.end() && before->second != TransferTaskStatus::completed) {
          skippedCompletions_.add(task);
        }
      }
      // try_emplace leaves an existing entry alone, so `added` is false for a task already
      // remembered. If that entry says completed, the outcome was handled before; if it says
      // failed, the task has since completed and is reported again with the new outcome.
      auto [memory, added] = taskStatusMemory_.try_emplace(task.id, TransferTaskStatus::completed);
      if (!added && memory->second == TransferTaskStatus::completed) continue;
      memory->second = TransferTaskStatus::completed;
      if (!task.isText && !task.isClipboard) {
        // Moving the id to the end makes the front the earliest completion, which is the one
        // dropped when the list exceeds kMaxDetailTransfers.
        detailTransferIds_.moveToEnd(task.id);
        while (detailTransferIds_.size() > kMaxDetailTransfers) detailTransferIds_.dropOldest();
      }
      if (task.direction == TransferDirection::receive && task.isClipboard) clipboardCompletions_.add(task);
      completedTransfers_.add(task);
      record(snapshot_, task, true);
    } else if (task.status == TransferTaskStatus::failed) {
      auto [memory, added] = taskStatusMemory_.try_emplace(task.id, TransferTaskStatus::failed);
      if (!added && memory->second == TransferTaskStatus::failed) continue;
      memory->second = TransferTaskStatus::failed;
      failedTransfers_.add(task);
      record(snapshot_, task, false);
    }
  }

  // The lookup of current statuses is built only when something needs pruning, which spares most
  // small snapshots the extra map.
  if (!detailTransferIds_.empty() || taskStatusMemory_.size() > kMemoryPruneAbove) {
    std::unordered_map<std::string_view, TransferTaskStatus> now;
    now.reserve(current.transfers.size());
    for (const auto& task : current.transfers) now.emplace(task.id, task.status);
    detailTransferIds_.retain([&](const std::string& id) { return now.contains(id); });
    if (taskStatusMemory_.size() > kMemoryPruneAbove) {
      // Forgets tasks that left the snapshot or are no longer in a final status. Finished tasks
      // still listed must stay, or the next snapshot would report them again.
      std::erase_if(taskStatusMemory_, [&](const auto& entry) {
        auto found = now.find(entry.first);
        return found == now.end() || !isTerminal(found->second);
      });
    }
  }

  deriveIncoming(current);
}

void AppShellController::deriveIncoming(const DashboardSnapshot& next) {
  std::unordered_set<std::string_view> current;
  current.reserve(next.incomingOffers.size());
  for (const auto& offer : next.incomingOffers) {
    current.insert(offer.id);
    // insert tells whether the id is new, so an offer is announced on its first appearance only.
    // Only offers announced here enter notifiedOfferIds_; one seeded at start-up therefore causes
    // no cancel event when it goes.
    if (seenIncomingIds_.insert(offer.id).second) {
      notifiedOfferIds_.moveToEnd(offer.id);
      incomingNotifications_.add(offerEvent(offer));
    }
  }
  for (const auto& offer : next.missedOffers) {
    if (seenIncomingIds_.insert(offer.id).second) incomingNotifications_.add(offerEvent(offer));
  }
  // The ids are collected first because erasing from notifiedOfferIds_ inside the loop would
  // invalidate its iteration. With A and B announced and only B still open, A gets a cancel event.
  std::vector<std::string> withdrawn;
  for (const auto& id : notifiedOfferIds_.inOrder()) {
    if (!current.contains(id)) withdrawn.push_back(id);
  }
  for (auto& id : withdrawn) {
    notifiedOfferIds_.erase(id);
    incomingNotifications_.add({IncomingNotificationKind::cancel, std::move(id), {}, {}, 0, false});
  }
  for (const auto& task : next.transfers) {
    if (task.direction != TransferDirection::receive) continue;
    // A receive task whose id was already seen as an offer is not announced a second time. The
    // insert comes first in the condition, so failed and cancelled tasks are marked as seen too,
    // though they give no notification.
    if (seenIncomingIds_.insert(task.id).second && task.status != TransferTaskStatus::failed &&
        task.status != TransferTaskStatus::cancelled) {
      incomingNotifications_.add(
          {IncomingNotificationKind::autoReceive, task.id, task.peerName, task.peerId, task.itemCount, task.isText});
    }
  }
  if (seenIncomingIds_.size() > kMemoryPruneAbove) {
    // Ids still present in the snapshot have to survive the pruning, or the next pass would take
    // them for new and notify again. The set holds views into `next`, which outlives it.
    std::unordered_set<std::string_view> keep = current;
    for (const auto& offer : next.missedOffers) keep.insert(offer.id);
    for (const auto& task : next.transfers) {
      if (task.direction == TransferDirection::receive) keep.insert(task.id);
    }
    std::erase_if(seenIncomingIds_, [&](const std::string& id) { return !keep.contains(id); });
  }
}

// Queued behind the events the same replacement added, so listeners hear of
// a transfer before it is counted; the stores' own failures stay theirs.
void AppShellController::record(const SnapshotPtr& from, const TransferTask& task, bool success) {
  const ActionRecorder& recorder = services_.recorder;
  if (recorder.counter == nullptr && recorder.details == nullptr) return;
  const bool isSend = task.direction == TransferDirection::send;
  // The closure captures values and not `this`, so it can run after the controller is gone. `from`
  // keeps the snapshot alive, since a failure reads its diagnostics when the closure runs.
  messenger_->post([recorder, from, isSend, success, code = task.errorCode, stage = task.failureStage,
                    itemCount = task.itemCount, totalBytes = task.totalBytes, elapsedMs = task.elapsedMs,
                    contentKind = task.contentKind] {
    try {
      const char* word = success ? (isSend ? "send" : "recv") : (isSend ? "sendFail" : "recvFail");
      if (recorder.counter != nullptr) recorder.counter->record(word);
      if (recorder.details == nullptr) return;
      if (success) {
        recorder.details->recordSuccess(elapsedMs, itemCount, isSend, contentKind, totalBytes);
        return;
      }
      recorder.details->recordFailure(code, stage, ActionDetailStore::extractCurrentLaunchLogs(from->diagnostics),
                                      isSend);
    } catch (const std::exception&) {
      // A record that cannot be made is left out; the transfer is not
      // affected by it.
    }
    if (!success && recorder.reportFailures) recorder.reportFailures();
  });
}

// --- the command runner

void AppShellController::run(Command command, Answer done) {
  // One command runs at a time. A call made meanwhile is refused rather than queued: it gets false
  // at once and leaves the current message alone.
  if (busy_ || !usable()) {
    if (done) done(false);
    return;
  }
  busy_ = true;
  messageCode_.reset();
  messageDetail_.reset();
  notify();
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, done](Result<DashboardCommandResult, EngineCallError> result) {
    if (alive.expired()) return;
    // A result without a snapshot counts as a failed call, even when the engine reported no error.
    if (!result || result->snapshot == nullptr) {
      messageCode_ = "operation_failed";
      busy_ = false;
      notify();
      if (done) done(false);
      return;
    }
    // The snapshot is taken over even if the result also carries an error; the caller then gets
    // false together with the updated state.
    if (usable()) replaceSnapshot(result->snapshot);
    if (auto code = l10n::messageFor(result->error)) {
      messageCode_ = std::string(*code);
    } else {
      messageCode_.reset();
    }
    // busy_ is cleared before listeners and `done` run, so either may start the next command.
    busy_ = false;
    notify();
    if (done) done(!result->error.has_value());
  };
  // Without the catch, a command that throws before it hands `finish` on would leave busy_ set,
  // and every later command would be refused.
  try {
    command(std::move(finish));
  } catch (const std::exception&) {
    messageCode_ = "operation_failed";
    busy_ = false;
    notify();
    if (done) done(false);
  }
}

void AppShellController::decideIncoming(const IncomingOffer& offer, IncomingAction action, ConflictPolicy policy,
                                        Answer done) {
  // The id is copied because the offer may belong to a snapshot that is replaced while the command
  // is under way.
  run([this, action, policy, id = offer.id](auto finish) { engine_->decideIncoming(action, policy, id, finish); },
      std::move(done));
}

void AppShellController::decideConflict(const ConflictRequest& conflict, ConflictDecision decision) {
  runQuietly([this, decision, id = conflict.id](auto finish) { engine_->decideConflict(decision, id, finish); });
}

void AppShellController::control(const TransferTask& task, TransferControlAction action) {
  runQuietly([this, action, id = task.id](auto finish) { engine_->controlTransfer(action, id, finish); });
}

void AppShellController::retry(const TransferTask& task) {
  runQuietly([this, id = task.id](auto finish) { engine_->retryTransfer(id, finish); });
}

void AppShellController::retryWithLinkPolicy(const TransferTask& task, bool linkPolicy) {
  runQuietly(
      [this, linkPolicy, id = task.id](auto finish) { engine_->retryTransferWithLinkPolicy(linkPolicy, id, finish); });
}

void AppShellController::deleteRecord(const TransferTask& task) {
  runQuietly([this, id = task.id](auto finish) { engine_->deleteTransferRecord(id, finish); });
}

void AppShellController::clearRecords(TransferDirection direction) {
  runQuietly([this, direction](auto finish) { engine_->clearTransferRecords(direction, finish); });
}

void AppShellController::setAutoReceiveRule(std::string deviceKey, bool enabled, Answer done) {
  run([this, deviceKey = std::move(deviceKey), enabled](auto finish) {
    engine_->setAutoReceiveRule(deviceKey, enabled, finish);
  },
      std::move(done));
}

void AppShellController::unblockDevice(std::string deviceId, Answer done) {
  run([this, deviceId = std::move(deviceId)](auto finish) { engine_->unblockDevice(deviceId, finish); },
      std::move(done));
}

void AppShellController::refresh() {
  // Live updates that stopped with an error start again with the refresh,
  // whose snapshot bridges the gap.
  if (dashboardEnded_ && snapshot_ != nullptr && usable() && !busy_) watchDashboard();
  runQuietly([this](auto finish) { engine_->refreshDashboard(finish); });
}

void AppShellController::updateLocalDeviceName(std::string name, Answer done) {
  run([this, name = std::move(name)](auto finish) { engine_->updateLocalDeviceDisplayName(name, finish); },
      std::move(done));
}

void AppShellController::addFallbackConnection(std::string input, Answer done) {
  std::string text = trimmed(input);
  // Blank input is answered here without occupying the command runner or calling the engine.
  if (text.empty()) {
    messageCode_ = "connection_input_required";
    notify();
    if (done) done(false);
    return;
  }
  run([this, text = std::move(text)](auto finish) { engine_->addFallbackConnection(text, finish); },
      std::move(done));
}

void AppShellController::sendSelection(const DashboardDevice& device, std::vector<SelectedFileMetadata> items,
                                       std::function<void(SendOutcome)> done) {
  // Remembers the transfers that exist before the send, so that the one it creates can be told
  // apart in the snapshot that comes back.
  auto known = std::make_shared<std::unordered_set<std::string>>();
  if (snapshot_ != nullptr) {
    for (const auto& task : snapshot_->transfers) known->insert(task.id);
  }
  auto given = std::make_shared<const std::vector<SelectedFileMetadata>>(std::move(items));
  // One item chosen through selectMedia is enough to pass the whole selection on as coming from
  // media.
  const bool fromMedia = std::any_of(given->begin(), given->end(),
                                     [this](const SelectedFileMetadata& item) { return mediaPaths_.contains(item.path); });
  std::weak_ptr<bool> alive = alive_;
  run(
      [this, given, fromMedia, peerId = device.id](auto finish) {
        const auto contentKind = static_cast<std::uint8_t>(SendContentType::fromSelection(*given, fromMedia));
        // The native gateway hands the items back as they are; a platform
        // that stages copies releases them once the command is over.
        std::vector<SelectedFileMetadata> prepared = files_->prepareForSend(*given);
        engine_->startSend(peerId, std::move(prepared), contentKind, finish);
      },
      [this, alive, known, given, done](bool ran) {
        if (alive.expired()) return;
        if (!ran) {
          if (done) done(SendOutcome{});
          return;
        }
        // Media paths are forgotten only after a successful send; after a failure they stay, so
        // that another attempt gets the same content kind.
        for (const auto& item : *given) mediaPaths_.erase(item.path);
        std::optional<TransferTask> created;
        if (snapshot_ != nullptr) {
          for (const auto& task : snapshot_->transfers) {
            // run has already stored the new snapshot by now. The first send task with an unknown
            // id is taken; if none is listed, the outcome is still a success but carries no task.
            if (task.direction == TransferDirection::send && !known->contains(task.id)) {
              created = task;
              break;
            }
          }
        }
        if (done) done(SendOutcome{true, std::move(created)});
      });
}

// --- selections

void AppShellController::selectFiles(SelectionAnswer done) {
  std::weak_ptr<bool> alive = alive_;
  files_->selectFiles([this, alive, done](Result<std::vector<SelectedFileMetadata>, ChannelError> picked) {
    if (alive.expired() || !usable()) return;
    if (!picked) {
      // Only a selection that is too large gets its own message; other picker errors share
      // "files_open_failed".
      messageCode_ = picked.error().kind == ChannelErrorKind::selection_limit ? "selection_limit" : "files_open_failed";
      notify();
      done(std::nullopt);
      return;
    }
    // An empty choice is answered like a failure, with no selection, but sets no message.
    if (picked->empty()) return done(std::nullopt);
    done(std::move(*picked));
  });
}

void AppShellController::selectDirectory(SelectionAnswer done) {
  messageCode_.reset();
  messageDetail_.reset();
  notify();
  std::weak_ptr<bool> alive = alive_;
  files_->selectDirectory(
      [this, alive, done](Result<std::optional<std::vector<SelectedFileMetadata>>, ChannelError> picked) {
        if (alive.expired() || !usable()) return;
        if (!picked) {
          // This platform's pickers name no stage of a folder walk, so
          // their failures carry no copyable detail.
          messageCode_ = "folder_open_failed";
          messageDetail_.reset();
          notify();
          done(std::nullopt);
          return;
        }
        // An empty optional is passed on as it is, without a message.
        done(std::move(*picked));
      });
}

void AppShellController::selectMedia(SelectionAnswer done) {
  mediaSelectionState_ = MediaSelectionState::loading;
  messageCode_.reset();
  notify();
  // This platform has no photo and video picker: the gateway answers its
  // empty list at once, which reads as a cancelled choice.
  std::vector<SelectedFileMetadata> picked;
  try {
    picked = files_->selectMedia();
  } catch (const std::exception&) {
    messageCode_ = mediaFailureCode(std::nullopt);
    mediaSelectionState_ = MediaSelectionState::failed;
    notify();
    done(std::nullopt);
    return;
  }
  if (picked.empty()) {
    mediaSelectionState_ = MediaSelectionState::cancelled;
    notify();
    done(std::nullopt);
    return;
  }
  // sendSelection looks these paths up later; they stay until a successful send or
  // releaseSelection removes them.
  for (const auto& item : picked) mediaPaths_.insert(item.path);
  mediaSelectionState_ = MediaSelectionState::ready;
  notify();
  done(std::move(picked));
}

void AppShellController::releaseSelection(const std::vector<SelectedFileMetadata>& items, std::function<void()> done) {
  // A path left behind would mark the same file as media if it were later chosen by another route.
  for (const auto& item : items) mediaPaths_.erase(item.path);
  // The native gateway keeps no prepared copies, so there is nothing more
  // to release.
  if (done) done();
}

void AppShellController::reportSelectionLimit() {
  messageCode_ = "selection_limit";
  messageDetail_.reset();
  notify();
}

void AppShellController::reportShareFailure(std::optional<std::string_view> platformCode) {
  messageCode_ = shareFailureCode(platformCode);
  notify();
}

void AppShellController::handleNetworkChanged(std::function<void()> done) {
  std::weak_ptr<bool> alive = alive_;
  engine_->notifyNetworkChanged([this, alive, done](Result<Done, EngineCallError> result) {
    if (alive.expired() || !usable()) return;
    // A failure only sets the message; `done` runs either way, so the caller cannot tell the
    // outcome from it.
    if (!result) {
      messageCode_ = "network_changed";
      notify();
    }
    if (done) done();
  });
}

void AppShellController::handleDiscoveryStatus(DiscoveryStatus status, std::function<void()> done) {
  std::weak_ptr<bool> alive = alive_;
  engine_->notifyDiscoveryStatus(status, [this, alive, done](Result<Done, EngineCallError> result) {
    if (alive.expired() || !usable()) return;
    if (!result) {
      messageCode_ = "network_changed";
      notify();
    }
    if (done) done();
  });
}

void AppShellController::fallbackConnectionDetails(
    std::function<void(std::optional<FallbackConnectionDetails>)> done) {
  std::weak_ptr<bool> alive = alive_;
  engine_->fallbackConnectionDetails([this, alive, done](Result<FallbackConnectionDetails, EngineCallError> result) {
    if (alive.expired() || !usable()) return;
    if (!result) {
      messageCode_ = "connection_details_unavailable";
      notify();
      done(std::nullopt);
      return;
    }
    done(std::move(*result));
  });
}

void AppShellController::clearPrivateCache(std::function<void(std::optional<std::int64_t>)> done) {
  std::weak_ptr<bool> alive = alive_;
  engine_->clearPrivateCache([this, alive, done](Result<std::int64_t, EngineCallError> engineFreed) {
    if (alive.expired() || !usable()) return;
    // If the engine cannot clear its cache, the system cache is left untouched and no figure is
    // given. Otherwise the two are added: 300 bytes from the engine and 200 from the system give
    // 500. Without a system step, the engine's figure stands alone.
    if (!engineFreed) return done(std::nullopt);
    if (!services_.clearSystemCache) return done(*engineFreed);
    const std::int64_t fromEngine = *engineFreed;
    services_.clearSystemCache([alive, done, fromEngine](std::int64_t systemFreed) {
      if (alive.expired()) return;
      done(fromEngine + systemFreed);
    });
  });
}

void AppShellController::textTransferPath(const TransferTask& task, ApiDone<std::string> done) {
  // The callback goes straight to the engine, with no check on this controller and no message on
  // failure, so the caller handles errors and its own lifetime.
  engine_->textTransferPath(task.id, std::move(done));
}

void AppShellController::transferRevealPath(const TransferTask& task, ApiDone<std::string> done) {
  engine_->transferRevealPath(task.id, std::move(done));
}

EngineStream<TransferDetailPtr> AppShellController::watchTransferDetails(std::string transferId) {
  return engine_->watchTransferDetails(std::move(transferId));
}

}  // namespace tarnuvo::ui
