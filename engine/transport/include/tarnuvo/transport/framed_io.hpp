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

#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/progress.hpp"

namespace tarnuvo::transport {

// Reads one control frame (4-byte big-endian length, at most 1 MiB of body)
// under `control_read_timeout` and returns its decoded, validated envelope.
// A read half has no closed flag of its own.
TransportTask<protocol::Envelope> read_control(TlsConnection& connection,
                                               Duration control_read_timeout);
TransportTask<protocol::Envelope> read_control(TlsReadHalf& half, Duration control_read_timeout);

// Encodes the envelope as one control frame and writes it under io_timeout.
// The envelope is borrowed until the write ends.
TransportTask<void> write_control(TlsConnection& connection, const protocol::Envelope& envelope);
TransportTask<void> write_control(TlsWriteHalf& half, const protocol::Envelope& envelope);
// Encodes each envelope as a control frame and writes them all, one after
// the other, with one write under io_timeout: on the wire the same as
// writing them one by one. Nothing is written when one fails to encode.
TransportTask<void> write_controls(TlsConnection& connection, std::span<const protocol::Envelope> envelopes);

// Sends 1 to 16 MiB of payload under the connection's io_timeout, one
// progress event (kind 0) per piece.
TransportTask<void> write_data(TlsConnection& connection, std::span<const std::uint8_t> bytes,
                               SendProgressSink& sink, FileId file_id);

// True when input is already waiting on the connection: decrypted or
// undecrypted bytes held by TLS, or bytes in the socket's receive buffer. A
// reader that would otherwise wait uses it to finish pending work first.
// False on a closed connection.
bool input_waiting(TlsConnection& connection);
// Completes once input is waiting as `input_waiting` tells it (or the peer
// closed or the socket failed, which the next read reports): true then;
// false when the connection is closed or its io_timeout passed first. A
// readiness with nothing behind it is waited past. Cancelling the caller
// cancels the wait.
asio::awaitable<bool> wait_for_input(TlsConnection& connection);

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
