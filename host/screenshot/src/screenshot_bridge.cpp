/*
 * Serves screenshot calls from a method table and carries each capture through hiding the window,
 * the overlay, PNG encoding and clipboard or file output to its answer. State, clipboard and
 * dialogs stay on the UI thread, while encoding and file writing run on one worker; PostToWorker
 * and PostCompletion pass steps between them. One capture is active at a time, and its number
 * travels with the later steps so that IsCurrent can drop those that come too late. EndCapture
 * gives the normal answer; Shutdown answers what is still pending, then joins the worker.
 */
#include "tarnuvo/screenshot/screenshot_bridge.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <cstdio>
#include <system_error>

#include "tarnuvo/common/atomic_write.hpp"
#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/images/clipboard_image.hpp"
#include "tarnuvo/host/images/image_limits.hpp"
#include "tarnuvo/host/images/status_map.hpp"

namespace tarnuvo::screenshot {
namespace {

using ui::Value;
using ui::ValueMap;

Value Status(std::string_view status) { return host::make_status_result(status); }
Value StatusCode(std::string_view status, std::string_view code) { return host::make_status_code_result(status, code); }

Value Captured(std::uint32_t width, std::uint32_t height) {
  return Value(ValueMap{{"status", Value("captured")},
                        {"width", Value::int64(width)},
                        {"height", Value::int64(height)}});
}

// The process's umask, read without changing it (umask() would, for every
// thread): the "Umask:" line of /proc/self/status; 022 when unreadable.
mode_t CurrentUmask() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Umask:")) {
        bool ok = false;
        // The field is octal: "0022" parses to 022, and a file saved with 0666 & ~022 gets mode
        // 0644.
        const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
        if (ok) return static_cast<mode_t>(mask & 0777);
      }
    }
  }
  return 022;
}

// Compares plain bytes, so the result does not depend on the locale and negative char values are
// well defined.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// A non-map and a missing key both give nullopt, which leaves the default to the caller:
// hideMainWindow falls back to true, stageForSend and the modifiers to false.
std::optional<bool> FindBoolArgument(const ui::Value& arguments, std::string_view key) {
  const ValueMap* map = arguments.as_map();
  if (map == nullptr) return std::nullopt;
  const Value* value = map->find(key);
  return value != nullptr ? value->as_bool() : std::nullopt;
}

// Trims and upper-cases the key, then checks it. A single letter or digit needs meta, control or
// alt: " k " with control gives K with control, while "k" with shift alone is refused. A longer
// name must pass IsFunctionKeyName and needs no modifier.
std::optional<HotkeyChord> ParseHotkeyChord(const ui::Value& arguments) {
  const ValueMap* map = arguments.as_map();
  if (map == nullptr) return std::nullopt;
  const Value* keyValue = map->find("key");
  const std::string* raw = keyValue != nullptr ? keyValue->as_text() : nullptr;
  if (raw == nullptr) return std::nullopt;
  std::string_view trimmed(*raw);
  while (!trimmed.empty() && IsBlank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsBlank(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  HotkeyChord chord;
  // Only ASCII letters change; other bytes are kept and fail the checks below unless they belong
  // to a function key name.
  for (char c : trimmed) chord.key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  chord.meta = FindBoolArgument(arguments, "meta").value_or(false);
  chord.control = FindBoolArgument(arguments, "control").value_or(false);
  chord.alt = FindBoolArgument(arguments, "alt").value_or(false);
  chord.shift = FindBoolArgument(arguments, "shift").value_or(false);
  if (chord.key.size() == 1) {
    const char c = chord.key[0];
    const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letterOrDigit && (chord.meta || chord.control || chord.alt)) return chord;
    return std::nullopt;
  }
  if (IsFunctionKeyName(chord.key)) return chord;
  return std::nullopt;
}

// The time is local and ends at seconds, so two calls within one second propose the same name.
// With a four-digit year the name takes 38 characters, which fits the buffer.
std::string DefaultScreenshotName(std::int64_t wallMs) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(wallMs).toLocalTime();
  const QDate d = local.date();
  const QTime t = local.time();
  char name[64];
  std::snprintf(name, sizeof name, "Tarnuvo-Screenshot-%04d%02d%02d-%02d%02d%02d.png", d.year(), d.month(), d.day(),
                t.hour(), t.minute(), t.second());
  return name;
}

