/*
 * Builds and reads the byte format of the handover socket. A frame is an 8-byte tag, a 4-byte
 * payload length and the payload, numbers little-endian. A paths record is a payload of UTF-16LE
 * paths, each ended by a zero unit. cutFrame takes frames off a growing buffer, and
 * parsePathsRecord turns a payload back into UTF-8.
 */
#include "tarnuvo/host/handover_frames.hpp"

#include "tarnuvo/common/utf8.hpp"
#include "tarnuvo/host/send_arguments.hpp"

namespace tarnuvo::host {
namespace {

void appendUnit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xff));
  out.push_back(static_cast<char>(unit >> 8));
}

void putLe(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// `in` must hold at least `bytes` bytes. The bytes 34 12 give 0x1234; the unsigned cast keeps a
// byte such as 0xff from being sign-extended.
std::uint64_t getLe(std::string_view in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return value;
}

}  // namespace

// All or nothing: one path of invalid UTF-8, or too many bytes in total, gives no record. The path
// "a" becomes 61 00 00 00.
std::optional<std::string> encodePathsRecord(const std::vector<std::string>& paths) {
  std::string payload;
  for (const std::string& path : paths) {
    std::size_t pos = 0;
    while (pos < path.size()) {
      auto scalar = utf8::decode_next(path, pos);
      if (!scalar) return std::nullopt;
      if (*scalar >= 0x10000) {
        // U+1F600 leaves 0xF600, which splits into D83D and DE00.
        const char32_t v = *scalar - 0x10000;
        appendUnit(payload, static_cast<char16_t>(0xD800 + (v >> 10)));
        appendUnit(payload, static_cast<char16_t>(0xDC00 + (v & 0x3ff)));
      } else {
        appendUnit(payload, static_cast<char16_t>(*scalar));
      }
      if (payload.size() > kMaxRecordBytes) return std::nullopt;
    }
    appendUnit(payload, 0);
  }
  if (payload.size() < 2 || payload.size() > kMaxRecordBytes) return std::nullopt;
  return payload;
}

// A malformed record gives no paths at all, while a path with an unpaired surrogate is dropped
// alone.
std::vector<std::string> parsePathsRecord(std::uint64_t tag, std::string_view payload) {
  std::vector<std::string> paths;
  if (tag != kPathsRecordTag || payload.empty() || payload.size() > kMaxRecordBytes || payload.size() % 2 != 0) {
    return paths;
  }
  const std::size_t units = payload.size() / 2;
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(getLe(payload.substr(2 * i, 2), 2)); };
  // With a zero unit at the end, no path is left unfinished in `current` after the loop.
  if (unit(units - 1) != 0) return paths;
  std::string current;
  bool valid = true;
  for (std::size_t i = 0; i < units && paths.size() < kMaxSendPaths; ++i) {
    const char16_t u = unit(i);
    if (u == 0) {
      if (valid && !current.empty()) paths.push_back(std::move(current));
      current.clear();
      valid = true;
      continue;
    }
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      const char32_t scalar = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      utf8::append(current, scalar);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      valid = false;  // an unpaired surrogate
    } else {
      utf8::append(current, u);
    }
  }
  return paths;
}

std::string encodeFrame(std::uint64_t tag, std::string_view payload) {
  std::string frame;
  putLe(frame, tag, 8);
  putLe(frame, payload.size(), 4);
  frame.append(payload);
  return frame;
}

FrameCut cutFrame(std::string_view buffer) {
  FrameCut cut;
  if (buffer.size() < kFrameHeaderBytes) return cut;
  const std::uint64_t length = getLe(buffer.substr(8), 4);
  // Checked before the payload is awaited, so a huge announced length cannot make the caller's
  // buffer grow.
  if (length > kMaxRecordBytes) {
    cut.kind = FrameCut::Kind::too_long;
    return cut;
  }
  if (buffer.size() < kFrameHeaderBytes + length) return cut;
  cut.kind = FrameCut::Kind::frame;
  cut.tag = getLe(buffer, 8);
  // A view into `buffer`, valid only until the caller changes it.
  cut.payload = buffer.substr(kFrameHeaderBytes, static_cast<std::size_t>(length));
  cut.consumed = kFrameHeaderBytes + static_cast<std::size_t>(length);
  return cut;
}

}  // namespace tarnuvo::host
