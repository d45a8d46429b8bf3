/*
 * Translates the engine's own error codes into the error details sent to the peer, sends them, and
 * reads off data that is still arriving after a refusal.
 */
#include "tarnuvo/receive/reply.hpp"

#include "tarnuvo/transport/framed_io.hpp"

namespace tarnuvo::receive {

using protocol::ErrorCode;

// For failures during a transfer. The flag tells the peer whether trying again makes sense:
// "manifest.invalid_file_id" falls under the prefix test and gives invalid_request without a
// retry, while an unlisted code gives other_error with one.
FailureKind failure_kind(std::string_view code) {
  if (code == "file.disk_full") return {ErrorCode::disk_full, true};
  if (code == "file.permission_denied" || code == "file.destination_unavailable")
    return {ErrorCode::destination_unavailable, true};
  if (code == "file.chunk_digest_mismatch" || code == "file.final_digest_mismatch")
    return {ErrorCode::digest_mismatch, false};
  if (code.starts_with("manifest.") || code == "file.unsafe_path") return {ErrorCode::invalid_request, false};
  if (code == "file.destination_exists") return {ErrorCode::other_error, false};
  return {ErrorCode::other_error, true};
}

// For refused offers, with a table of its own: "file.permission_denied" is not listed here and
// becomes offer_rejected, whereas failure_kind maps it to destination_unavailable.
FailureKind rejection_kind(std::string_view code) {
  if (code == "file.disk_full") return {ErrorCode::disk_full, true};
  if (code == "identity.device_blocked") return {ErrorCode::blocked, false};
  if (code == "clipboard.peer_unsupported") return {ErrorCode::unsupported_capability, false};
  if (code == "file.destination_unavailable") return {ErrorCode::destination_unavailable, true};
  if (code == "transfer.offer_too_large" || code == "transfer.duplicate_offer") return {ErrorCode::offer_rejected, false};
  return {ErrorCode::offer_rejected, true};
}

protocol::ErrorDetail failure_detail(std::string_view code) {
  const FailureKind kind = failure_kind(code);
  protocol::ErrorDetail detail;
  detail.code = kind.code;
  // The sender's cancel notice is answered with the notice's own key: that
  // echo is what tells the sender the cancellation arrived.
  detail.message_key = std::string(code == "transfer.peer_cancelled" ? std::string_view("transfer.cancelled") : code);
  detail.retryable = kind.retryable;
  return detail;
}

connections::SessionTask<void> send_failure_detail(transport::TlsConnection& connection,
                                                   protocol::SessionState& state,
                                                   connections::MessageSequence& sequence, std::string code) {
  // The type number is asked of an empty ErrorDetail payload, so it follows the kind of payload
  // and not this code's contents.
  auto envelope = connections::build_envelope(sequence, protocol::Payload(failure_detail(code)),
                                              protocol::payload_type(protocol::Payload(protocol::ErrorDetail{})));
  auto sent = connections::send_envelope(connection, state, std::move(envelope));
  co_return co_await std::move(sent);
}

// Closing a TCP socket with unread input can reset the connection and cost the peer a reply still
// on its way. Reading first, within a time and a byte limit, makes that less likely; the outcome
// is ignored.
asio::awaitable<void> discard_refused_data(transport::TlsConnection& connection) {
  auto drained = transport::discard_inbound(connection, kDrainLimit, kDrainBytes);
  (void)co_await std::move(drained);
}

}  // namespace tarnuvo::receive
