/*
 * Runs one input through three independent decoders and aborts the process when a property breaks.
 * A successful decode is encoded again and compared with the input; a failed one must carry an
 * accepted kind and offset. An input may pass one decoder and fail the others.
 */
#include "fuzz_entry.hpp"

#include <cstdlib>
#include <span>

#include "tarnuvo/ui/channel/codec.hpp"

namespace tarnuvo::ui::fuzz {
namespace {

// Unlike assert, this still aborts in builds that define NDEBUG.
void require(bool property) {
  if (!property) std::abort();
}

// A decoder that reports another kind, such as io or too_large, breaks the property.
bool is_malformed_kind(ChannelErrorKind kind) {
  switch (kind) {
    case ChannelErrorKind::truncated:
    case ChannelErrorKind::unknown_tag:
    case ChannelErrorKind::count_too_large:
    case ChannelErrorKind::invalid_utf8:
    case ChannelErrorKind::too_deep:
    case ChannelErrorKind::duplicate_key:
    case ChannelErrorKind::trailing_bytes:
    case ChannelErrorKind::invalid_envelope:
      return true;
    default:
      return false;
  }
}

void check_failure(const ChannelError& error, std::size_t size) {
  require(is_malformed_kind(error.kind));
  const MalformedAt* at = error.get<MalformedAt>();
  // An offset equal to `size` is accepted, so an empty input can report 0.
  require(at != nullptr && at->offset <= size);
}

template <class T>
void check(const Result<T, ChannelError>& decoded, const Result<Bytes, ChannelError>& encoded,
           std::span<const std::uint8_t> input) {
  require(encoded.has_value());
  // Must precede std::equal, which reads as many input bytes as were encoded.
  require(encoded->size() == input.size());
  require(std::equal(encoded->begin(), encoded->end(), input.begin()));
  (void)decoded;
}

}  // namespace

void run_input(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  auto call = decode_call(input);
  if (call) {
    check(call, encode_call(*call), input);
  } else {
    check_failure(call.error(), size);
  }

  auto reply = decode_reply(input);
  if (reply) {
    check(reply, encode_reply(*reply), input);
  } else {
    check_failure(reply.error(), size);
  }

  auto value = decode_value(input);
  if (value) {
    check(value, encode_value(*value), input);
  } else {
    check_failure(value.error(), size);
  }
}

}  // namespace tarnuvo::ui::fuzz