Result<std::vector<std::uint8_t>, ScreenshotError> EncodeScreenshotPng(std::uint32_t width, std::uint32_t height,
                                                                       std::int32_t stride,
                                                                       const std::vector<std::uint8_t>& pixels) {
  const auto failed = [] { return fail(ScreenshotError{ScreenshotErrorKind::encode_failed, {}}); };
  // The last row may lack its padding: width 100, height 2 and stride 416 need 416 + 400 = 816
  // bytes, not 832. The zero test comes first so that height - 1 cannot wrap, and the 64-bit
  // products cannot overflow for 32-bit inputs.
  if (width == 0 || height == 0 || stride < 0 || std::uint64_t(stride) < std::uint64_t{width} * 4 ||
      pixels.size() < std::uint64_t(stride) * (height - 1) + std::uint64_t{width} * 4 ||
      !host::is_image_size_allowed(width, height)) {
    return failed();
  }
  QImage rgb(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
  if (rgb.isNull()) return failed();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = pixels.data() + std::size_t(stride) * y;
    // Each row is looked up through scanLine because QImage pads rows to four bytes: 5 pixels fill
    // 15 bytes of a 16-byte row.
    std::uint8_t* dst = rgb.scanLine(static_cast<int>(y));
    for (std::uint32_t x = 0; x < width; ++x) {
      // The source stores blue, green, red and a fourth byte. Red and blue trade places and the
      // fourth byte is dropped, so the PNG has no transparency.
      dst[x * 3 + 0] = src[x * 4 + 2];
      dst[x * 3 + 1] = src[x * 4 + 1];
      dst[x * 3 + 2] = src[x * 4 + 0];
    }
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(rgb) || bytes.isEmpty()) return failed();
  // The pixel limits above do not bound the encoded size, so it is checked separately and gets its
  // own error kind.
  if (static_cast<std::size_t>(bytes.size()) > host::kMaxPngBytes) {
    return fail(ScreenshotError{ScreenshotErrorKind::png_too_large, {}});
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

ScreenshotBridge::ScreenshotBridge(host::MethodTable& table, ScreenshotBridgeEnv env, QObject* parent)
    : QObject(parent), table_(&table), env_(std::move(env)) {
  clock_ = env_.clock != nullptr ? env_.clock : &ui::UiClock::current();
  if (env_.fs == nullptr) env_.fs = &file_system();
  // The worker starts once env_ is complete, because its jobs read env_ without a lock.
  worker_ = std::thread([this] { WorkerLoop(); });
  InstallMethods();
}

ScreenshotBridge::~ScreenshotBridge() { Shutdown(); }

void ScreenshotBridge::InstallMethods() {
  table_->set("checkPermission", [](ui::MethodCall, ui::MethodResponder r) { r.success(Value("granted")); });
  table_->set("requestPermission", [](ui::MethodCall, ui::MethodResponder r) { r.success(Value(true)); });
  table_->set("openPermissionSettings", [](ui::MethodCall, ui::MethodResponder r) { r.success(); });
  table_->set("startCapture", [this](ui::MethodCall call, ui::MethodResponder r) {
    const bool hide = FindBoolArgument(call.arguments, "hideMainWindow").value_or(true);
    const bool stage = FindBoolArgument(call.arguments, "stageForSend").value_or(false);
    std::string dir;
    if (const ValueMap* map = call.arguments.as_map()) {
      if (const Value* v = map->find("stagingDir"); v != nullptr && v->as_text() != nullptr) dir = *v->as_text();
    }
    StartCapture(hide, stage, std::move(dir), std::move(r));
  });
  table_->set("registerHotkey", [this](ui::MethodCall call, ui::MethodResponder r) {
    const auto chord = ParseHotkeyChord(call.arguments);
    if (!chord) {
      r.success(Value("invalid"));
      return;
    }
    HotkeyAnswer answer = HotkeyAnswer::failed;
    // The grab keeps a callback that uses this object, so Shutdown has to ungrab. Without a hotkey
    // service the answer stays failed.
    if (env_.hotkey != nullptr) answer = env_.hotkey->Grab(*chord, [this] { CaptureFromShell(); });
    if (answer == HotkeyAnswer::ok && trayText_) trayText_(QString::fromStdString(chord->DisplayText()));
    r.success(Value(HotkeyAnswerWord(answer)));
  });
  table_->set("unregisterHotkey", [this](ui::MethodCall, ui::MethodResponder r) {
    if (env_.hotkey != nullptr) env_.hotkey->Ungrab();
    if (trayText_) trayText_(std::nullopt);
    r.success();
  });
}

// Decides whether a delayed step may still act. request_ empties once the capture is answered and
// capture_ grows with the next one, so a step of capture 4 that arrives during capture 5 is
// dropped.
bool ScreenshotBridge::IsCurrent(std::uint64_t capture) const {
  return !shuttingDown_ && capture == capture_ && request_.has_value();
}

void ScreenshotBridge::StartCapture(bool hideMainWindow, bool stageForSend, std::string stagingDir,
                                    ui::MethodResponder responder) {
  if (shuttingDown_) {
    responder.success(Status("cancelled"));
    return;
  }
  // A second call is answered at once and leaves the running capture and its request untouched.
  if (captureActive_) {
    responder.success(Status("busy"));
    return;
  }
  captureActive_ = true;
  ++capture_;
  const bool visible = env_.window != nullptr && env_.window->IsShownNormally();
  // Records whether the window is hidden here, not whether that was asked for. EndCapture relies
  // on it, so a window that was already minimized or hidden is not brought up afterwards.
  const bool hide = hideMainWindow && visible;
  // Must be set before either way on, because BeginCapture does nothing without a request.
  request_ = PendingRequest{hideMainWindow, hide, stageForSend, std::move(stagingDir), std::move(responder)};
  if (hide) {
    env_.window->HideForCapture();
    timer_ = clock_->singleShot(kHideDelayMs, [this] { OnCaptureTimer(); });
    return;
  }
  BeginCapture();
}

// Starts a capture that has no caller to answer: a press during an active capture is ignored, no
// window is hidden and nothing is staged. Its result is seen only through the clipboard or the
// saved file.
void ScreenshotBridge::CaptureFromShell() {
  if (shuttingDown_ || captureActive_) return;
  captureActive_ = true;
  ++capture_;
  request_ = PendingRequest{false, false, false, {}, std::nullopt};
  timer_ = clock_->singleShot(kShellDelayMs, [this] { OnCaptureTimer(); });
}

void ScreenshotBridge::OnCaptureTimer() {
  timer_.reset();
  BeginCapture();
}

void ScreenshotBridge::BeginCapture() {
  if (shuttingDown_ || !request_) return;
  // The callback below keeps this copy, so a late outcome still carries the number of the capture
  // it came from.
  const std::uint64_t capture = capture_;
  if (!env_.openOverlay) {
    EndCapture(capture, StatusCode("error", "overlay_init_failed"));
    return;
  }
  // A missing capture function is treated like a missing display, so both take the same error
  // path.
  auto captures = env_.capture ? env_.capture(request_->hideMainWindow)
                               : Result<std::vector<MonitorCapture>, ScreenshotError>(
                                     fail(ScreenshotError{ScreenshotErrorKind::no_display, {}}));
  if (!captures) {
    const std::string_view code = screenshot_error_name(captures.error().kind);
    EndCapture(capture, StatusCode("error", code.empty() ? "capture_failed" : code));
    return;
  }
  // An overlay may report before openOverlay returns, as CreateOverlayWindows does on failure.
  // Queueing the outcome means that closeOverlay_ is already stored when HandleOutcome wants to
  // close it.
  OverlayCloser closer = env_.openOverlay(std::move(*captures), [this, capture](OverlayOutcome outcome) {
    QueueOutcome(capture, std::move(outcome));
  });
  CloseOverlay();
  closeOverlay_ = std::move(closer);
}

void ScreenshotBridge::CloseOverlay() {
  // Taken out of the member first, so a nested call made while closing finds nothing left to
  // close.
  OverlayCloser closer = std::move(closeOverlay_);
  closeOverlay_ = nullptr;
  if (closer) closer();
}

// Defers the outcome to the event loop, because the overlay group is still inside its own Deliver
// when it calls back and HandleOutcome closes that group. The shared holder lets the queued job be
// copied without copying the pixels.
void ScreenshotBridge::QueueOutcome(std::uint64_t capture, OverlayOutcome outcome) {
  auto held = std::make_shared<OverlayOutcome>(std::move(outcome));
  PostCompletion([this, capture, held] { HandleOutcome(capture, std::move(*held)); });
}

void ScreenshotBridge::HandleOutcome(std::uint64_t capture, OverlayOutcome outcome) {
  CloseOverlay();
  if (shuttingDown_) {
    captureActive_ = false;
    return;
  }
  if (!IsCurrent(capture)) return;
  switch (outcome.kind) {
    case OverlayOutcomeKind::done:
      HandleDone(capture, std::make_shared<OverlayOutcome>(std::move(outcome)));
      return;
    case OverlayOutcomeKind::save_as:
      HandleSaveAs(capture, std::make_shared<OverlayOutcome>(std::move(outcome)));
      return;
    case OverlayOutcomeKind::cancelled:
      EndCapture(capture, Status("cancelled"));
      return;
    case OverlayOutcomeKind::failed:
      EndCapture(capture, StatusCode("error", outcome.error.empty() ? std::string("failed") : outcome.error));
      return;
  }
  // Reached only if kind holds none of the four values above.
  EndCapture(capture, StatusCode("error", "failed"));
}

// Encodes the picture on the worker and calls next there too, so next must go through
// PostCompletion before it touches the request. On failure the capture is answered here and next
// is not called.
void ScreenshotBridge::EncodeOnWorker(std::uint64_t capture, std::shared_ptr<OverlayOutcome> image,
                                      std::function<void(std::vector<std::uint8_t>)> next) {
  // Checked before queueing to give an exact answer: EncodeScreenshotPng would report the same
  // dimensions as encode_failed. A PNG with too many bytes is answered separately below as
  // image_too_large.
  if (!host::is_image_size_allowed(image->width, image->height)) {
    EndCapture(capture, StatusCode("too_large", "image_dimensions_exceeded"));
    return;
  }
  PostToWorker([this, capture, image, next = std::move(next)] {
    auto png = EncodeScreenshotPng(image->width, image->height, image->stride, image->pixels);
    if (!png) {
      const bool tooLarge = png.error().kind == ScreenshotErrorKind::png_too_large;
      PostCompletion([this, capture, tooLarge] {
        EndCapture(capture, tooLarge ? StatusCode("too_large", "image_too_large") : StatusCode("error", "encode_failed"));
      });
      return;
    }
    next(std::move(*png));
  });
}

// Still on the worker, builds the PNG and BMP forms for the clipboard from the encoded bytes and
// the raw pixels, then hands both to the UI thread. The captured image keeps the pixels alive
// until then.
void ScreenshotBridge::HandleDone(std::uint64_t capture, std::shared_ptr<OverlayOutcome> image) {
  EncodeOnWorker(capture, image, [this, capture, image](std::vector<std::uint8_t> encoded) {
    auto clip = host::build_clipboard_image(encoded, image->width, image->height, image->pixels,
                                            static_cast<std::size_t>(image->stride));
    if (!clip) {
      PostCompletion([this, capture] { EndCapture(capture, StatusCode("error", "encode_failed")); });
      return;
    }
    // The PNG is shared because the clipboard write and a later staging job both read it; the BMP
    // has one user and is moved on.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(clip->png));
    auto bmp = std::make_shared<std::vector<std::uint8_t>>(std::move(clip->bmp));
    const std::uint32_t width = image->width;
    const std::uint32_t height = image->height;
    PostCompletion([this, capture, shared, bmp, width, height] {
      WriteClipboard(capture, shared, std::move(*bmp), width, height);
    });
  });
}

void ScreenshotBridge::WriteClipboard(std::uint64_t capture, std::shared_ptr<const std::vector<std::uint8_t>> png,
                                      std::vector<std::uint8_t> bmp, std::uint32_t width, std::uint32_t height) {
  if (!IsCurrent(capture)) return;
  if (env_.clipboard == nullptr || !env_.clipboard->write_image(*png, bmp)) {
    EndCapture(capture, StatusCode("error", "clipboard_write_failed"));
    return;
  }
  // Staging needs both the flag and a folder; otherwise the clipboard copy is the whole result and
  // the answer has no path.
  if (!request_->stageForSend || request_->stagingDir.empty()) {
    EndCapture(capture, Captured(width, height));
    return;
  }
  // Copied out because the worker must not read request_, which may be gone by the time the job
  // runs.
  std::filesystem::path folder(request_->stagingDir);
  PostToWorker([this, capture, png, folder, width, height] {
    auto staged = host::write_staged_image(folder, *png, env_.staging);
    Value answer;
    // A staged file with no display name or a size of 0 is answered as write_failed, while a
    // failed staging passes on its own code. The picture is on the clipboard by now, and neither
    // case undoes that.
    if (staged && !staged->paths.display_name.empty() && staged->size > 0) {
      answer = Value(ValueMap{{"status", Value("captured")},
                              {"path", Value(staged->paths.final_path.string())},
                              {"displayName", Value(staged->paths.display_name)},
                              {"size", Value::int64(static_cast<std::int64_t>(staged->size))},
                              {"width", Value::int64(width)},
                              {"height", Value::int64(height)}});
    } else {
      answer = StatusCode("error", staged ? std::string_view("write_failed") : staged.error().code());
    }
    PostCompletion([this, capture, answer = std::move(answer)] { EndCapture(capture, answer); });
  });
}

// Encoding comes before the dialog, so a picture that is too large or cannot be encoded is
// answered without asking for a path.
void ScreenshotBridge::HandleSaveAs(std::uint64_t capture, std::shared_ptr<OverlayOutcome> image) {
  EncodeOnWorker(capture, image, [this, capture, image](std::vector<std::uint8_t> encoded) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(encoded));
    const std::uint32_t width = image->width;
    const std::uint32_t height = image->height;
    PostCompletion([this, capture, shared, width, height] { SaveScreenshotAs(capture, shared, width, height); });
  });
}

