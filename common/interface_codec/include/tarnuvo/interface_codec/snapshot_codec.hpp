#pragma once
// The byte encoding of values that leave the engine through the interface:
// little-endian integers, texts and lists prefixed by a signed 32-bit count,
// optionals by a presence byte, enumerations as a signed 32-bit index and
// records as their fields in order. Every encoder of the engine's records
// lives here so that the bridge and the snapshot stream share one definition.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/interface_codec/dashboard_types.hpp"
#include "tarnuvo/interface_codec/interface_records.hpp"

namespace tarnuvo::interface_codec {

class WireWriter {
 public:
  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void u16(std::uint16_t value) { little_endian(value, 2); }
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void i32(std::int32_t value) { little_endian(static_cast<std::uint32_t>(value), 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  void text(std::string_view value);
  void count(std::size_t value) { i32(static_cast<std::int32_t>(value)); }
  template <class E>
  void enumeration(E value) {
    i32(static_cast<std::int32_t>(value));
  }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void little_endian(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

void encode(WireWriter& out, const DashboardDevice& value);
void encode(WireWriter& out, const DashboardAutoReceiveRule& value);
void encode(WireWriter& out, const DashboardBlockedDevice& value);
void encode(WireWriter& out, const IncomingOffer& value);
void encode(WireWriter& out, const ConflictRequest& value);
void encode(WireWriter& out, const SymlinkSummary& value);
void encode(WireWriter& out, const TransferTask& value);
void encode(WireWriter& out, const DashboardRelayClient& value);
void encode(WireWriter& out, const DashboardSavedRelay& value);
void encode(WireWriter& out, const DashboardRelaySnapshot& value);
void encode(WireWriter& out, const DashboardSnapshot& value);

void encode(WireWriter& out, const SelectedFileMetadata& value);
void encode(WireWriter& out, const DashboardEngineConfig& value);
void encode(WireWriter& out, const DashboardEngineInitialization& value);
void encode(WireWriter& out, const StartSendCommand& value);
void encode(WireWriter& out, const DecideIncomingCommand& value);
void encode(WireWriter& out, const DecideConflictCommand& value);
void encode(WireWriter& out, const SetAutoReceiveRuleCommand& value);
void encode(WireWriter& out, const AddFallbackConnectionCommand& value);
void encode(WireWriter& out, const NativeDiscoveryObservation& value);
void encode(WireWriter& out, const FallbackConnectionDetails& value);
void encode(WireWriter& out, const TransferActiveChild& value);
void encode(WireWriter& out, const TransferDetailItem& value);
void encode(WireWriter& out, const TransferDetailSnapshot& value);
void encode(WireWriter& out, const EngineCommandEvent& value);
// The snapshot, then a presence byte and, when present, the code's index.
void encode(WireWriter& out, const DashboardCommandResult& value);

// A successful stream item: the status byte 0 followed by the snapshot.
std::vector<std::uint8_t> encode_snapshot_item(const DashboardSnapshot& snapshot);

// Why bytes did not decode. The stable code is "wire." plus the kind.
enum class WireDecodeKind {
  short_read,           // a value needs more bytes than remain
  negative_length,      // a text length or list count below zero
  invalid_utf8,         // a text that is not strict UTF-8
  invalid_variant,      // an enumeration index outside the enumeration
  trailing_bytes,       // the end check: position and data length differ
  invalid_stream_port,  // a stream argument that is not a signed 64-bit number
};

struct ShortRead {
  std::size_t position = 0;
  std::size_t needed = 0;
  std::size_t available = 0;
  bool operator==(const ShortRead&) const = default;
};
struct NegativeLength {
  std::int32_t value = 0;
  bool operator==(const NegativeLength&) const = default;
};
struct InvalidVariant {
  std::string_view enumeration;  // a fixed name of this library
  std::int32_t index = 0;
  bool operator==(const InvalidVariant&) const = default;
};
struct EndMismatch {
  std::size_t position = 0;
  std::size_t data_length = 0;
  bool operator==(const EndMismatch&) const = default;
};

struct WireDecodeError {
  WireDecodeKind kind = WireDecodeKind::short_read;
  std::variant<std::monostate, ShortRead, NegativeLength, InvalidVariant, EndMismatch> data;

  std::string_view code() const;
  // The text of the failure report. An enumeration names itself and the
  // index as a signed number; the other kinds say what was wrong and where.
  std::string message() const;
  bool operator==(const WireDecodeError&) const = default;
};

// Reads values from a bounded buffer, position 0 first. The first read that
// fails records its error, moves the position to the end and makes every
// later read answer an empty value without reading; callers check `ok()`
// once after a record.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8();
  bool boolean() { return u8() != 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4))); }
  std::uint64_t u64() { return little_endian(8); }
  std::string text();
  // A list's item count; 0 after a failure.
  std::size_t count();
  // Whether an optional value follows (any non-zero presence byte).
  bool present() { return u8() != 0; }
  template <class E>
  E enumeration() {
    const std::int32_t index = i32();
    if (!ok()) return E{};
    if (static_cast<std::uint32_t>(index) >= EnumInfo<E>::count) {
      fail({WireDecodeKind::invalid_variant, InvalidVariant{EnumInfo<E>::name, index}});
      return E{};
    }
    return static_cast<E>(index);
  }

