#pragma once
// The process's open files: its soft limit raised to the hard one at start,
// and the budget of what the engine keeps open across all its transfers at
// once (the sources a send keeps open from their hashing to their payload,
// the part files of receptions).
//
//   raise_open_file_limit();                        // first thing in main
//   auto budget = OpenFileBudget::for_process();    // half the soft limit
//   if (OpenFileClaim claim = budget->try_claim(1)) keep(file, claim);
//   else close_now_and_open_again_later(file);
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnuvo {

// Raises the soft limit on open files to the hard limit; the soft limit in
// force afterwards (the one before when the system refuses).
std::uint64_t raise_open_file_limit();

// The soft limit on open files now.
std::uint64_t open_file_limit();

class OpenFileBudget;

// Descriptors taken from a budget, given back when the last copy goes.
// Empty: nothing taken.
class OpenFileClaim {
 public:
  OpenFileClaim() = default;
  explicit operator bool() const { return held_ != nullptr; }

 private:
  friend class OpenFileBudget;
  struct Held;
  explicit OpenFileClaim(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
  std::shared_ptr<const Held> held_;
};

// Shared by the engine's transfers through their environment; safe from
// any thread. Claims outlive the budget safely.
class OpenFileBudget {
 public:
  explicit OpenFileBudget(std::size_t capacity);

  // Half the process's soft limit on open files: the other half stays for
  // the connections, the database, the logs and the files opened for a
  // moment (hashing, reading, checking).
  static std::shared_ptr<OpenFileBudget> for_process();

  // `count` descriptors while they fit within the capacity; empty otherwise.
  OpenFileClaim try_claim(std::size_t count);
  // `count` descriptors even beyond the capacity: for the one file a holder
  // needs to go on at all.
  OpenFileClaim claim_anyway(std::size_t count);

  std::size_t capacity() const;
  std::size_t in_use() const;

 private:
  friend class OpenFileClaim;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnuvo
