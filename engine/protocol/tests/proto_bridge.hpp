/*
 * Converts envelopes to and from libprotobuf by walking the schema tables and choosing the
 * reflection call from each member's C++ type. to_proto and set_value recurse into each other on
 * the way out, as from_proto and get_value do on the way back. The payload variant lies outside
 * the tables, so the two envelope functions move the table fields first and then the payload as a
 * separate step. Failed assertions return only from the function or lambda they stand in, so a
 * mismatch is recorded while the conversion around it continues.
 */
#pragma once
// Moves values between our message structs and libprotobuf messages built
// from envelope.proto, field by field through reflection. Shared by the tests
// that use libprotobuf as an independent second codec.
#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "../src/schema.hpp"
#include "envelope.pb.h"
#include "tarnuvo/protocol/protocol.hpp"

namespace tarnuvo::protocol::testing {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
// A vector of std::uint8_t is one bytes value, not a repeated field, so it is excluded here.
// Otherwise each byte would be handled as a list element.
template <class T>
struct IsVector<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// ---- Our values into libprotobuf messages ----

template <class M>
void to_proto(const M& message, Message& out);

// `repeated` chooses between appending an element and setting the single value. It must agree with
// the descriptor, because libprotobuf treats a reflection call of the wrong kind as a fatal usage
// error; callers check the label first.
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
    // The raw number is passed on, since the enum may hold a value that has no enumerator and thus
    // no descriptor.
    const int raw = static_cast<int>(value);
    repeated ? r->AddEnumValue(&out, fd, raw) : r->SetEnumValue(&out, fd, raw);
  } else if constexpr (std::is_same_v<T, std::string>) {
    repeated ? r->AddString(&out, fd, value) : r->SetString(&out, fd, value);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    // Reflection uses the string calls for bytes fields as well. The string is built from a range,
    // so zero bytes inside it are kept.
    std::string raw(value.begin(), value.end());
    repeated ? r->AddString(&out, fd, raw) : r->SetString(&out, fd, raw);
  } else {
    // MutableMessage marks the field as present even if nothing is then set in it. A plain nested
    // message with only default values is therefore still serialized, with length zero.
    to_proto(value, repeated ? *r->AddMessage(&out, fd) : *r->MutableMessage(&out, fd));
  }
}

