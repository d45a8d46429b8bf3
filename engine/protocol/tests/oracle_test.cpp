// Cross-checks the hand-written codec against libprotobuf, built from a
// .proto of the same schema: the .proto's descriptors and our field tables
// hold the same fields, random envelopes of every payload kind encode to
// identical bytes, and each side reads the other's bytes back to the same
// values.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <random>
#include <set>

#include "../src/schema.hpp"
#include "envelope.pb.h"
#include "proto_bridge.hpp"
#include "samples.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using testing::envelope_from_proto;
using testing::envelope_to_proto;
using testing::IsOptional;
using testing::IsVector;

// ---- The .proto's descriptors against our field tables, both ways ----

template <class T>
constexpr FieldDescriptor::Type proto_type() {
  // The chain ends in a fallback: a type that matches no branch counts as a message. std::string
  // and Bytes have separate branches because the wire form is alike but the descriptor types
  // differ.
  if constexpr (std::is_same_v<T, std::uint32_t>) return FieldDescriptor::TYPE_UINT32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return FieldDescriptor::TYPE_UINT64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return FieldDescriptor::TYPE_INT64;
  else if constexpr (std::is_same_v<T, bool>) return FieldDescriptor::TYPE_BOOL;
  else if constexpr (std::is_enum_v<T>) return FieldDescriptor::TYPE_ENUM;
  else if constexpr (std::is_same_v<T, std::string>) return FieldDescriptor::TYPE_STRING;
  else if constexpr (std::is_same_v<T, Bytes>) return FieldDescriptor::TYPE_BYTES;
  else return FieldDescriptor::TYPE_MESSAGE;
}

// check_table picks the label from the C++ member type: std::optional gives with_presence, a list
// gives repeated, and the rest, Bytes included, gives plain.
enum class Label { plain, with_presence, repeated };

// Declared ahead because check_field and check_table call each other: a message field leads to the
// table of its own type.
template <class M>
void check_table(const Descriptor* d, std::set<std::string>& checked);

// One field of our table against the descriptor's field of the same number.
template <class T>
void check_field(const FieldDescriptor* fd, Label label, std::set<std::string>& checked) {
  // Fatal, as the steps below rely on the kind of field: message_type() is only meaningful for a
  // message. The return leaves just this field, and the caller goes on with the next.
  ASSERT_EQ(fd->type(), proto_type<T>()) << fd->full_name();
  switch (label) {
    case Label::repeated:
      EXPECT_TRUE(fd->is_repeated()) << fd->full_name();
      break;
    case Label::with_presence:
      EXPECT_FALSE(fd->is_repeated()) << fd->full_name();
      EXPECT_TRUE(fd->has_presence()) << fd->full_name();
      // A singular message field has presence without the optional keyword, so the keyword is
      // demanded of scalars, strings, bytes and enums alone.
      if constexpr (proto_type<T>() != FieldDescriptor::TYPE_MESSAGE) {
        EXPECT_TRUE(fd->has_optional_keyword()) << fd->full_name();
      }
      break;
    case Label::plain:
      EXPECT_FALSE(fd->is_repeated()) << fd->full_name();
      // A plain scalar has no presence; a plain message is always written.
      if constexpr (proto_type<T>() != FieldDescriptor::TYPE_MESSAGE) {
        EXPECT_FALSE(fd->has_presence()) << fd->full_name();
      }
      break;
  }
  // Descends into the nested type. `checked` is written but not consulted on the way, so a type
  // used by several fields is compared again at each, and a message type that contained itself
  // would recurse without end.
  if constexpr (proto_type<T>() == FieldDescriptor::TYPE_MESSAGE) {
    EXPECT_EQ(fd->message_type()->name(), schema::Table<T>::name) << fd->full_name();
    check_table<T>(fd->message_type(), checked);
  }
}

