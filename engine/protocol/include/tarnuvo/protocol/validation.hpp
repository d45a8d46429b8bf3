#pragma once
// Field-by-field validation of envelopes, and the text preview of text offers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/protocol/error.hpp"
#include "tarnuvo/protocol/messages.hpp"

namespace tarnuvo::protocol {

// Limits the validation rules enforce.
inline constexpr std::size_t kIdLength = 16;
inline constexpr std::size_t kDigestLength = 32;
inline constexpr std::size_t kSignatureLength = 64;
inline constexpr std::uint64_t kManifestEntryLimit = 100'000;
inline constexpr std::uint64_t kTransferPayloadLimit = std::uint64_t{1} << 44;
inline constexpr std::uint64_t kMaxTextTransferSize = 1'048'576;
inline constexpr std::uint64_t kMaxClipboardImageSize = 33'554'432;
inline constexpr std::uint32_t kMaxChunkLength = 16'777'216;
inline constexpr std::uint32_t kMaxRelayTunnelExpiryMs = 60'000;
inline constexpr std::size_t kMaxDisplayNameLength = 128;
inline constexpr std::size_t kMaxCapabilityCount = 64;
inline constexpr std::size_t kMaxCapabilityLength = 64;
inline constexpr std::size_t kMaxPlatformLength = 64;
inline constexpr std::size_t kMaxRelayPeers = 32;
inline constexpr std::size_t kMaxJoinCodeLength = 64;
inline constexpr std::size_t kMaxMessageKeyLength = 128;
inline constexpr std::size_t kMaxPrimaryFileNameLength = 255;
inline constexpr std::size_t kMaxRelativePathLength = 4096;
inline constexpr std::size_t kMaxVerifiedRanges = 4096;
inline constexpr std::size_t kMaxTextPreviewScalars = 20;
inline constexpr std::size_t kMaxTunnelIdLength = 16;

// Checks every field of the envelope and stops at the first failing rule.
// Errors: "protocol.incompatible_version", "protocol.unknown_message",
// "protocol.missing_payload", "protocol.message_type_mismatch" and
// "protocol.invalid_field" with a fixed path ("chunk_ack.length") and a fixed
// reason ("must be within 1..=MAX_CHUNK_LEN").
Result<void, ProtocolError> validate_envelope(const Envelope& envelope);

// The single-line summary of a text that travels as `text_preview`: at most
// 20 Unicode scalar values, white space runs collapsed to one space, cut at
// the first line break after visible text, hidden control and direction
// characters dropped. Nothing when the text has no visible character.
// Invalid UTF-8 sequences are read as U+FFFD.
std::optional<std::string> text_preview_summary(std::string_view text);

// True when the name ends in ".png" in any ASCII letter case.
bool has_png_extension(std::string_view file_name);

}  // namespace tarnuvo::protocol
