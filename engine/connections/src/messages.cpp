/*
 * Builds the values a session sends or shows: message envelopes, resume queries, the capability
 * list, TLS client settings and the texts that describe a peer. An envelope's id is derived from
 * the session id and a counter held in the caller's MessageSequence, which is the only state
 * changed here. The remaining functions compute their results from their arguments and constants.
 * Failures in the TLS setup come back as SessionError values.
 */
#include <algorithm>

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/connections/handshake.hpp"
#include "tarnuvo/identity/device_identity.hpp"
#include "tarnuvo/transport/tls_config.hpp"

namespace tarnuvo::connections {
namespace {

// `text` without leading and trailing white space; invalid UTF-8 is kept as
// it is (it is never white space).
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto c = utf8::decode_next(text, pos);
    if (!c) {
      // A failed decode moves on by exactly one byte from where it began, which guarantees
      // progress, and the replacement character makes that byte count as text.
      pos = start + 1;
      c = U'\uFFFD';
    }
    if (!utf8::is_white_space(*c)) {
      if (!seen) begin = start;
      seen = true;
      // Moves only past visible characters, so inner spaces survive. For "  a b " begin is 2 and
      // end is 5, which gives "a b".
      end = pos;
    }
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

protocol::Bytes to_bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// Joins the first 8 bytes of the session id with n as 8 bytes, highest byte first, 16 bytes in
// all. For n = 258 the id ends in 01 02.
protocol::Bytes message_id_for(const SessionId& session_id, std::uint64_t n) {
  protocol::Bytes id(session_id.begin(), session_id.begin() + 8);
  for (int shift = 56; shift >= 0; shift -= 8) id.push_back(static_cast<std::uint8_t>(n >> shift));
  return id;
}

// Takes the current number for this message and advances the sequence in place with no lock, so
// calls that share a sequence must not overlap.
protocol::Envelope build_envelope(MessageSequence& sequence, protocol::Payload payload,
                                  std::uint32_t message_type) {
  const std::uint64_t n = sequence.next_sequence;
  // The counter stays at its maximum instead of wrapping to 0, where it would start again on early
  // ids.
  if (n != UINT64_MAX) sequence.next_sequence = n + 1;
  protocol::Envelope envelope;
  envelope.protocol_version = protocol::kProtocolVersion;
  envelope.message_id = message_id_for(sequence.session_id, n);
  envelope.session_id = to_bytes(sequence.session_id);
  envelope.message_type = message_type;
  envelope.payload = std::move(payload);
  return envelope;
}

SessionResult<transport::TransportConnector> session_client_tls_settings(
    const transport::TlsCredential& credential, async::Timers timers, Duration io_timeout) {
  auto config = transport::build_client_tls_config(credential);
  if (!config) return fail(SessionError::identity(config.error()));
  const std::string server_name(transport::kTlsServerName);
  // The name is checked before the connector is created, so a bad constant gives its own error
  // kind instead of a transport error.
  if (!transport::is_valid_server_name(server_name)) {
    return fail(SessionError::of(SessionErrorKind::invalid_server_name));
  }
  auto connector = transport::new_tls_connector(std::move(*config), server_name,
                                                kSessionConnectTimeout, io_timeout,
                                                std::move(timers));
  if (!connector) return fail(SessionError::transport(connector.error()));
  return std::move(*connector);
}

// The local device is always named as the sender and the target as the receiver, so this query is
// built on the sending side.
protocol::ResumeQuery build_resume_query(const identity::DeviceIdentity& local,
                                         const ResumeTarget& target) {
  protocol::ResumeQuery query;
  query.transfer_session_id = to_bytes(target.transfer_session_id);
  query.manifest_digest = to_bytes(target.manifest_digest);
  query.sender_device_id = to_bytes(local.device_id());
  query.receiver_device_id = to_bytes(target.receiver_device_id);
  query.files = target.files;
  return query;
}

std::string encode_id_hex(const Bytes32& device_id) {
  // Uses half of the 32 bytes, which gives 32 hex digits.
  return to_hex(std::span(device_id).first(16));
}

PeerDetailsHeader peer_details_header(const Bytes32& peer_device_id,
                                      const transport::SocketAddress& address,
                                      std::string_view title) {
  PeerDetailsHeader header;
  header.title = trim_white_space(title);
  const auto id_text = encode_id_hex(peer_device_id);
  if (id_text.size() >= 4) {
    std::string code = id_text.substr(0, 4);
    // Raises only the digits a to f, so "3fa9" becomes "3FA9".
    std::ranges::transform(code, code.begin(), [](char c) {
      return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    });
    header.short_code = std::move(code);
  }
  const auto ip = address.address();
  // The plain address: no port, no IPv6 zone.
  header.address = ip.is_v6() ? asio::ip::make_address_v6(ip.to_v6().to_bytes()).to_string()
                              : ip.to_string();
  return header;
}

// The first capability with the prefix decides and later ones are not looked at. An unknown word
// gives "Other"; an empty result means that the peer named no platform.
std::string fallback_platform_label(const std::vector<std::string>& capabilities) {
  constexpr std::string_view kPrefix = "platform-";
  for (const auto& capability : capabilities) {
    if (!capability.starts_with(kPrefix)) continue;
    const std::string_view word = std::string_view(capability).substr(kPrefix.size());
    if (word == "windows") return "Windows";
    if (word == "macos") return "macOS";
    if (word == "ios") return "iPhone / iPad";
    if (word == "android") return "Android";
    if (word == "linux") return "Linux";
    return "Other";
  }
  return {};
}

std::vector<std::string> hello_capabilities(bool relay_enabled) {
  std::vector<std::string> out{std::string(kCapabilityTls),         std::string(kCapabilityBlake3),
                               std::string(kCapabilityFiles),       std::string(kCapabilityResume),
                               std::string(kCapabilityReceivePlan), std::string(kCapabilityClipboard),
                               std::string(kPlatformCapability)};
  // The relay capability is announced only when relaying is enabled; the others are sent in both
  // cases.
  if (relay_enabled) out.emplace_back(kCapabilityRelay);
  return out;
}

}  // namespace tarnuvo::connections
