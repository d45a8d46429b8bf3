/*
 * Calls the engine library's exported shutdown function when the program ends, at most once per
 * object and without loading the library for it.
 */
#include "tarnuvo/host/engine_shutdown.hpp"

#include <dlfcn.h>

namespace tarnuvo::host {

EngineShutdown::EngineShutdown(std::filesystem::path library) : library_(std::move(library)) {}

bool EngineShutdown::shutdownIfLoaded() {
  if (called_) return false;
  // Set before the lookup, so a library not yet loaded also uses up the one try.
  called_ = true;
  // RTLD_NOLOAD only finds a library that is already mapped.
  void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  using Shutdown = bool (*)();
  auto shutdown = reinterpret_cast<Shutdown>(::dlsym(handle, "tarnuvo_windows_graceful_shutdown"));
  bool called = false;
  if (shutdown != nullptr) {
    (void)shutdown();
    called = true;
  }
  ::dlclose(handle);
  return called;
}

}  // namespace tarnuvo::host
