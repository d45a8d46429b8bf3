#pragma once
// One fuzz input for a saved relay's client session handling what its relay
// sends once registered. Byte 0 sets the scene: bits 0-2, how many tunnel
// requests wait for the first target (fill 0x41, request ids 0xA0 + i);
// bits 3-4, how many for the second (fill 0x42, ids 0xB0 + i); bit 5, the
// entry belongs to a newer session; bit 6, the relay has no entry. The rest
// is a run of control frames (4-byte length prefix and body), each read as
// from the connection: one that does not decode ends the run, as a read
// failure ends the connection, and so does one the session leaves on.
// Properties checked after every step (a failure aborts): a request is
// answered at most once and only by the step that names it (a ready for its
// target, to the oldest one still waiting; a refusal naming its id, with the
// refusal's code); the entry keeps exactly the requests not answered; its
// peers change only by a peer list while the entry is this session's, and
// then hold the listed 32-byte devices in order.
#include <cstddef>
#include <cstdint>

namespace tarnuvo::relay::fuzz {

void run_relay_client_input(const std::uint8_t* data, std::size_t size);

}  // namespace tarnuvo::relay::fuzz
