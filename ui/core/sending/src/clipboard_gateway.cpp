/*
 * Carries clipboard traffic between the UI and the host over a method channel, turns what was read
 * into send items and queues the coordinator's writes so that they run one at a time. A read asks
 * the host for an image or files first; an answer of no image leads to Qt's plain text, which is
 * staged as a draft file. A coordinated write first resolves the task's content path, then hands
 * it to the gateway, and its outcome is a short word such as error:failed. Timers bound the wait
 * for the host and for the path.
 */
#include "tarnuvo/ui/sending/clipboard_gateway.hpp"

#include <QClipboard>
#include <QGuiApplication>

#include <cmath>

#include "tarnuvo/ui/core/ui_clock.hpp"
#include "tarnuvo/ui/gateways/desktop_integration.hpp"
#include "tarnuvo/ui/gateways/screenshot_gateway.hpp"

namespace tarnuvo::ui {
namespace {

// The host's answer to a read or a write is awaited this long.
constexpr std::int64_t kHostAnswerTimeoutMs = 30'000;

std::optional<std::string> nonEmptyText(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  const std::string* text = v != nullptr ? v->as_text() : nullptr;
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// A number above 0 with its fraction cut off, or nothing.
std::optional<std::int64_t> positiveWhole(const ValueMap& map, std::string_view key) {
  const Value* v = map.find(key);
  if (v == nullptr) return std::nullopt;
  if (auto i = v->integer()) return *i > 0 ? std::optional(*i) : std::nullopt;
  auto d = v->number();
  // The negated comparison also turns away NaN, and 9.2e18 lies just under the largest 64-bit
  // integer (about 9.223e18), so the cast below stays defined. 1536.7 becomes 1536, while 0.5
  // becomes 0 and is refused after the cut.
  if (!d || !(*d > 0) || !std::isfinite(*d) || *d >= 9.2e18) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::trunc(*d));
  return whole > 0 ? std::optional(whole) : std::nullopt;
}

ClipboardImageReadResult readResult(ClipboardImageReadStatus status, std::optional<std::string> code = std::nullopt) {
  ClipboardImageReadResult r;
  r.status = status;
  r.code = std::move(code);
  return r;
}

ClipboardSelectionResult selectionResult(ClipboardSelectionStatus status, std::string code) {
  ClipboardSelectionResult r;
  r.status = status;
  r.code = std::move(code);
  return r;
}

// Calls `done` once: with the reply, or with `onTimeout` when the host has
// not answered in time.
template <class T>
struct OnceAnswer {
  std::function<void(T)> done;
  std::unique_ptr<UiTimer> timer;
  bool answered = false;