void ScreenshotBridge::SaveScreenshotAs(std::uint64_t capture, std::shared_ptr<const std::vector<std::uint8_t>> png,
                                        std::uint32_t width, std::uint32_t height) {
  if (!IsCurrent(capture)) return;
  std::optional<std::filesystem::path> chosen;
  if (env_.askSavePath) {
    chosen = env_.askSavePath(env_.saveTitle, QString::fromStdString(DefaultScreenshotName(clock_->wallMs())));
  }
  // The dialog runs its own event loop: the bridge may have shut down meanwhile.
  if (!IsCurrent(capture)) return;
  // Closing the dialog and having no dialog function at all both count as cancelled.
  if (!chosen || chosen->empty()) {
    EndCapture(capture, Status("cancelled"));
    return;
  }
  const std::string path = chosen->string();
  if (!utf8::is_valid(path)) {
    // The answer could not name it: nothing is written.
    EndCapture(capture, StatusCode("error", "save_failed"));
    return;
  }
  PostToWorker([this, capture, png, path, width, height] {
    // A private temporary beside the target (O_EXCL, no link followed),
    // flushed and renamed over it: a failure leaves the old file as it was.
    // A file the user saves: readable as the umask allows, like any other.
    const bool ok = atomic_write_file(path, *png, 0666 & ~CurrentUmask(), *env_.fs).has_value();
    PostCompletion([this, capture, ok, path, width, height] {
      if (!ok) {
        EndCapture(capture, StatusCode("error", "save_failed"));
        return;
      }
      EndCapture(capture, Value(ValueMap{{"status", Value("saved")},
                                         {"path", Value(path)},
                                         {"width", Value::int64(width)},
                                         {"height", Value::int64(height)}}));
    });
  });
}

