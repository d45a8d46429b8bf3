#pragma once
// The frames a later start writes to the running instance (outside input
// for the server that reads them): a header of the tag (64-bit,
// little-endian) and the payload's byte length (32-bit, little-endian), then
// the payload.
//
// The paths record's payload is UTF-16LE code units, every path followed by
// one NUL unit and nothing after the last NUL; 2 to 4,194,304 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnuvo::host {

inline constexpr std::uint64_t kPathsRecordTag = 0x544E5031;  // "TNP1"
inline constexpr std::uint64_t kActivateTag = 0x544E5041;     // "TNPA"
inline constexpr std::size_t kMaxRecordBytes = 4'194'304;
inline constexpr std::size_t kFrameHeaderBytes = 12;

// The payload of a paths record, or nothing when it would fall outside 2 to
// 4,194,304 bytes (no path, or too much) or a path is not valid UTF-8.
std::optional<std::string> encodePathsRecord(const std::vector<std::string>& paths);

// The paths of a received record (UTF-8, at most 1000, empty ones skipped),
// or none when the tag is not ours, the length is odd, zero or above
// 4,194,304 bytes, or the last unit is not NUL. A path that is not valid
// UTF-16 is left out rather than changed.
std::vector<std::string> parsePathsRecord(std::uint64_t tag, std::string_view payload);

std::string encodeFrame(std::uint64_t tag, std::string_view payload);

// The first frame of what a connection has sent so far: incomplete while
// its header or payload has not all arrived; too_long when the header
// announces more than 4,194,304 bytes (the connection is then dropped).
struct FrameCut {
  enum class Kind { incomplete, too_long, frame };
  Kind kind = Kind::incomplete;
  std::uint64_t tag = 0;
  std::string_view payload;  // inside the buffer given
  std::size_t consumed = 0;  // header and payload
};
FrameCut cutFrame(std::string_view buffer);

}  // namespace tarnuvo::host