template <class M>
void check_table(const Descriptor* d, std::set<std::string>& checked) {
  SCOPED_TRACE(d->full_name());
  ASSERT_EQ(d->name(), schema::Table<M>::name);
  // Recorded only after the names agree, so a mismatched message is also reported as unreached by
  // the final loop of the descriptor test.
  checked.insert(d->name());
  // Ours in theirs: same number, name, type and label.
  schema::for_each_field<M>([&](const auto& f) {
    const FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(f.number));
    // ASSERT returns from the lambda, not from check_table, so one missing field does not hide
    // problems in the others.
    ASSERT_NE(fd, nullptr) << f.name << " = " << f.number;
    EXPECT_EQ(fd->name(), f.name);
    using T = std::decay_t<decltype(std::declval<M>().*(f.member))>;
    // The wrapper is peeled off here, so check_field sees the element type. A Bytes member is no
    // list to IsVector and arrives as one plain value.
    if constexpr (IsOptional<T>::value) {
      check_field<typename T::value_type>(fd, Label::with_presence, checked);
    } else if constexpr (IsVector<T>::value) {
      check_field<typename T::value_type>(fd, Label::repeated, checked);
    } else {
      check_field<T>(fd, Label::plain, checked);
    }
  });
  // Theirs in ours: every field of the descriptor outside the payload oneof
  // is in our table.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // real_containing_oneof() is null for the synthetic oneof that protobuf wraps around a proto3
    // optional field. With containing_oneof() those optional fields would be skipped too.
    if (fd->real_containing_oneof() != nullptr) continue;
    EXPECT_TRUE(schema::with_field<M>(static_cast<std::uint32_t>(fd->number()), [](const auto&) {}))
        << fd->full_name() << " = " << fd->number() << " is missing from our table";
  }
}

template <std::size_t... I>
void check_payload_oneof(const Descriptor* d, std::set<std::string>& checked, std::index_sequence<I...>) {
  const auto* oneof = d->FindOneofByName(std::string(schema::kPayloadFieldName));
  ASSERT_NE(oneof, nullptr);
  ASSERT_EQ(static_cast<std::uint32_t>(oneof->field_count()), kMessageTypeCount);
  const auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using P = std::variant_alternative_t<K, Payload>;
    // K is both the variant index and the message type number: K = 1 maps to kFirstPayloadField
    // itself, K = 2 to the number after it. Payload field numbers must therefore be consecutive
    // and in variant order.
    const FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(schema::kFirstPayloadField + K - 1));
    ASSERT_NE(fd, nullptr) << schema::Table<P>::name;
    EXPECT_EQ(fd->containing_oneof(), oneof) << fd->full_name();
    EXPECT_EQ(fd->name(), message_type_name(K));
    // A oneof member does have presence, but check_field tests that only for non-message types, so
    // the plain label fits.
    check_field<P>(fd, Label::plain, checked);
  };
  (one(std::integral_constant<std::size_t, I + 1>{}), ...);
}

TEST(Oracle, ProtoDescriptorsAndOurTablesHoldTheSameFields) {
  const Descriptor* envelope = tarnuvo::v1::Envelope::descriptor();
  std::set<std::string> checked;
  // Both calls must come before the loop, since together they fill `checked`: the first with the
  // envelope and its nested types, the second with the payload types.
  check_table<Envelope>(envelope, checked);
  check_payload_oneof(envelope, checked, std::make_index_sequence<kMessageTypeCount>{});
  // Every message of the .proto was reached from the envelope.
  const auto* file = envelope->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_TRUE(checked.contains(file->message_type(i)->name())) << file->message_type(i)->name();
  }
}

// ---- Random values ----

class Randomizer {
 public:
  // A fixed seed repeats the same run with the same standard library. Another library may draw
  // other values, as the algorithm of uniform_int_distribution is not fixed by the standard.
  explicit Randomizer(std::uint64_t seed) : rng_(seed) {}

  // Uniform in 0..n-1. n must be at least 1, because 0 would wrap n - 1 to the largest 64-bit
  // value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  // Mixes magnitudes so that varints of many lengths occur. Plain 64-bit draws would nearly all
  // take nine or ten bytes; here below(128) gives one-byte values, the random shift spreads the
  // bit lengths, and the last case stays within two of the maximum.
  std::uint64_t wide() {
    switch (below(6)) {
      case 0: return 0;
      case 1: return below(128);
      case 2: return below(1u << 16);
      case 3: return rng_();
      case 4: return rng_() >> below(64);
      default: return UINT64_MAX - below(3);
    }
  }