// Gives the capture its one answer: a second call for the same number finds no request and
// returns. The request is moved out and captureActive_ cleared before the window and the responder
// are touched, so a responder that starts a new capture at once is not told busy.
void ScreenshotBridge::EndCapture(std::uint64_t capture, ui::Value answer) {
  if (!IsCurrent(capture)) return;
  PendingRequest request = std::move(*request_);
  request_.reset();
  timer_.reset();
  captureActive_ = false;
  if (request.windowHidden && env_.window != nullptr) env_.window->Restore();
  if (request.responder) request.responder->success(std::move(answer));
}

void ScreenshotBridge::PostToWorker(Job job) {
  {
    std::lock_guard lock(jobMutex_);
    // Jobs that arrive after stop_ are dropped without an answer, because Shutdown has already
    // answered the pending call.
    if (stop_) return;
    jobs_.push_back(std::move(job));
  }
  jobReady_.notify_one();
}

void ScreenshotBridge::PostCompletion(Job completion) {
  // The queued call is posted under the lock RunCompletions takes: the
  // event Qt makes here and deletes on the UI thread after delivery is then
  // ordered by a lock the thread checkers see (Qt's own queue lock is not
  // visible to them).
  std::lock_guard lock(completionMutex_);
  // A non-empty queue already has a call on its way, so only the first completion schedules one.
  // If three are posted before the UI thread gets to run, a single RunCompletions handles all
  // three in order.
  const bool wasEmpty = completions_.empty();
  completions_.push_back(std::move(completion));
  if (wasEmpty) QMetaObject::invokeMethod(this, "RunCompletions", Qt::QueuedConnection);
}

