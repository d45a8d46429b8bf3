#pragma once
// One fuzz input for the relay server's handling of a registered client's
// messages. Byte 0 sets the scene (bit 0: the target device is online,
// bit 1: the server is disabled, bit 2: this client's queue is full, bit 3:
// no tunnel permit is free); the rest is a run of control frames (4-byte
// length prefix and body, as read from the connection). Each frame that
// decodes goes through the session's step function; the first that does
// not, or that the session state refuses, ends the run as it ends a session.
// A frame whose body is a 36-byte rendezvous record ("TNR1" and a token) is
// instead a tunnel half arriving at the listener with that token (a token
// whose bytes after the first are zero stands for one the relay holds).
// Properties checked after every step (a failure aborts): the tunnel limits
// hold, a token goes only with the arrival of its half and a pair leaves
// at once, every rendezvous answer fits the state it met, every queued envelope encodes
// again (the peer lists sent to the other client too), and the names kept for the
// client carry no hidden characters and fit the peer list's limits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnuvo::relay::fuzz {

void run_relay_input(const std::uint8_t* data, std::size_t size);

// The frames of an input after its first byte; the last one may be short.
std::vector<std::span<const std::uint8_t>> relay_input_frames(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::relay::fuzz
