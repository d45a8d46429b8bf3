// Cross-checks the hand-written codec against libprotobuf, built from a
// .proto of the same schema: random envelopes of every payload kind must
// encode to identical bytes, and each side must read the other's bytes back
// to the same values.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <random>
#include <set>

#include "../src/schema.hpp"
#include "envelope.pb.h"
#include "samples.hpp"
#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

// ---- Our values into libprotobuf messages, field by field, by name ----

template <class M>
void to_proto(const M& message, Message& out);

template <class T>
void set_value(Message& out, const FieldDescriptor* fd, const T& value, bool repeated) {
  const Reflection* r = out.GetReflection();
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    repeated ? r->AddUInt32(&out, fd, value) : r->SetUInt32(&out, fd, value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    repeated ? r->AddUInt64(&out, fd, value) : r->SetUInt64(&out, fd, value);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    repeated ? r->AddInt64(&out, fd, value) : r->SetInt64(&out, fd, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    repeated ? r->AddBool(&out, fd, value) : r->SetBool(&out, fd, value);
  } else if constexpr (std::is_enum_v<T>) {
    const int raw = static_cast<int>(value);
    repeated ? r->AddEnumValue(&out, fd, raw) : r->SetEnumValue(&out, fd, raw);
  } else if constexpr (std::is_same_v<T, std::string>) {
    repeated ? r->AddString(&out, fd, value) : r->SetString(&out, fd, value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    std::string raw(value.begin(), value.end());
    repeated ? r->AddString(&out, fd, raw) : r->SetString(&out, fd, raw);
  } else {
    to_proto(value, repeated ? *r->AddMessage(&out, fd) : *r->MutableMessage(&out, fd));
  }
}

template <class M>
void to_proto(const M& message, Message& out) {
  schema::for_each_field<M>([&](const auto& f) {
    const FieldDescriptor* fd = out.GetDescriptor()->FindFieldByName(std::string(f.name));
    ASSERT_NE(fd, nullptr) << f.name;
    ASSERT_EQ(static_cast<std::uint32_t>(fd->number()), f.number) << f.name;
    const auto& value = message.*(f.member);
    using T = std::decay_t<decltype(value)>;
    if constexpr (IsOptional<T>::value) {
      ASSERT_TRUE(fd->has_presence()) << f.name;
      if (value) set_value(out, fd, *value, false);
    } else if constexpr (IsVector<T>::value) {
      ASSERT_TRUE(fd->is_repeated()) << f.name;
      for (const auto& element : value) set_value(out, fd, element, true);
    } else {
      ASSERT_FALSE(fd->is_repeated()) << f.name;
      set_value(out, fd, value, false);
    }
  });
}

void envelope_to_proto(const Envelope& envelope, tarnuvo::v1::Envelope& out) {
  to_proto(envelope, out);
  std::visit(
      [&](const auto& member) {
        using P = std::decay_t<decltype(member)>;
        if constexpr (!std::is_same_v<P, std::monostate>) {
          const auto name = std::string(message_type_name(payload_type(envelope.payload)));
          const FieldDescriptor* fd = out.GetDescriptor()->FindFieldByName(name);
          ASSERT_NE(fd, nullptr) << name;
          ASSERT_EQ(fd->containing_oneof()->name(), "payload");
          to_proto(member, *out.GetReflection()->MutableMessage(&out, fd));
        }
      },
      envelope.payload);
}

// ---- Random values ----

class Randomizer {
 public:
  explicit Randomizer(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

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
      switch (below(4)) {
        case 0: return static_cast<T>(-static_cast<std::int32_t>(below(1000)) - 1);
        case 1: return static_cast<T>(static_cast<std::int32_t>(wide()));
        default: return static_cast<T>(below(6));
      }
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(wide());
    } else if constexpr (std::is_same_v<T, std::string>) {
      static const std::vector<std::string> pieces = {"a", "Z", "7", "-", " ", ".", "\u00E9", "\u4E2D", "\U0001F600",
                                                      "\u200E", "png"};
      std::string s;
      const std::uint64_t n = below(4) == 0 ? 0 : below(12);
      for (std::uint64_t i = 0; i < n; ++i) s += pieces[below(pieces.size())];
      return s;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      static const std::size_t lengths[] = {0, 16, 32, 64, 16, 32};
      Bytes b(coin() ? lengths[below(6)] : below(40));
      for (auto& byte : b) byte = static_cast<std::uint8_t>(below(256));
      return b;
    } else if constexpr (IsOptional<T>::value) {
      if (coin()) return std::nullopt;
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
    schema::for_each_field<M>([&](const auto& f) {
      auto& field = message.*(f.member);
      using T = std::decay_t<decltype(field)>;
      for (int attempt = 0; attempt < 6; ++attempt) {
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

void expect_same_both_ways(const Envelope& envelope) {
  tarnuvo::v1::Envelope proto;
  envelope_to_proto(envelope, proto);
  std::vector<std::uint8_t> ours;
  encode_envelope(envelope, ours);
  std::string theirs;
  ASSERT_TRUE(proto.SerializeToString(&theirs));
  ASSERT_EQ(std::string(ours.begin(), ours.end()), theirs) << proto.ShortDebugString();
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
      const auto valid = [&] { return validate_envelope(envelope).has_value(); };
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
    EXPECT_GE(distinct.size(), 20u);  // the values really vary
  }
}

TEST(Oracle, RandomUnvalidatedBodiesMatchLibprotobuf) {
  Randomizer random(7);
  for (std::uint32_t type = 0; type <= kMessageTypeCount; ++type) {
    for (int round = 0; round < 40; ++round) {
      Envelope envelope = random.value<Envelope>();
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
    std::visit([](auto& member) { member = std::decay_t<decltype(member)>{}; }, envelope.payload);
    expect_same_both_ways(envelope);
  }
}

}  // namespace
}  // namespace tarnuvo::protocol
