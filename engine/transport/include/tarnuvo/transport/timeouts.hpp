#pragma once
// Every duration the transport layer waits for, in one place, with the
// values the engine uses. Tests build shortened copies.
#include <cstdint>

#include "tarnuvo/common/duration.hpp"

namespace tarnuvo::transport {

struct TransportTimeouts {
  Duration connect_timeout{10, 0};        // TCP connect; client handshake; rendezvous dial and record
  Duration handshake_timeout{10, 0};      // server handshake; first-byte look; rendezvous read
  Duration io_timeout{120, 0};            // every read, write and close on a connection
  Duration control_read_timeout{120, 0};  // one control frame; callers pick their own
  Duration ack_timeout{10, 0};            // the relay's answer byte
  Duration discard_timeout{10, 0};        // draining a refused sender
  Duration idle_timeout{960, 0};          // a relay tunnel without traffic
  Duration half_close_grace{10, 0};       // the second direction of a tunnel after the first ended
};

// Bytes drained from a refused sender at most.
inline constexpr std::uint64_t kDiscardCap = 40ull * 1024 * 1024;

// A control frame body is at most 1 MiB; a data frame 1 byte to 16 MiB; data
// moves in pieces of 256 KiB.
inline constexpr std::uint32_t kMaxControlFrameBody = 1'048'576;
inline constexpr std::uint64_t kMaxDataFrame = 16'777'216;
inline constexpr std::size_t kDataPiece = 262'144;

}  // namespace tarnuvo::transport
