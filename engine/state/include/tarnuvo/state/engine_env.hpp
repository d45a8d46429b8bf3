#pragma once
// What the engine runs against: the file system, the clock, the timers and
// the runtime's services. Start-up makes one environment and the engine
// context carries it; tests build their own. Code that holds a context reads
// these through it, never through a process-wide slot.
#include <chrono>
#include <memory>

#include "tarnuvo/async/timer.hpp"
#include "tarnuvo/common/clock.hpp"
#include "tarnuvo/common/file_system.hpp"
#include "tarnuvo/common/open_files.hpp"

namespace tarnuvo::runtime {
struct EngineServices;  // runtime/engine_services.hpp
}  // namespace tarnuvo::runtime

namespace tarnuvo::state {

struct EngineEnv {
  // The file system the engine's file code works through (tests hand in one
  // whose calls fail); null: the real one (`file_system_of`).
  std::shared_ptr<FileSystem> file_system;
  // Timings and the wall time of links and records; start-up gives it to
  // the engine state as well, for the transfer rates, the line stamps and
  // the log throttle. Null: the system clock.
  std::shared_ptr<const Clock> clock;
  // The session thread's runtime and the blocking waits for its answers;
  // empty: the system timers.
  async::Timers timers;
  // The later subsystems' code that start-up, recovery, commands and
  // sessions call, the owners of the listener's connections among it (the
  // runtime reads it with `runtime::services_of`); one record per
  // environment, filled by whoever makes the environment.
  std::shared_ptr<runtime::EngineServices> services;
  // The limit on each read, write and close of the engine's outgoing
  // session connections; zero: the sessions' own 120 s. A host that must
  // notice a silent peer sooner (the end-to-end tests) sets a shorter one.
  std::chrono::seconds session_io_limit{0};
  // The files kept open across all transfers at once: the sources sends
  // keep open for their payload and the part files of receptions. Null: no
  // bound (tests that need none).
  std::shared_ptr<OpenFileBudget> open_files;
};

}  // namespace tarnuvo::state
