#pragma once
// Reading and writing on an established TLS connection: raw data frames
// (the payload bytes of one chunk, moved in 256 KiB pieces with progress),
// draining unwanted input, and closing the sending direction.
//
// Each operation checks the closed flag first, runs under exactly one time
// limit that covers all of its steps, and names the failed step.
#include <cstdint>
#include <span>
#include <vector>

#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::transport {

// Sends 1 to 16 MiB of payload under the connection's io_timeout, one
// progress event (kind 0) per piece.
TransportTask<void> write_data(TlsConnection& connection, std::span<const std::uint8_t> bytes,
                               SendProgressSink& sink, FileId file_id);

// Fills `buffer` (resized to `length`, 1 to 16 MiB) under io_timeout,
// recording each piece in `progress`.
TransportTask<void> read_data(TlsConnection& connection, std::uint64_t length,
                              std::vector<std::uint8_t>& buffer,
                              ReceiveProgressContext& progress);

// Reads and drops input until the peer ends its sending direction or `cap`
// bytes (plus less than one piece) were dropped; the count dropped.
TransportTask<std::uint64_t> discard_inbound(TlsConnection& connection, Duration discard_timeout,
                                             std::uint64_t cap);

// Sends the TLS close notification once, then ends the TCP sending
// direction. The receiving direction stays open: what the peer sends later
// can still be read. A second close succeeds without I/O.
TransportTask<void> close(TlsConnection& connection);
TransportTask<void> close(TlsWriteHalf& half);

}  // namespace tarnuvo::transport
