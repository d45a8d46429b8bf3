#pragma once
// The receiving side of one session, from the authenticated peer's first
// message to the stored outcome: the offer's checks, the decision (the user's,
// an automatic-receive rule's, or the time limit's), the answer to the
// sender, the manifest and payload, and the end of the session with an error
// reply, a bounded drain and the transfer's stored state.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnuvo/common/stage_error.hpp"
#include "tarnuvo/connections/listener.hpp"
#include "tarnuvo/receive/error.hpp"
#include "tarnuvo/state/decisions.hpp"
#include "tarnuvo/state/engine_context.hpp"
#include "tarnuvo/storage/transfers.hpp"

namespace tarnuvo::receive {

inline constexpr std::chrono::seconds kOfferDecisionLimit{300};
inline constexpr std::uint64_t kMaxOfferBytes = 1ull << 44;
// Free space kept beyond every reservation.
inline constexpr std::uint64_t kReserveHeadroom = 1ull << 30;
// Offers waiting for the user at once: one per peer, this many in all.
inline constexpr std::size_t kMaxPendingOffers = 16;

// The send type an offer is shown and stored with: its own when below 5,
// else 4 for a clipboard, 3 for a text and 1 for any other offer.
std::uint8_t derived_send_type(const protocol::TransferOffer& offer);

// The bytes a new reservation needs (all reservations, the offer and the
// headroom), or nothing when that overflows.
std::optional<std::uint64_t> bytes_needed(std::uint64_t reserved, std::uint64_t total_size);

enum class Reservation : std::uint8_t { taken, duplicate, disk_full };

// Holds a session's reservation until it goes.
class ReceiveReservation {
 public:
  ReceiveReservation(std::shared_ptr<state::EngineContext> context, connections::SessionId session_id)
      : context_(std::move(context)), session_id_(session_id) {}
  ~ReceiveReservation();
  ReceiveReservation(const ReceiveReservation&) = delete;
  ReceiveReservation& operator=(const ReceiveReservation&) = delete;

 private:
  std::shared_ptr<state::EngineContext> context_;
  connections::SessionId session_id_;
};

// Under one hold of the reservations' lock: a session id already holding
// space is a duplicate; otherwise the space is taken when `free_bytes`
// covers what `bytes_needed` asks.
Reservation reserve_receive_space(state::EngineContext& context, const connections::SessionId& session_id,
                                  std::uint64_t total_size, std::uint64_t free_bytes);

// Builds and sends the TransferDecision: accepted, or refused with the code
// ("transfer.offer_rejected" when none) and its failure kind.
asio::awaitable<Result<void, StageError>> send_transfer_decision(transport::TlsConnection& connection,
                                                                 protocol::SessionState& state,
                                                                 connections::MessageSequence& sequence, bool accepted,
                                                                 state::DashboardConflictPolicy policy,
                                                                 std::optional<std::string> rejection);

// Stores the transfer's new state (by session id) with its code.
Result<void, ReceiveError> persist_transfer_transition(state::EngineContext& context,
                                                       const connections::SessionId& session_id,
                                                       storage::TransferState to, std::optional<std::string> code);

// The whole session; Ok also when the offer was refused and told so.
asio::awaitable<Result<void, StageError>> handle_incoming_session(connections::IncomingSession session);

// Makes `handle_incoming_session` the owner of the listener's incoming
// sessions. The program that starts the engine calls it before start-up,
// next to the other subsystems' installers.
void install_receive_services(connections::ConnectionServices& services);

}  // namespace tarnuvo::receive
