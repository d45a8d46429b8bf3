/*
 * Opens the engine's shared library, checks it and connects it to the UI. EngineLibrary::load()
 * calls EngineBinding::open(), which resolves the entry points and compares the content hash
 * before it builds a binding, whose constructor installs the host callbacks. Requests leave
 * through dispatch(), frames come back through hostPostFrame() into the hub, and the wake function
 * queues a drain on the UI thread. The binding is kept for later load() calls, and
 * shutdownIfLoaded() stops the engine at most once.
 */
#include "tarnuvo/ui/engine/engine_library.hpp"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <cstring>
#include <utility>

namespace tarnuvo::ui {
namespace {

Q_LOGGING_CATEGORY(engineLog, "tarnuvo.engine")

template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  // A failed lookup adds its name to the shared list instead of stopping, so open() can report the
  // missing entry points together, as in "engine_dispatch, engine_frame_free".
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

Result<std::unique_ptr<EngineBinding>, EngineCallError> EngineBinding::open(const std::filesystem::path& folder,
                                                                            PortHub::Wake wake) {
  // dlopen would take a relative path from the current working directory, so the result would
  // depend on where the process was started.
  if (!folder.is_absolute()) return fail(EngineCallError::library("library folder is not absolute"));
  std::filesystem::path path = folder / kEngineBindingFileName;
  // A path with a slash is opened as named: the loader's search order and
  // its environment play no part.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() clears the message as it returns it, so it is read once and kept. The null test
    // matters because a std::string cannot be built from null.
    const char* why = dlerror();
    return fail(EngineCallError::library(std::string("cannot open ") + path.string() + ": " + (why ? why : "")));
  }
  EngineExports exports;
  std::string missing;
  resolve(handle, "tarnuvo_windows_graceful_shutdown", exports.gracefulShutdown, missing);
  resolve(handle, "engine_bridge_install_host", exports.installHost, missing);
  resolve(handle, "engine_api_content_hash", exports.contentHash, missing);
  resolve(handle, "engine_dispatch", exports.dispatch, missing);
  resolve(handle, "engine_deliver_callback_output", exports.deliverCallbackOutput, missing);
  resolve(handle, "engine_dispatch_sync", exports.dispatchSync, missing);
  resolve(handle, "engine_buffer_alloc", exports.bufferAlloc, missing);
  resolve(handle, "engine_buffer_grow", exports.bufferGrow, missing);
  resolve(handle, "engine_buffer_free", exports.bufferFree, missing);
  resolve(handle, "engine_frame_free", exports.frameFree, missing);
  if (!missing.empty()) {
    dlclose(handle);
    return fail(EngineCallError::library("missing entry points: " + missing));
  }
  // The hash is compared before the host is installed or anything is dispatched, so a mismatched
  // engine can be closed while it holds no pointer into this process's objects.
  const std::int32_t hash = exports.contentHash();
  if (hash != TARNUVO_API_CONTENT_HASH) {
    dlclose(handle);
    return fail(EngineCallError::library("content hash " + std::to_string(hash) + " differs from " +
                                         std::to_string(TARNUVO_API_CONTENT_HASH)));
  }
  return std::unique_ptr<EngineBinding>(new EngineBinding(std::move(path), handle, exports, std::move(wake)));
}

EngineBinding::EngineBinding(std::filesystem::path path, void* handle, EngineExports exports, PortHub::Wake wake)
    : path_(std::move(path)),
      handle_(handle),
      exports_(exports),
      hub_(std::make_unique<PortHub>(exports.frameFree, std::move(wake))) {
  // The engine gets this raw address back as ctx in its callbacks, so the object must stay where
  // it is; open() therefore creates it on the heap.
  host_.ctx = this;
  host_.post_frame = &EngineBinding::hostPostFrame;
  host_.invoke_callback = &EngineBinding::hostInvokeCallback;
  host_.release_callback = &EngineBinding::hostReleaseCallback;
  host_.log_warning = &EngineBinding::hostLogWarning;
  // Installed last, since a frame may arrive as soon as the engine knows the host, and hub_ must
  // exist by then.
  exports_.installHost(&host_);
}

EngineBinding::~EngineBinding() {
  // The code stays mapped (threads of the engine may still run in it); only
  // the host goes, so no post reaches this object any more.
  exports_.installHost(nullptr);
  (void)handle_;
}

// True means the request was handed over, not that it succeeded; false means no buffer could be
// allocated and nothing was sent.
bool EngineBinding::dispatch(std::int32_t functionId, std::int64_t replyPort,
                             std::span<const std::uint8_t> arguments) const {
  const auto size = static_cast<std::int32_t>(arguments.size());
  std::uint8_t* buffer = exports_.bufferAlloc(size);
  if (buffer == nullptr) return false;
  if (!arguments.empty()) std::memcpy(buffer, arguments.data(), arguments.size());
  // The engine owns the buffer from here and frees it.
  exports_.dispatch(functionId, replyPort, buffer, size, size);
  return true;
}

std::int32_t EngineBinding::hostPostFrame(void* ctx, std::int64_t port, std::uint8_t* frame, std::int32_t length) {
  return static_cast<EngineBinding*>(ctx)->hub_->post(port, frame, length);
}

// This interface lends the engine no functions: ids 40 and 41 are never called.
std::int32_t EngineBinding::hostInvokeCallback(void*, std::uint64_t, std::int32_t, const std::uint8_t*, std::int32_t) {
  return 0;
}

void EngineBinding::hostReleaseCallback(void*, std::uint64_t) {}

void EngineBinding::hostLogWarning(void*, const char* text) {
  // The text is passed as an argument, so a percent sign in it is not read as a format directive.
  qCWarning(engineLog, "%s", text ? text : "");
}

EngineLibrary::EngineLibrary(std::filesystem::path folder) : folder_(std::move(folder)) {}

EngineLibrary::~EngineLibrary() = default;

EngineLibrary& EngineLibrary::process() {
  // Created on first use and never deleted, so no static destructor tears the binding down at
  // exit. The application object must exist first, because the folder comes from it.
  static auto* library =
      new EngineLibrary(std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()));
  return *library;
}

Result<EngineBinding*, EngineCallError> EngineLibrary::load() {
  // A failed open leaves binding_ empty, so a later call tries again. The returned pointer stays
  // owned by this object.
  if (binding_) return binding_.get();
  // Engine threads ask for a drain; it runs on this object's (the UI) thread.
  auto wake = [this] {
    // Queued delivery also lets load() store binding_ before the lambda uses it, even if a wake
    // comes while the host is being installed.
    QMetaObject::invokeMethod(
        &drainContext_, [this] { binding_->hub().drain(); }, Qt::QueuedConnection);
  };
  auto opened = EngineBinding::open(folder_, std::move(wake));
  if (!opened) return fail(std::move(opened.error()));
  binding_ = std::move(*opened);
  ++opens_;
  return binding_.get();
}

bool EngineLibrary::shutdownIfLoaded() {
  if (!binding_ || shutDown_) return false;
  // Set before the call, so a repeated request returns false whatever the engine answered; that
  // answer is kept in engineStopped_.
  shutDown_ = true;
  engineStopped_ = binding_->gracefulShutdown();
  return true;
}

}  // namespace tarnuvo::ui
