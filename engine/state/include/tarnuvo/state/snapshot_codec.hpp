#pragma once
// The byte encoding of values that leave the engine through the interface:
// little-endian integers, texts and lists prefixed by a signed 32-bit count,
// optionals by a presence byte, enumerations as a signed 32-bit index and
// records as their fields in order. Every encoder of the engine's records
// lives here so that the bridge and the snapshot stream share one definition.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnuvo/state/dashboard_types.hpp"

namespace tarnuvo::state {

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

// A successful stream item: the status byte 0 followed by the snapshot.
std::vector<std::uint8_t> encode_snapshot_item(const DashboardSnapshot& snapshot);

}  // namespace tarnuvo::state
