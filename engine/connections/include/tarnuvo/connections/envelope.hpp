#pragma once
// The session message layer: how every control message of a session is
// built, sent and received, and the small records session code keeps around
// a transfer.
//
// A session owns three things for the life of its connection: the TLS
// connection, one `SessionState` (advanced by what this side sends and by
// what it receives) and one `MessageSequence`. Nothing here closes the
// connection; after a failure the caller abandons it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/common/hex.hpp"
#include "tarnuvo/common/result.hpp"
#include "tarnuvo/connections/error.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/protocol/session_state.hpp"
#include "tarnuvo/transport/connection.hpp"

namespace tarnuvo::identity {
class DeviceIdentity;
}

namespace tarnuvo::connections {

using SessionId = std::array<std::uint8_t, 16>;

template <class T>
using SessionResult = Result<T, SessionError>;
template <class T>
using SessionTask = asio::awaitable<SessionResult<T>>;

// The session id of a connection and the number of its next message.
struct MessageSequence {
  SessionId session_id{};
  std::uint64_t next_sequence = 1;
  bool operator==(const MessageSequence&) const = default;
};

// The message id of sequence number `n`: the first 8 bytes of the session id,
// then `n` as 8 bytes big-endian.
protocol::Bytes message_id_for(const SessionId& session_id, std::uint64_t n);

// Wraps `payload` in an envelope of the current version with the next
// message id (the counter saturates at 2^64 - 1) and the given type. The type
// is taken as given: a mismatch is refused when the envelope is encoded.
protocol::Envelope build_envelope(MessageSequence& sequence, protocol::Payload payload,
                                  std::uint32_t message_type);

// Sends one message: the conversation state first (a refused message never
// reaches the wire, but an accepted one has advanced the state even when the
// write then fails), then the frame under the connection's I/O limit.
SessionTask<void> send_envelope(transport::TlsConnection& connection,
                                protocol::SessionState& state, protocol::Envelope envelope);
// Sends several messages with one write, as `send_envelope` sends one: every
// message goes through the conversation state first, and none is written
// when one is refused.
SessionTask<void> send_envelopes(transport::TlsConnection& connection, protocol::SessionState& state,
                                 std::vector<protocol::Envelope> envelopes);

// Receives one message under `timeout` (the connection's I/O limit when
// absent) and checks it against the conversation state. Which payload comes
// next is the caller's check.
SessionTask<protocol::Envelope> receive_envelope(transport::TlsConnection& connection,
                                                 protocol::SessionState& state,
                                                 std::optional<Duration> timeout = std::nullopt);

// The waits of every session connection.
inline constexpr Duration kSessionConnectTimeout{10, 0};
inline constexpr Duration kSessionIoTimeout{120, 0};

// The connector of every outgoing session connection: the client
// configuration of the run's TLS credential, the fixed server name, connect
// 10 s, I/O `io_timeout`; every limit of its connections, the handshake's
// too, on `timers` (the system's when empty).
SessionResult<transport::TransportConnector> session_client_tls_settings(
    const transport::TlsCredential& credential, async::Timers timers = {},
    Duration io_timeout = kSessionIoTimeout);

// An outgoing transfer as its resume and its cancel notice describe it.
struct ResumeTarget {
  std::string label;
  std::vector<protocol::ResumeFile> files;
  SessionId transfer_session_id{};
  Bytes32 receiver_device_id{};
  Bytes32 manifest_digest{};
};

// The ResumeQuery of a target, sent by the local device.
protocol::ResumeQuery build_resume_query(const identity::DeviceIdentity& local,
                                         const ResumeTarget& target);

// The header texts of a transfer's details.
struct PeerDetailsHeader {
  std::string title;
  std::optional<std::string> short_code;
  std::string address;
  bool operator==(const PeerDetailsHeader&) const = default;
};

// Title trimmed of Unicode white space, the first four digits of the device
// id text in upper case, the peer's IP address without port.
PeerDetailsHeader peer_details_header(const Bytes32& peer_device_id,
                                      const transport::SocketAddress& address,
                                      std::string_view title);

// The device id text: the first 16 bytes as 32 lower-case hex digits.
std::string encode_id_hex(const Bytes32& device_id);

// The label of the first "platform-" capability: "Windows", "macOS",
// "iPhone / iPad", "Android", "Linux", else "Other"; empty without one.
std::string fallback_platform_label(const std::vector<std::string>& capabilities);

// A code text that a peer sent (the message_key of an ErrorDetail or of a
// rejection): the same code when it is one this engine itself reports,
// else "transfer.peer_error". The result is a fixed text.
std::string_view adopt_peer_code(std::string_view peer_code);

// The code of a payload that arrived where another message was expected: a
// FileResult's error key or "transfer.peer_error", "transfer.peer_cancelled"
// for a cancel notice, another ErrorDetail's key, else
// "session.unexpected_peer_response". Peer keys pass adopt_peer_code.
std::string_view peer_response_error(const protocol::Payload& payload);

}  // namespace tarnuvo::connections
