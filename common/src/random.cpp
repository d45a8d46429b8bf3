/*
 * Fills the whole span from the kernel's random source, resuming after short reads and signals;
 * any other error aborts the process.
 */
#include "tarnuvo/common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tarnuvo {

void secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tarnuvo