  bool ok() const { return !error_.has_value(); }
  const std::optional<WireDecodeError>& error() const { return error_; }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  void fail(WireDecodeError error);
  // The end check: the position must equal the data length.
  Result<void, WireDecodeError> finish(std::size_t data_length);

 private:
  bool take(std::size_t width);
  std::uint64_t little_endian(std::size_t width);

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::optional<WireDecodeError> error_;
};

void decode(WireReader& in, SelectedFileMetadata& value);
void decode(WireReader& in, StartSendCommand& value);
// The action is read and checked before the policy.
void decode(WireReader& in, DecideIncomingCommand& value);
void decode(WireReader& in, DecideConflictCommand& value);
void decode(WireReader& in, SetAutoReceiveRuleCommand& value);
void decode(WireReader& in, AddFallbackConnectionCommand& value);
void decode(WireReader& in, NativeDiscoveryObservation& value);
void decode(WireReader& in, DashboardEngineConfig& value);

// The engine's answers, read back by the interface process. Each mirrors its
// encoder above: a wrong enumeration index, a text that is not UTF-8, a
// negative count or a value cut short fails the whole record, and a list
// takes no more memory than the bytes that remain can fill.
void decode(WireReader& in, DashboardDevice& value);
void decode(WireReader& in, DashboardAutoReceiveRule& value);
void decode(WireReader& in, DashboardBlockedDevice& value);
void decode(WireReader& in, IncomingOffer& value);
void decode(WireReader& in, ConflictRequest& value);
void decode(WireReader& in, SymlinkSummary& value);
void decode(WireReader& in, TransferTask& value);
void decode(WireReader& in, DashboardRelayClient& value);
void decode(WireReader& in, DashboardSavedRelay& value);
void decode(WireReader& in, DashboardRelaySnapshot& value);
void decode(WireReader& in, DashboardSnapshot& value);
void decode(WireReader& in, DashboardCommandResult& value);
void decode(WireReader& in, FallbackConnectionDetails& value);
void decode(WireReader& in, TransferActiveChild& value);
void decode(WireReader& in, TransferDetailItem& value);
void decode(WireReader& in, TransferDetailSnapshot& value);
void decode(WireReader& in, DashboardEngineInitialization& value);

// One value decoded from the whole of `bytes` (the end check included): the
// entry for a whole answer or stream item, whose bytes after the frame's
// first byte hold exactly one record.
template <class T>
Result<T, WireDecodeError> decode_exactly(std::span<const std::uint8_t> bytes) {
  WireReader in(bytes);
  T value{};
  decode(in, value);
  if (auto end = in.finish(bytes.size()); !end) return fail(end.error());
  return value;
}

}  // namespace tarnuvo::interface_codec
