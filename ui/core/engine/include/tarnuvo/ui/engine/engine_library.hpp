#pragma once
// The engine library as the interface loads it: `libtarnuvo_ffi.so` opened
// by its absolute path in one named folder (the program's own folder), never
// through the loader's search order, with every entry point resolved and the
// interface content hash checked before anything else is called.
//
// `EngineBinding` is one opened library: its entry points and the host this
// side lends it (frames into the binding's port hub, the bridge's warnings
// to the `tarnuvo.engine` logging category, no lent functions).
// `EngineLibrary` loads the binding once, on first need, and shuts the
// engine down when the program quits.
//
// A loaded library is never unloaded: engine threads may still post frames,
// so the binding lives until the process ends (tests that drop one uninstall
// the host first and leave the code mapped).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <QObject>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ffi/tarnuvo_ffi.h"
#include "tarnuvo/ui/engine/engine_error.hpp"
#include "tarnuvo/ui/engine/port_hub.hpp"

namespace tarnuvo::ui {

inline constexpr const char* kEngineBindingFileName = "libtarnuvo_ffi.so";

// The ten entry points, all resolved.
struct EngineExports {
  bool (*gracefulShutdown)() = nullptr;
  void (*installHost)(const tarnuvo_host_v1*) = nullptr;
  std::int32_t (*contentHash)() = nullptr;
  void (*dispatch)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t) = nullptr;
  void (*deliverCallbackOutput)(std::int32_t, std::uint8_t*, std::int32_t, std::int32_t) = nullptr;
  void (*dispatchSync)() = nullptr;
  std::uint8_t* (*bufferAlloc)(std::int32_t) = nullptr;
  std::uint8_t* (*bufferGrow)(std::uint8_t*, std::int32_t) = nullptr;
  void (*bufferFree)(std::uint8_t*) = nullptr;
  void (*frameFree)(std::uint8_t*) = nullptr;
};

class EngineBinding {
 public:
  // Opens `<folder>/libtarnuvo_ffi.so` (the folder must be absolute),
  // resolves the entry points, checks the content hash and installs the
  // host. `wake` asks for `hub().drain()` on the UI thread. A missing file,
  // a missing entry point or another hash fails with the library kind and
  // installs nothing.
  static Result<std::unique_ptr<EngineBinding>, EngineCallError> open(const std::filesystem::path& folder,
                                                                      PortHub::Wake wake);
  ~EngineBinding();
  EngineBinding(const EngineBinding&) = delete;
  EngineBinding& operator=(const EngineBinding&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const EngineExports& exports() const { return exports_; }
  PortHub& hub() { return *hub_; }

  // Copies `arguments` into a buffer of the library's allocator and hands it
  // to the engine with the function id and the reply port; false (nothing
  // dispatched) when the allocator gave no buffer.
  bool dispatch(std::int32_t functionId, std::int64_t replyPort, std::span<const std::uint8_t> arguments) const;

  // Asks the engine to shut down gracefully (at most about 2 s).
  bool gracefulShutdown() const { return exports_.gracefulShutdown(); }

 private:
  EngineBinding(std::filesystem::path path, void* handle, EngineExports exports, PortHub::Wake wake);

  static std::int32_t hostPostFrame(void* ctx, std::int64_t port, std::uint8_t* frame, std::int32_t length);
  static std::int32_t hostInvokeCallback(void* ctx, std::uint64_t handle, std::int32_t callId,
                                         const std::uint8_t* arguments, std::int32_t length);
  static void hostReleaseCallback(void* ctx, std::uint64_t handle);
  static void hostLogWarning(void* ctx, const char* text);

  std::filesystem::path path_;
  void* handle_;
  EngineExports exports_;
  std::unique_ptr<PortHub> hub_;
  tarnuvo_host_v1 host_{};
};

class EngineLibrary {
 public:
  // `folder` holds libtarnuvo_ffi.so; it must be absolute. Created on the
  // UI thread, where the frames are drained.
  explicit EngineLibrary(std::filesystem::path folder);
  ~EngineLibrary();
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  // The program's library, in the program's own folder; made on first use
  // and kept until the process ends.
  static EngineLibrary& process();

  const std::filesystem::path& folder() const { return folder_; }

  // Opens the library unless it is open; once opened the same binding is
  // answered for ever. A failure leaves nothing open, so a later call tries
  // again.
  Result<EngineBinding*, EngineCallError> load();
  // The open binding, or none.
  EngineBinding* binding() const { return binding_.get(); }
  // How many times the library was opened (0 or 1).
  int opens() const { return opens_; }

  // The main program and its window call this as they quit: when the
  // library is open, asks the engine once to shut down gracefully. Never
  // loads it; later calls do nothing. True when a shut-down was asked now.
  bool shutdownIfLoaded();
  // False once the engine answered its shut-down with threads still
  // running; true otherwise (also when it was never loaded or asked).
  bool engineStopped() const { return engineStopped_; }

 private:
  std::filesystem::path folder_;
  QObject drainContext_;
  std::unique_ptr<EngineBinding> binding_;
  bool engineStopped_ = true;
  int opens_ = 0;
  bool shutDown_ = false;
};

}  // namespace tarnuvo::ui
