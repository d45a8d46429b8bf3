/*
 * Cuts an input into frames and runs each through the body decoder alone, then the full frame
 * decoder, then the sequencing step. One SessionState lives across all frames of an input, so
 * earlier frames decide what later ones may do. Rejected frames are normal and the loop goes on;
 * only a broken property ends the process, through require.
 */
#include "fuzz_entry.hpp"

#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol::fuzz {
namespace {

// Unlike assert, this still checks when NDEBUG is defined.
void require(bool property) {
  if (!property) std::abort();
}

// Encoding a decoded envelope and decoding it again gives the same value,
// with or without framing.
void check_round_trip(const Envelope& envelope, bool validated) {
  std::vector<std::uint8_t> body;
  encode_envelope(envelope, body);
  require(body.size() == encoded_length(envelope));
  auto again = decode_envelope(body);
  require(again.has_value() && *again == envelope);
  // An envelope that came from the body decoder alone may break validation rules, and
  // encode_control_frame would rightly refuse it, so the framed half is skipped.
  if (!validated) return;
  auto frame = encode_control_frame(envelope);
  require(frame.has_value() && frame->size() == body.size() + kFramePrefixLength);
  auto decoded = decode_control_frame(*frame);
  require(decoded.has_value() && *decoded == envelope);
}

// Every summary the builder makes is accepted by the preview rule.
void check_preview(std::string_view text) {
  auto summary = text_preview_summary(text);
  if (!summary) return;
  TransferOffer offer;
  // Ids of 16 bytes and a digest of 32 meet the length rules, leaving the preview as the part
  // under test.
  offer.manifest_digest.assign(32, 0xAB);
  offer.file_count = 1;
  offer.total_size = 1;
  offer.primary_file_name = "note.txt";
  offer.is_text = true;
  offer.text_preview = *summary;
  require(validate_envelope(make_envelope(Bytes(16, 1), Bytes(16, 2), offer)).has_value());
  // Summarizing a summary must change nothing.
  require(text_preview_summary(*summary) == summary);
}

}  // namespace

std::vector<std::span<const std::uint8_t>> input_frames(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> frames;
  if (size < 2) return frames;
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  while (!rest.empty()) {
    std::size_t take = rest.size();
    if (rest.size() >= kFramePrefixLength) {
      const std::uint64_t declared = frame_body_length(rest.first<4>());
      // The sum is taken in 64 bits, so a declared length of 4,294,967,295 plus 4 does not wrap.
      // With 10 bytes left and 3 declared, 7 are taken and the last 3 become a short frame. At
      // least one byte is taken each round, so the loop ends.
      take = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), declared + kFramePrefixLength));
    }
    frames.push_back(rest.first(take));
    rest = rest.subspan(take);
  }
  return frames;
}

void run_input(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  SessionState session;
  // The remainder keeps the phase within 0 to 9 for any byte.
  session.state = static_cast<SessionPhase>(data[0] % 10);
  session.receive_plan_expected = (data[0] & 0x80) != 0;
  if (session.state != SessionPhase::awaiting_hello && session.state != SessionPhase::ready &&
      (data[0] & 0x40) != 0) {
    session.manifest_digest = Bytes(32, 0xAB);
    session.expected_entries = data[1];
  }
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  check_preview(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));

  for (const auto frame : input_frames(data, size)) {
    // A shorter frame has no body to cut out, but still goes to decode_control_frame below.
    if (frame.size() >= kFramePrefixLength) {
      // The body decoder on its own, before validation.
      auto body = decode_envelope(frame.subspan(kFramePrefixLength));
      if (body) check_round_trip(*body, false);
    }
    auto envelope = decode_control_frame(frame);
    if (!envelope) {
      require(!envelope.error().code().empty());
      continue;
    }
    check_round_trip(*envelope, true);

    const SessionState before = session;
    auto advanced = advance_session_state(session, *envelope);
    if (!advanced) {
      const bool overflowing_entry = advanced.error().kind == ProtocolErrorKind::manifest_mismatch &&
                                     envelope->message_type == static_cast<std::uint32_t>(MessageType::manifest_entry);
      // A refused message must leave the session untouched. The one exception is a manifest entry
      // refused with manifest_mismatch, where a changed session is tolerated.
      if (!overflowing_entry) require(session == before);
      require(advanced.error().kind == ProtocolErrorKind::invalid_state ||
              advanced.error().kind == ProtocolErrorKind::manifest_mismatch);
    }
  }
}

}  // namespace tarnuvo::protocol::fuzz