  template <class T>
  T value() {
    if constexpr (std::is_same_v<T, bool>) {
      return coin();
    } else if constexpr (std::is_enum_v<T>) {
      // Half the draws are small numbers from 0 to 5, a quarter are -1 to -1000, and a quarter are
      // any 32-bit pattern. Numbers without an enumerator must survive both codecs, and negative
      // ones are sign-extended to ten-byte varints.
      switch (below(4)) {
        case 0: return static_cast<T>(-static_cast<std::int32_t>(below(1000)) - 1);
        case 1: return static_cast<T>(static_cast<std::int32_t>(wide()));
        default: return static_cast<T>(below(6));
      }
    } else if constexpr (std::is_integral_v<T>) {
      // The cast keeps the low bits, so the top values of wide() stay edge cases: UINT64_MAX
      // becomes 0xFFFFFFFF as uint32 and -1 as int64.
      return static_cast<T>(wide());
    } else if constexpr (std::is_same_v<T, std::string>) {
      // Whole characters of one to four UTF-8 bytes are joined, so no string ends in the middle of
      // a sequence, which a protobuf string field may not hold.
      static const std::vector<std::string> pieces = {"a", "Z", "7", "-", " ", ".", "\u00E9", "\u4E2D", "\U0001F600",
                                                      "\u200E", "png"};
      std::string s;
      const std::uint64_t n = below(4) == 0 ? 0 : below(12);
      for (std::uint64_t i = 0; i < n; ++i) s += pieces[below(pieces.size())];
      return s;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      // Half the draws use lengths that the sample messages use, with 16 and 32 listed twice to
      // favour them, so that length checks pass often enough. The other half is any length from 0
      // to 39.
      static const std::size_t lengths[] = {0, 16, 32, 64, 16, 32};
      Bytes b(coin() ? lengths[below(6)] : below(40));
      for (auto& byte : b) byte = static_cast<std::uint8_t>(below(256));
      return b;
    } else if constexpr (IsOptional<T>::value) {
      if (coin()) return std::nullopt;
      // The inner value may itself be zero or empty, which exercises a field that is present with
      // its default value.
      return value<typename T::value_type>();
    } else if constexpr (IsVector<T>::value) {
      T list;
      const std::uint64_t n = below(4);
      for (std::uint64_t i = 0; i < n; ++i) list.push_back(value<typename T::value_type>());
      return list;
    } else {
      T message{};
      schema::for_each_field<T>([&](const auto& f) { message.*(f.member) = value<std::decay_t<decltype(message.*(f.member))>>(); });
      return message;
    }
  }

  // Gives every field of `message` a random value that keeps the envelope
  // valid: each field tries a few random values and keeps the first that
  // `valid` accepts, then nested messages get the same treatment.
  template <class M>
  void randomize_valid(M& message, const std::function<bool()>& valid) {
    // `message` must live inside the envelope that `valid` inspects, since each trial is written
    // in place and judged as part of the whole.
    schema::for_each_field<M>([&](const auto& f) {
      auto& field = message.*(f.member);
      using T = std::decay_t<decltype(field)>;
      for (int attempt = 0; attempt < 6; ++attempt) {
        // The old value is put back after each refused trial, so six refusals leave the field as
        // it was and a valid envelope stays valid.
        T old = field;
        field = value<T>();
        if (valid()) break;
        field = std::move(old);
      }
      if constexpr (IsOptional<T>::value) {
        if constexpr (schema::TableMessage<typename T::value_type>) {
          if (field) randomize_valid(*field, valid);
        }
      } else if constexpr (IsVector<T>::value) {
        if constexpr (schema::TableMessage<typename T::value_type>) {
          if (!field.empty() && coin()) {
            // Lengthens the list with a copy of its first element, then varies that copy. The copy
            // may be invalid at first, for instance if it breaks a uniqueness rule, so it is
            // removed again if no variation makes the envelope valid.
            field.push_back(field.front());
            randomize_valid(field.back(), valid);
            if (!valid()) field.pop_back();
          }
          for (auto& element : field) randomize_valid(element, valid);
        }
      }
    });
  }

 private:
  std::mt19937_64 rng_;
};

struct Comparison {
  std::vector<std::uint8_t> ours;
  std::string theirs;
};