  // The flag is set and the timer released before done runs, so a second call, even one made from
  // inside done, changes nothing.
  void answer(T value) {
    if (answered) return;
    answered = true;
    timer.reset();
    if (done) done(std::move(value));
  }
};

// The caller's reply callback must hold the returned pointer, because nothing else owns it: once
// the last holder drops it, an expiring timer finds nothing to answer and done does not run.
template <class T>
std::shared_ptr<OnceAnswer<T>> boundedAnswer(std::function<void(T)> done, std::int64_t timeoutMs, T onTimeout) {
  auto once = std::make_shared<OnceAnswer<T>>();
  once->done = std::move(done);
  // The holder owns the timer and the timer owns this callback, so a strong pointer here would
  // form a cycle that lasts until an answer releases the timer.
  std::weak_ptr<OnceAnswer<T>> weak = once;
  once->timer = UiClock::current().singleShot(timeoutMs, [weak, onTimeout = std::move(onTimeout)] {
    if (auto alive = weak.lock()) alive->answer(onTimeout);
  });
  return once;
}

}  // namespace

// Picks a branch by the status word. A reply that is not a map, or has no text under status,
// leaves the word empty and falls through to the last line, which is why the branches for ok and
// files can dereference map unchecked.
ClipboardImageReadResult parseReadClipboardImageResult(const Value& reply) {
  const ValueMap* map = reply.as_map();
  const Value* statusValue = map != nullptr ? map->find("status") : nullptr;
  const std::string* status = statusValue != nullptr ? statusValue->as_text() : nullptr;
  const std::string word = status != nullptr ? *status : std::string();
  const Value* code = map != nullptr ? map->find("code") : nullptr;
  if (word == "ok") {
    auto path = nonEmptyText(*map, "path");
    auto name = nonEmptyText(*map, "displayName");
    auto size = positiveWhole(*map, "size");
    // All three fields are required, so an ok with size 0 gives invalid_response. The loader
    // dereferences them without a test, so a partial reply must not pass as ok.
    if (!path || !name || !size) return readResult(ClipboardImageReadStatus::error, "invalid_response");
    ClipboardImageReadResult r = readResult(ClipboardImageReadStatus::ok);
    r.path = std::move(path);
    r.displayName = std::move(name);
    r.size = size;
    return r;
  }
  if (word == "files") {
    const Value* pathsValue = map->find("paths");
    const ValueList* list = pathsValue != nullptr ? pathsValue->as_list() : nullptr;
    // A missing list, like a list without one usable entry below, counts as no image, which sends
    // the loader on to the clipboard's plain text instead of an error.
    if (list == nullptr) return readResult(ClipboardImageReadStatus::noImage);
    ClipboardImageReadResult r = readResult(ClipboardImageReadStatus::files);
    for (const Value& entry : *list) {
      if (const std::string* text = entry.as_text(); text != nullptr && !text->empty()) r.paths.push_back(*text);
    }
    if (r.paths.empty()) return readResult(ClipboardImageReadStatus::noImage);
    return r;
  }
  if (word == "no_image") return readResult(ClipboardImageReadStatus::noImage);
  if (word == "unsupported_files") return readResult(ClipboardImageReadStatus::unsupportedFiles, "unsupported_files");
  if (word == "too_large") return readResult(ClipboardImageReadStatus::tooLarge, sanitizeCode(code, "too_large"));
  if (word == "denied") return readResult(ClipboardImageReadStatus::denied, sanitizeCode(code, "denied"));
  return readResult(ClipboardImageReadStatus::error, sanitizeCode(code, "failed"));
}

// Passes a word of 1 to 48 characters from a-z, 0-9 and _ : . - unchanged, which keeps spaces and
// line breaks out of the diagnostic line it ends up in. error:denied passes; Error:Denied becomes
// error:failed because of its capitals.
std::string sanitizeClipboardWriteCode(const Value& value) {
  const std::string* text = value.as_text();
  if (text == nullptr || text->empty() || text->size() > 48) return "error:failed";
  for (char c : *text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '.' || c == '-';
    if (!kept) return "error:failed";
  }
  return *text;
}

// Created on first use and never deleted, so the channel handler stays valid until the process
// ends and no destructor runs at exit.
NativeClipboardGateway& NativeClipboardGateway::instance() {
  static NativeClipboardGateway* instance = new NativeClipboardGateway(BinaryMessenger::process());
  return *instance;
}

NativeClipboardGateway::NativeClipboardGateway(BinaryMessenger& messenger)
    : channel_(messenger, Side::ui, kClipboardChannel), windowFocused_(messenger) {
  channel_.set_method_call_handler(
      [this](MethodCall call, MethodResponder responder) { _handleMethodCall(std::move(call), std::move(responder)); });
}

NativeClipboardGateway::~NativeClipboardGateway() { channel_.set_method_call_handler(nullptr); }

void NativeClipboardGateway::_handleMethodCall(MethodCall call, MethodResponder responder) {
  // Answered before the name is looked at, so the host gets a success for a method unknown here as
  // well.
  responder.success();
  if (call.method == "windowFocused") windowFocused_.add(FocusSignal{});
}

void NativeClipboardGateway::readClipboardImage(std::string stagingDir,
                                                std::function<void(ClipboardImageReadResult)> done) {
  auto once = boundedAnswer<ClipboardImageReadResult>(std::move(done), kHostAnswerTimeoutMs,
                                                      readResult(ClipboardImageReadStatus::error, "failed"));
  channel_.invoke("readClipboardImage", ValueMap{{"stagingDir", Value(std::move(stagingDir))}},
                  [once](MethodResult result) {
                    if (!result) return once->answer(readResult(ClipboardImageReadStatus::error, "failed"));
                    if (std::holds_alternative<ReplyNotImplemented>(*result)) {
                      // A host without this method is treated as one with no image, which still
                      // lets the loader offer the clipboard's text.
                      return once->answer(readResult(ClipboardImageReadStatus::noImage));
                    }
                    if (const auto* error = std::get_if<ReplyError>(&*result)) {
                      const Value code(error->code);
                      return once->answer(readResult(ClipboardImageReadStatus::error, sanitizeCode(&code, "failed")));
                    }
                    const Value& reply = std::get<ReplySuccess>(*result).value;
                    if (reply.is_null()) {
                      return once->answer(readResult(ClipboardImageReadStatus::error, "invalid_response"));
                    }
                    once->answer(parseReadClipboardImageResult(reply));
                  });
}

void NativeClipboardGateway::writeClipboard(std::string path, bool isText, std::function<void(std::string)> done) {
  _write(ValueMap{{"path", Value(std::move(path))}, {"isText", Value(isText)}}, std::move(done));
}

void NativeClipboardGateway::writeClipboardText(std::string text, std::function<void(std::string)> done) {
  _write(ValueMap{{"text", Value(std::move(text))}}, std::move(done));
}

// A failed call or the timeout gives error:failed, a host without the method error:unsupported, an
// error reply error: plus its code, and a success the host's own word if it passes the character
// check.
void NativeClipboardGateway::_write(ValueMap arguments, std::function<void(std::string)> done) {
  auto once = boundedAnswer<std::string>(std::move(done), kHostAnswerTimeoutMs, "error:failed");
  channel_.invoke("writeClipboard", Value(std::move(arguments)), [once](MethodResult result) {
    if (!result) return once->answer("error:failed");
    if (std::holds_alternative<ReplyNotImplemented>(*result)) return once->answer("error:unsupported");
    if (const auto* error = std::get_if<ReplyError>(&*result)) {
      const Value code(error->code);
      return once->answer("error:" + sanitizeCode(&code, "failed"));
    }
    once->answer(sanitizeClipboardWriteCode(std::get<ReplySuccess>(*result).value));
  });
}

ClipboardSelectionLoader::ClipboardSelectionLoader(ClipboardGateway& gateway, Collaborators collaborators)
    : gateway_(&gateway), with_(std::move(collaborators)) {
  // Collaborators left empty get the real implementations. supportDirectory has no default;
  // without it load answers support_unavailable.
  if (!with_.loadFileMetadata) with_.loadFileMetadata = loadDesktopDropMetadata;
  if (!with_.newTextFileName) with_.newTextFileName = [] { return newTextTransferFileName(); };
  if (!with_.readPlainText) with_.readPlainText = readSystemPlainText;
}

void ClipboardSelectionLoader::load(std::function<void(ClipboardSelectionResult)> done) {
  std::optional<std::filesystem::path> support = with_.supportDirectory ? with_.supportDirectory() : std::nullopt;
  if (!support) return done(selectionResult(ClipboardSelectionStatus::error, "support_unavailable"));
  const std::string staging = (*support / kClipboardStagingFolder).string();
  // The reply may come after this loader is gone: it works on copies.
  ClipboardSelectionLoader copy = *this;
  gateway_->readClipboardImage(staging, [copy, support = *support, done = std::move(done)](
                                            ClipboardImageReadResult read) mutable {
    switch (read.status) {
      case ClipboardImageReadStatus::ok: {
        // The dereferences rely on a rule of the ok status: path, name and size are set. Another
        // ClipboardGateway has to keep it too.
        SelectedFileMetadata item{*read.path, *read.displayName, *read.size, false, false, true, std::nullopt};
        ClipboardSelectionResult r;
        r.status = ClipboardSelectionStatus::ok;
        r.items.push_back(std::move(item));
        r.stagedPath = read.path;
        return done(std::move(r));
      }
      case ClipboardImageReadStatus::files: {
        auto items = copy.with_.loadFileMetadata(read.paths);
        if (!items) {
          if (items.error().kind == ChannelErrorKind::selection_limit) {
            return done(selectionResult(ClipboardSelectionStatus::tooLarge, "too_many_files"));
          }
          return done(selectionResult(ClipboardSelectionStatus::error, "desktop_files_failed"));
        }
        ClipboardSelectionResult r;
        r.status = ClipboardSelectionStatus::ok;
        r.items = std::move(*items);
        return done(std::move(r));
      }
      case ClipboardImageReadStatus::noImage: return copy.fromText(support, std::move(done));
      case ClipboardImageReadStatus::unsupportedFiles:
        return done(selectionResult(ClipboardSelectionStatus::unsupportedFiles, "unsupported_files"));
      case ClipboardImageReadStatus::tooLarge:
        return done(selectionResult(ClipboardSelectionStatus::tooLarge, read.code.value_or("too_large")));
      case ClipboardImageReadStatus::denied:
        return done(selectionResult(ClipboardSelectionStatus::denied, read.code.value_or("denied")));
      case ClipboardImageReadStatus::error:
        return done(selectionResult(ClipboardSelectionStatus::error, read.code.value_or("failed")));
    }
  });
}

// A failed read is an error, while a successful read without a value, or with an empty string,
// means there is no text and gives the status empty.
void ClipboardSelectionLoader::fromText(const std::filesystem::path& support,
                                        std::function<void(ClipboardSelectionResult)> done) {
  auto text = with_.readPlainText();
  if (!text) return done(selectionResult(ClipboardSelectionStatus::error, "text_read_failed"));
  if (!*text || (*text)->empty()) return done(selectionResult(ClipboardSelectionStatus::empty, "empty"));
  // The size counts UTF-8 bytes, not characters: 600,000 two-byte letters make 1,200,000 bytes and
  // exceed 1,048,576. Staging would refuse them as well, but its failures come out as
  // draft_failed.
  if ((*text)->size() > kMaxTextDraftBytes) {
    return done(selectionResult(ClipboardSelectionStatus::tooLarge, "text_too_large"));
  }
  auto draft = stageTextTransferDraft(support, **text, true, with_.newTextFileName);
  if (!draft) return done(selectionResult(ClipboardSelectionStatus::error, "draft_failed"));
  ClipboardSelectionResult r;
  r.status = ClipboardSelectionStatus::ok;
  r.stagedPath = draft->path;
  r.items.push_back(std::move(*draft));
  done(std::move(r));
}

// Qt allows clipboard access only from the GUI thread. Without a GUI application there is no
// clipboard to ask, which is a failure here and not an empty clipboard.
Result<std::optional<std::string>, SendError> readSystemPlainText() {
  if (qGuiApp == nullptr || QGuiApplication::clipboard() == nullptr) {
    return fail(SendError::plain(SendErrorKind::clipboard_read));
  }
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty()) return std::optional<std::string>();
  return std::optional<std::string>(text.toStdString());
}