template <class M>
void to_proto(const M& message, Message& out) {
  schema::for_each_field<M>([&](const auto& f) {
    // Found by name and then checked by number, while from_proto looks fields up by number, so a
    // table entry must agree with the .proto on both.
    const FieldDescriptor* fd = out.GetDescriptor()->FindFieldByName(std::string(f.name));
    ASSERT_NE(fd, nullptr) << f.name;
    ASSERT_EQ(static_cast<std::uint32_t>(fd->number()), f.number) << f.name;
    const auto& value = message.*(f.member);
    using T = std::decay_t<decltype(value)>;
    if constexpr (IsOptional<T>::value) {
      ASSERT_TRUE(fd->has_presence()) << f.name;
      // An empty optional leaves the field unset. One that holds zero is set explicitly, so it is
      // written and stays distinct from absence.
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

inline void envelope_to_proto(const Envelope& envelope, tarnuvo::v1::Envelope& out) {
  to_proto(envelope, out);
  std::visit(
      [&](const auto& member) {
        using P = std::decay_t<decltype(member)>;
        if constexpr (!std::is_same_v<P, std::monostate>) {
          // The name comes from the alternative actually held, not from envelope.message_type, so
          // the two may disagree without changing which field is filled.
          const auto name = std::string(message_type_name(payload_type(envelope.payload)));
          const FieldDescriptor* fd = out.GetDescriptor()->FindFieldByName(name);
          ASSERT_NE(fd, nullptr) << name;
          ASSERT_EQ(fd->containing_oneof()->name(), "payload");
          // Taking the mutable message also selects the oneof case, so a payload of defaults only
          // still counts as set.
          to_proto(member, *out.GetReflection()->MutableMessage(&out, fd));
        }
      },
      envelope.payload);
}

// ---- libprotobuf messages into our values ----
// An absent singular message reads as its default value, as our decoder
// leaves it.

template <class M>
void from_proto(const Message& in, M& message);

template <class T>
T get_value(const Message& in, const FieldDescriptor* fd, int index) {
  const Reflection* r = in.GetReflection();
  // An index of -1 stands for a singular field; 0 and above select an element of a repeated one.
  const bool repeated = index >= 0;
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    return repeated ? r->GetRepeatedUInt32(in, fd, index) : r->GetUInt32(in, fd);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return repeated ? r->GetRepeatedUInt64(in, fd, index) : r->GetUInt64(in, fd);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return repeated ? r->GetRepeatedInt64(in, fd, index) : r->GetInt64(in, fd);
  } else if constexpr (std::is_same_v<T, bool>) {
    return repeated ? r->GetRepeatedBool(in, fd, index) : r->GetBool(in, fd);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(repeated ? r->GetRepeatedEnumValue(in, fd, index) : r->GetEnumValue(in, fd));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return repeated ? r->GetRepeatedString(in, fd, index) : r->GetString(in, fd);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    const std::string raw = repeated ? r->GetRepeatedString(in, fd, index) : r->GetString(in, fd);
    return Bytes(raw.begin(), raw.end());
  } else {
    T value{};
    from_proto(repeated ? r->GetRepeatedMessage(in, fd, index) : r->GetMessage(in, fd), value);
    return value;
  }
}

template <class M>
void from_proto(const Message& in, M& message) {
  const Reflection* r = in.GetReflection();
  schema::for_each_field<M>([&](const auto& f) {
    const FieldDescriptor* fd = in.GetDescriptor()->FindFieldByNumber(static_cast<int>(f.number));
    ASSERT_NE(fd, nullptr) << f.name;
    auto& value = message.*(f.member);
    using T = std::decay_t<decltype(value)>;
    if constexpr (IsOptional<T>::value) {
      // Cleared first, so a message that already holds values ends up with those of `in` alone.
      value.reset();
      if (r->HasField(in, fd)) value = get_value<typename T::value_type>(in, fd, -1);
    } else if constexpr (IsVector<T>::value) {
      value.clear();
      for (int i = 0; i < r->FieldSize(in, fd); ++i) value.push_back(get_value<typename T::value_type>(in, fd, i));
    } else {
      value = get_value<T>(in, fd, -1);
    }
  });
}

// Turns a field number known at run time into a variant index needed at compile time by trying
// each K in turn. K starts at 0 here: K = 0 matches kFirstPayloadField and fills alternative 1, as
// alternative 0 is std::monostate. A number outside the range leaves the payload unchanged.
template <std::size_t... I>
void payload_from_proto(const Message& in, int number, Payload& payload, std::index_sequence<I...>) {
  const Reflection* r = in.GetReflection();
  const auto take = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (number != static_cast<int>(schema::kFirstPayloadField + K)) return;
    from_proto(r->GetMessage(in, in.GetDescriptor()->FindFieldByNumber(number)), payload.template emplace<K + 1>());
  };
  (take(std::integral_constant<std::size_t, I>{}), ...);
}

inline Envelope envelope_from_proto(const tarnuvo::v1::Envelope& in) {
  Envelope envelope;
  from_proto(in, envelope);
  const auto* oneof = in.GetDescriptor()->FindOneofByName(std::string(schema::kPayloadFieldName));
  // Null means that no payload field is set, and the envelope then keeps its default payload.
  if (const FieldDescriptor* set = in.GetReflection()->GetOneofFieldDescriptor(in, oneof)) {
    payload_from_proto(in, set->number(), envelope.payload, std::make_index_sequence<kMessageTypeCount>{});
  }
  return envelope;
}

}  // namespace tarnuvo::protocol::testing
