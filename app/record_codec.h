// The application's records in the one record dialect of trevanoke/base/json_fields.h: each
// record lists its fields once, as descriptors, in its visit_fields_of, and base's generic code
// reads (strict: unknown keys ignored, repeated keys refused, wrong types refused) and writes
// them (every key in declaration order, null for absent optionals and non-finite floats). Here
// stand the application's record shape, the names of its enumerations and the short forms its
// callers use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/base/json_fields.h"
#include "trevanoke/base/text.h"

namespace pelquora::app {

namespace json = trevanoke::base::json;
template <class T>
using JsonRead = std::expected<T, json::JsonError>;
using json::field;

// How every application record reads: a field is required unless its descriptor says
// otherwise, unknown keys are ignored, and the positional array form is read too.
constexpr json::RecordShape app_record(std::string_view name) {
  return json::RecordShape{name, json::UnknownKeys::kIgnore, json::Presence::kRequired, true};
}

// Declares an application record: its shape (by its name) and its visit_fields(v) on a mutable
// and on a const record, both over the one list of descriptors in
//   template <class Self, class V> static void visit_fields_of(Self& self, V& v)
// where each field is v("key", self.x) or v(field("key", self.x).defaulted()) and the like.
#define PELQUORA_RECORD(Name)                                        \
  static constexpr ::trevanoke::base::json::RecordShape json_shape = \
      ::pelquora::app::app_record(#Name);                            \
  TREVANOKE_FIELD_VISITORS

template <class T>
concept FieldRecord = json::DescribedRecord<T>;

template <FieldRecord T>
constexpr std::string_view record_name() {
  return T::json_shape.name;
}

// Calls f(key, field, presence) for every field of a record, in declaration order.
template <FieldRecord R, class F>
void visit_record_fields(R& r, F&& f) {
  json::visit_descriptors(r, [&](const auto& d) {
    f(std::string_view(d.key), d.ref(),
      d.presence.value_or(std::remove_const_t<R>::json_shape.presence));
  });
}

// A text that holds the file system's own bytes, written as text (invalid sequences as U+FFFD).
inline void write_bytes_as_text(json::Writer& w, const std::string& bytes) {
  w.string(trevanoke::base::is_valid_utf8(bytes) ? bytes : trevanoke::base::utf8_lossy(bytes));
}

// The names of an enumeration, in the order of its values: a specialisation gives
//   static constexpr std::string_view kName = "CullStatus";
//   static constexpr std::array<std::string_view, N> kNames = {...};
// and may add `static JsonRead<E> read(const json::Value&)` for a reader of its own.
template <class E>
struct EnumText;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumText<E>::kNames;
};

template <NamedEnum E>
std::string_view enum_name(E e) {
  return EnumText<E>::kNames[static_cast<std::size_t>(e)];
}

// The JSON form of a named enumeration (found by argument-dependent lookup): its name.
template <NamedEnum E>
JsonRead<E> json_read(json::Tag<E>, const json::Value& v) {
  if constexpr (requires { EnumText<E>::read(v); }) {
    return EnumText<E>::read(v);
  } else {
    return json::read_named_enum<E>(v, EnumText<E>::kNames);
  }
}
template <NamedEnum E>
void json_write(json::Writer& w, const E& e) {
  w.string(enum_name(e));
}

// The reply of commands that give nothing: JSON null.
struct Null {
  friend bool operator==(Null, Null) = default;
};
inline JsonRead<Null> json_read(json::Tag<Null>, const json::Value& v) {
  if (v.is_null()) return Null{};
  return std::unexpected(json::invalid_type(v, "null"));
}
inline void json_write(json::Writer& w, const Null&) {
  w.null();
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class>
inline constexpr bool kNoJsonForm = false;

using json::write_value;

// Compact JSON text of a value.
template <class T>
std::string json_text(const T& v) {
  json::Writer w;
  write_value(w, v);
  return w.take();
}

template <class T>
JsonRead<T> read_as(const json::Value& v) {
  return json::read_value<T>(v);
}

}  // namespace pelquora::app