// The coordinator ------------------------------------------------------------

struct ClipboardWriteCoordinator::State : std::enable_shared_from_this<State> {
  using Action = std::function<void(std::function<void()> finished)>;

  ClipboardGateway* gateway = nullptr;
  ResolveContentPath resolve;
  ReportDiagnostic report;
  AutoWriteComplete onAuto;
  bool disposed = false;
  bool running = false;
  std::deque<Action> queue;
  Broadcast<FocusSignal>::Subscription focus;

  void enqueue(Action action) {
    queue.push_back(std::move(action));
    pump();
  }

  // Starts actions in order of arrival. An action must call finished, or running stays true and
  // the queue stands still. When finished runs inside next, the nested pump carries on with the
  // queue, and the loop here stops or continues by the state it left.
  void pump() {
    while (!running && !queue.empty()) {
      Action next = std::move(queue.front());
      queue.pop_front();
      running = true;
      // `finished` may run inside the action (a disposed write) or later.
      auto ended = std::make_shared<bool>(false);
      // Weak, so a waiting action does not keep the state alive after the coordinator is gone.
      // ended makes a repeated finished do nothing; it could otherwise start a second action
      // beside the running one.
      std::weak_ptr<State> weak = weak_from_this();
      next([weak, ended] {
        if (*ended) return;
        *ended = true;
        auto self = weak.lock();
        if (!self) return;
        self->running = false;
        self->pump();
      });
    }
  }

