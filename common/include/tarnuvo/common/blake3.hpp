#pragma once
// BLAKE3 over the official C implementation.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tarnuvo/common/hex.hpp"

namespace tarnuvo {

using Digest = Bytes32;

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&);
  Blake3Hasher& operator=(const Blake3Hasher&);

  Blake3Hasher& update(std::span<const std::uint8_t> data);
  Blake3Hasher& update(std::string_view data);
  // The digest of everything given so far; the hasher may continue.
  Digest finalize() const;
  void reset();

 private:
  alignas(16) std::array<std::uint8_t, 1920> state_;  // holds a blake3_hasher
  void* raw() { return state_.data(); }
  const void* raw() const { return state_.data(); }
};

Digest blake3(std::span<const std::uint8_t> data);
Digest blake3(std::string_view data);
inline std::string blake3_hex(std::string_view data) { return to_hex(blake3(data)); }

}  // namespace tarnuvo