void ScreenshotBridge::RunCompletions() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(completionMutex_);
    // Swapping the queue out lets completions run without the lock, so they may post further ones.
    // Shutdown cannot clear a batch taken here; what remains of it finds shuttingDown_ set and
    // does nothing more with the capture.
    batch.swap(completions_);
  }
  for (Job& completion : batch) completion();
}

// Runs jobs one at a time in the order they were posted, and outside the lock, so the UI thread
// can queue work during a long encode.
void ScreenshotBridge::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobMutex_);
      jobReady_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Tested before the queue is read, so stopping wins over jobs that are still waiting.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (env_.beforeJob) env_.beforeJob();
    job();
  }
}

// The order matters: the flag makes IsCurrent refuse later steps, the pending call is answered,
// the handlers go, and only then is the worker stopped and joined. The destructor calls this as
// well, and a repeated call returns at once.
void ScreenshotBridge::Shutdown() {
  if (shuttingDown_) return;
  shuttingDown_ = true;
  if (env_.hotkey != nullptr) env_.hotkey->Ungrab();
  timer_.reset();
  CloseOverlay();
  // The call waiting for this capture, wherever it stands, is answered now:
  // a released answer handle would read as "not implemented".
  if (request_) {
    if (request_->responder) request_->responder->success(Status("cancelled"));
    request_.reset();
  }
  // The capture and hotkey handlers hold a pointer to this object, so they must leave the table
  // before it is destroyed.
  for (const char* method : {"checkPermission", "requestPermission", "openPermissionSettings", "startCapture",
                             "registerHotkey", "unregisterHotkey"}) {
    table_->set(method, nullptr);
  }
  {
    std::lock_guard lock(jobMutex_);
    stop_ = true;
    jobs_.clear();
  }
  jobReady_.notify_all();
  // Waits for the job in progress to finish, since a running encode or write is not interrupted.
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(completionMutex_);
    // Cleared after the join because the last job could still post a completion until then.
    completions_.clear();
  }
  captureActive_ = false;
}

}  // namespace tarnuvo::screenshot
