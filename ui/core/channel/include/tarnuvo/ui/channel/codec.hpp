#pragma once
// The standard message codec of the method channels, in our own byte format.
//
// A value is one kind byte followed by its body:
//   0 null, 1 false, 2 true                      (no body)
//   3 int32, 4 int64                             little-endian two's complement
//   5 double                                     little-endian IEEE 754 bits
//   6 text                                       u32 byte count, UTF-8 bytes
//   7 list                                       u32 count, that many values
//   8 map                                        u32 count, that many entries of
//                                                u32 key byte count, key UTF-8,
//                                                value
// Counts are little-endian u32. A call is a text value (the method) followed
// by a value (the arguments). A reply is one byte, 0 success + value, 1 error
// + text code + message (text or null) + details value, or 2 not
// implemented, with nothing after it.
//
// Decoding takes nothing on trust: lists and maps nest at most
// `kMaxDepth` deep, no count may exceed the bytes left, texts and keys are
// strict UTF-8, a map names each key once, and nothing may follow the
// message. Encoding refuses what decoding would refuse.
#include <cstdint>
#include <span>
#include <vector>

#include "tarnuvo/common/result.hpp"
#include "tarnuvo/ui/channel/error.hpp"
#include "tarnuvo/ui/channel/value.hpp"

namespace tarnuvo::ui {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxDepth = 64;

Result<Bytes, ChannelError> encode_value(const Value& value);
Result<Value, ChannelError> decode_value(std::span<const std::uint8_t> bytes);

Result<Bytes, ChannelError> encode_call(const MethodCall& call);
Result<MethodCall, ChannelError> decode_call(std::span<const std::uint8_t> bytes);

Result<Bytes, ChannelError> encode_reply(const MethodReply& reply);
Result<MethodReply, ChannelError> decode_reply(std::span<const std::uint8_t> bytes);

// The not-implemented reply (one byte); it cannot fail to encode.
Bytes not_implemented_reply();

}  // namespace tarnuvo::ui