  void write(TransferTask task, bool automatic, WriteDone done) {
    std::weak_ptr<State> weak = weak_from_this();
    enqueue([weak, task = std::move(task), automatic, done = std::move(done)](std::function<void()> finished) {
      auto self = weak.lock();
      if (!self) return;
      // done runs ahead of finished, so a caller hears its result before the next queued write
      // starts. onAuto hears of automatic writes only, and not of one whose path was missing.
      auto answer = [weak, task, automatic, done, finished](const std::string& result, bool reported) {
        if (auto s = weak.lock()) {
          if (reported) s->_report(task, result);
          // The owner that disposed the coordinator hears nothing more.
          if (automatic && result != "error:path_unavailable" && result != "error:disposed" && s->onAuto) {
            s->onAuto(task, result);
          }
        }
        if (done) done(result);
        finished();
      };
      if (self->disposed) return answer("error:disposed", false);
      // The path is resolved when the write's turn comes, not when it is queued. One that has not
      // arrived within kResolveTimeoutMs is treated like an empty one and ends in
      // error:path_unavailable.
      auto resolved = boundedAnswer<std::optional<std::string>>(
          [weak, task, answer](std::optional<std::string> path) {
            auto s = weak.lock();
            if (!s) return;
            if (!path || path->empty()) return answer("error:path_unavailable", true);
            s->gateway->writeClipboard(*path, task.isText, [answer](std::string word) {
              answer(sanitizeClipboardWriteCode(Value(word)), true);
            });
          },
          kResolveTimeoutMs, std::optional<std::string>());
      if (!self->resolve) return resolved->answer(std::nullopt);
      self->resolve(task, [resolved](std::optional<std::string> path) { resolved->answer(std::move(path)); });
    });
  }

