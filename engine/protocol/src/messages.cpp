/*
 * Turns a message type number into its name by direct lookup; 0 and numbers past the table both
 * give an empty view.
 */
#include "tarnuvo/protocol/messages.hpp"

#include <array>

namespace tarnuvo::protocol {

std::string_view message_type_name(std::uint32_t message_type) {
  // The position is the type number: "hello" sits at 1 and "relay_heartbeat" at 23. Inserting a
  // name in the middle would rename the types after it.
  static constexpr std::array<std::string_view, kMessageTypeCount + 1> kNames = {
      "",
      "hello",
      "transfer_offer",
      "transfer_decision",
      "manifest_begin",
      "manifest_entry",
      "manifest_end",
      "chunk_header",
      "chunk_ack",
      "file_commit",
      "file_result",
      "error",
      "auth_challenge",
      "auth_decision",
      "resume_query",
      "resume_map",
      "receive_plan",
      "relay_register",
      "relay_register_ack",
      "relay_peer_sync",
      "relay_tunnel_request",
      "relay_tunnel_ready",
      "relay_tunnel_offer",
      "relay_heartbeat",
  };
  return message_type < kNames.size() ? kNames[message_type] : std::string_view{};
}

}  // namespace tarnuvo::protocol
