#pragma once
// The engine's graceful stop through its library's exported function, for
// the library that the UI loaded from beside the program. Never loads it.
#include <filesystem>

namespace tarnuvo::host {

class EngineShutdown {
 public:
  // `library` is the engine library's full path.
  explicit EngineShutdown(std::filesystem::path library);

  // Calls the library's graceful shutdown at most once per object, when the
  // library is already loaded in this process; blocks until the engine
  // acknowledges (at most about two seconds). True when the call was made.
  bool shutdownIfLoaded();

 private:
  std::filesystem::path library_;
  bool called_ = false;
};

}  // namespace tarnuvo::host
