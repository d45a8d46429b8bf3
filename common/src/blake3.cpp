/*
 * Wraps the BLAKE3 C library's hasher in a copyable class. Construction initialises the state,
 * update feeds it and returns the object so that calls chain, and finalize writes the digest; the
 * free functions do all this on a temporary.
 */
#include "tarnuvo/common/blake3.hpp"

#include <blake3.h>

#include <cstring>
#include <new>

namespace tarnuvo {

// A library hasher larger than this limit stops the build here.
static_assert(sizeof(blake3_hasher) <= 1920, "hasher storage too small");

namespace {
blake3_hasher* as_hasher(void* p) { return static_cast<blake3_hasher*>(p); }
const blake3_hasher* as_hasher(const void* p) { return static_cast<const blake3_hasher*>(p); }
}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(as_hasher(raw())); }
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) : state_(other.state_) {}
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  state_ = other.state_;
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(as_hasher(raw()), data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(as_hasher(raw()), data.data(), data.size());
  return *this;
}

// Finalizing does not change the state, so more data can be added afterwards and a longer input's
// digest taken.
Digest Blake3Hasher::finalize() const {
  Digest out{};
  blake3_hasher_finalize(as_hasher(raw()), out.data(), out.size());
  return out;
}

void Blake3Hasher::reset() { blake3_hasher_init(as_hasher(raw())); }

Digest blake3(std::span<const std::uint8_t> data) { return Blake3Hasher().update(data).finalize(); }
Digest blake3(std::string_view data) { return Blake3Hasher().update(data).finalize(); }

}  // namespace tarnuvo