// Encodes one envelope with both codecs, then lets each decode the result. Validation plays no
// part, so the envelope may hold values that validate_envelope refuses.
void expect_same_both_ways(const Envelope& envelope) {
  tarnuvo::v1::Envelope proto;
  envelope_to_proto(envelope, proto);
  std::vector<std::uint8_t> ours;
  encode_envelope(envelope, ours);
  std::string theirs;
  ASSERT_TRUE(proto.SerializeToString(&theirs));
  // Equal bytes require the same field order, the same omitted defaults and the same varint forms,
  // which is stricter than equal decoded values. The later steps build on it, so a difference ends
  // the comparison.
  ASSERT_EQ(std::string(ours.begin(), ours.end()), theirs) << proto.ShortDebugString();
  // encoded_length is a separate call from encode_envelope, so its result is checked on its own
  // against libprotobuf's size.
  EXPECT_EQ(encoded_length(envelope), static_cast<std::size_t>(proto.ByteSizeLong()));

  tarnuvo::v1::Envelope parsed;
  ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, proto)) << proto.ShortDebugString();
  auto decoded = decode_envelope(std::span(reinterpret_cast<const std::uint8_t*>(theirs.data()), theirs.size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, envelope) << proto.ShortDebugString();
}

TEST(Oracle, RandomValidEnvelopesOfEveryKindMatchLibprotobuf) {
  Randomizer random(20261214);
  for (std::uint32_t type = 1; type <= kMessageTypeCount; ++type) {
    SCOPED_TRACE(message_type_name(type));
    std::set<std::vector<std::uint8_t>> distinct;
    for (int round = 0; round < 40; ++round) {
      Envelope envelope = testing::sample_envelope(type);
      // Captures the envelope by reference, so each call judges its current state, including a
      // trial value just written.
      const auto valid = [&] { return validate_envelope(envelope).has_value(); };
      // Handles the envelope's own table fields. The payload is a variant outside that table, so
      // the visit below randomizes the held message separately.
      random.randomize_valid(envelope, valid);
      std::visit(
          [&](auto& member) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::monostate>) {
              random.randomize_valid(member, valid);
            }
          },
          envelope.payload);
      ASSERT_TRUE(valid());
      expect_same_both_ways(envelope);
      // The framed form carries the same body.
      auto frame = encode_control_frame(envelope);
      ASSERT_TRUE(frame.has_value()) << frame.error().code();
      auto decoded = decode_control_frame(*frame);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().code();
      EXPECT_EQ(*decoded, envelope);
      distinct.insert(*frame);
    }
    // If validation refused nearly every trial, the rounds would all repeat the sample and still
    // pass the comparisons. At least 20 different frames out of 40 rule that out.
    EXPECT_GE(distinct.size(), 20u);  // the values really vary
  }
}

TEST(Oracle, RandomUnvalidatedBodiesMatchLibprotobuf) {
  Randomizer random(7);
  // Starts at 0, unlike the test above, to include an envelope that holds std::monostate and so
  // has no payload field.
  for (std::uint32_t type = 0; type <= kMessageTypeCount; ++type) {
    for (int round = 0; round < 40; ++round) {
      Envelope envelope = random.value<Envelope>();
      // The sample only selects the variant alternative; the visit then overwrites its contents.
      // The random message_type need not agree with the payload, which these unvalidated bodies
      // allow.
      envelope.payload = testing::sample_payload(type);
      std::visit(
          [&](auto& member) {
            using P = std::decay_t<decltype(member)>;
            if constexpr (!std::is_same_v<P, std::monostate>) member = random.value<P>();
          },
          envelope.payload);
      expect_same_both_ways(envelope);
    }
  }
}

TEST(Oracle, EmptyAndDefaultMessages) {
  for (std::uint32_t type = 1; type <= kMessageTypeCount; ++type) {
    Envelope envelope;
    envelope.payload = testing::sample_payload(type);
    // Assigning a default value keeps the alternative selected, so the payload field must still be
    // written even when its content is empty.
    std::visit([](auto& member) { member = std::decay_t<decltype(member)>{}; }, envelope.payload);
    expect_same_both_ways(envelope);
  }
}

}  // namespace
}  // namespace tarnuvo::protocol