  void _report(const TransferTask& task, const std::string& result) const {
    if (report) report(std::string("clipboard_write kind=") + (task.isText ? "text" : "image") + " result=" + result);
  }
};

ClipboardWriteCoordinator::ClipboardWriteCoordinator(ClipboardGateway& gateway, ResolveContentPath resolveContentPath,
                                                     ReportDiagnostic reportDiagnostic,
                                                     AutoWriteComplete onAutoWriteComplete)
    : state_(std::make_shared<State>()) {
  state_->gateway = &gateway;
  state_->resolve = std::move(resolveContentPath);
  state_->report = std::move(reportDiagnostic);
  state_->onAuto = std::move(onAutoWriteComplete);
  std::weak_ptr<State> weak = state_;
  // state_ belongs to the coordinator, so the lock has to succeed before the listener may use
  // this.
  state_->focus = gateway.windowFocused().listen([this, weak](const FocusSignal&) {
    if (weak.lock()) flushPending();
  });
}

ClipboardWriteCoordinator::~ClipboardWriteCoordinator() { dispose(); }

void ClipboardWriteCoordinator::copyTask(TransferTask task, WriteDone done) {
  state_->write(std::move(task), false, std::move(done));
}

void ClipboardWriteCoordinator::enqueueReceived(TransferTask task, WriteDone done) {
  state_->write(std::move(task), true, std::move(done));
}

// The action does nothing but finish; what counts is the pump that enqueue sets off. While a write
// is under way it waits its turn.
void ClipboardWriteCoordinator::flushPending() {
  state_->enqueue([](std::function<void()> finished) { finished(); });
}

void ClipboardWriteCoordinator::handleLifecycleState(AppLifecycleState state) {
  if (state == AppLifecycleState::resumed) flushPending();
}

// Does not clear the queue: writes whose turn comes later find disposed set and answer
// error:disposed without touching the gateway. A write already handed over is not called back.
void ClipboardWriteCoordinator::dispose() {
  state_->disposed = true;
  state_->focus.cancel();
}

bool ClipboardWriteCoordinator::isDisposed() const { return state_->disposed; }
// Counts the running action with the waiting ones: two in the queue behind one under way give 3.
std::size_t ClipboardWriteCoordinator::queued() const { return state_->queue.size() + (state_->running ? 1 : 0); }

}  // namespace tarnuvo::ui
