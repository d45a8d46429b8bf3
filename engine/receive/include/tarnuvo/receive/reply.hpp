#pragma once
// What a receiver tells a sender when it ends a transfer with a failure, and
// how it gets rid of what the sender still sends: one ErrorDetail carrying
// the failure's stable code, a failure kind and whether trying again may
// help; then a drain of at most 40 MiB within 10 s before the close.
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tarnuvo/common/duration.hpp"
#include "tarnuvo/connections/envelope.hpp"
#include "tarnuvo/protocol/messages.hpp"
#include "tarnuvo/transport/connection.hpp"
#include "tarnuvo/transport/timeouts.hpp"

namespace tarnuvo::receive {

inline constexpr Duration kDrainLimit{10, 0};
inline constexpr std::uint64_t kDrainBytes = transport::kDiscardCap;

struct FailureKind {
  protocol::ErrorCode code = protocol::ErrorCode::other_error;
  bool retryable = true;
  bool operator==(const FailureKind&) const = default;
};

// The kind of a transfer failure (an error reply): the disk, the destination,
// digests, the manifest area and unsafe names each have theirs; anything else
// is "other" and may be retried, except "file.destination_exists".
FailureKind failure_kind(std::string_view code);

// The kind of an offer's refusal (the rejection of a TransferDecision).
FailureKind rejection_kind(std::string_view code);

// The ErrorDetail of a failure reply: `code` as message key, no message id,
// file or range.
protocol::ErrorDetail failure_detail(std::string_view code);

// Sends the failure reply through the session's envelope builder; the write's
// failure, if any, is handed back for the caller to ignore.
connections::SessionTask<void> send_failure_detail(transport::TlsConnection& connection,
                                                   protocol::SessionState& state,
                                                   connections::MessageSequence& sequence, std::string code);

// Reads and drops whatever the sender still sends, until it ends its side,
// 40 MiB were dropped, 10 s passed or a read fails. Reports nothing.
asio::awaitable<void> discard_refused_data(transport::TlsConnection& connection);

}  // namespace tarnuvo::receive
