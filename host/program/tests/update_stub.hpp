#pragma once
// A stand-in updater: appends one line per run to "runs" beside itself with
// its arguments, working folder, whether it leads its own session, the
// targets of its open descriptors and the allocator settings it was given.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tarnuvo/testing/support.hpp"

namespace tarnuvo::host::testing {

inline void writeUpdateStub(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Each test counts its own runs.
  std::filesystem::remove(folder / "runs");
  const auto stub = folder / "tarnuvo-update";
  tarnuvo::testing::write_file(stub,
      "#!/usr/bin/python3\n"
      "import os, sys\n"
      "fds = []\n"
      "for fd in sorted(os.listdir('/proc/self/fd'), key=int):\n"
      "    try: target = os.readlink('/proc/self/fd/' + fd)\n"
      "    except OSError: continue\n"
      "    if not target.startswith('/proc/'): fds.append(fd + '>' + target)\n"
      "line = 'argv=%s cwd=%s own_session=%s fds=%s tunables=%s' % (sys.argv, os.getcwd(), os.getsid(0) == os.getpid(), ','.join(fds), os.environ.get('GLIBC_TUNABLES', '-'))\n"
      "with open(os.path.join(os.path.dirname(sys.argv[0]), 'runs'), 'a') as f: f.write(line + '\\n')\n");
  ::chmod(stub.c_str(), 0755);
  tarnuvo::testing::write_file(folder / "handoff", "--version 2\n");
}

// The lines the stub wrote so far.
inline std::string updateRuns(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::exists(folder / "runs", error)) return {};
  return tarnuvo::testing::read_file(folder / "runs");
}

}  // namespace tarnuvo::host::testing
