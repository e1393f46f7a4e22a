// The JSON form of the records whose fields are listed once, in their visit_fields_of: the
// writer (every key in declaration order, null for absent optionals and non-finite floats), the
// strict reader (trevanoke's record rules) and the names of enumerations.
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
#include "trevanoke/base/text.h"

namespace pelquora::app {

namespace json = trevanoke::base::json;
template <class T>
using JsonRead = std::expected<T, json::JsonError>;

// What a field's entry in visit_fields_of may add to its key.
struct FieldOptions {
  // How the reader treats an absent key.
  json::Presence presence = json::Presence::kRequired;
  // The text holds the file system's own bytes; the JSON form shows them as text (invalid
  // sequences as U+FFFD).
  bool bytes_as_text = false;
};
inline constexpr FieldOptions kDefaulted{json::Presence::kDefaulted, false};
inline constexpr FieldOptions kBytesAsText{json::Presence::kRequired, true};

// Declares a record's name and its visit_fields(v) on a mutable and on a const record; both
// call v("key", field) or v("key", field, options) for every field through the one list in
//   template <class Self, class V> static void visit_fields_of(Self& self, V& v)
#define PELQUORA_RECORD(Name)                            \
  static constexpr std::string_view kRecordName = #Name; \
  template <class V>                                     \
  void visit_fields(V&& v) {                             \
    visit_fields_of(*this, v);                           \
  }                                                      \
  template <class V>                                     \
  void visit_fields(V&& v) const {                       \
    visit_fields_of(*this, v);                           \
  }

// The JSON form of a record declared in a lower component, which cannot carry the macro above:
// a specialisation gives `kRecordName` and the same visit_fields_of list.
template <class T>
struct ExternalRecord;

template <class T>
concept MemberFieldRecord = requires {
  T::kRecordName;
};
template <class T>
concept ExternalFieldRecord = requires {
  ExternalRecord<T>::kRecordName;
};
template <class T>
concept FieldRecord = MemberFieldRecord<T> || ExternalFieldRecord<T>;

template <FieldRecord T>
constexpr std::string_view record_name() {
  if constexpr (MemberFieldRecord<T>) {
    return T::kRecordName;
  } else {
    return ExternalRecord<T>::kRecordName;
  }
}

// Calls v("key", field[, options]) for every field of the record, in declaration order.
template <class R, class V>
requires FieldRecord<std::remove_const_t<R>>
void visit_record(R& record, V&& v) {
  if constexpr (MemberFieldRecord<std::remove_const_t<R>>) {
    record.visit_fields(v);
  } else {
    ExternalRecord<std::remove_const_t<R>>::visit_fields_of(record, v);
  }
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

// The reply of commands that give nothing: JSON null.
struct Null {
  friend bool operator==(Null, Null) = default;
};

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

template <class T>
struct IsF32Array : std::false_type {};
template <std::size_t N>
struct IsF32Array<std::array<float, N>> : std::true_type {};

template <class>
inline constexpr bool kNoJsonForm = false;

// ---- Writing ----

template <class T>
void write_value(json::Writer& w, const T& v, FieldOptions options = {}) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (options.bytes_as_text && !trevanoke::base::is_valid_utf8(v)) {
      w.string(trevanoke::base::utf8_lossy(v));
    } else {
      w.string(v);
    }
  } else if constexpr (std::is_same_v<T, Null>) {
    w.null();
  } else if constexpr (NamedEnum<T>) {
    w.string(enum_name(v));
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write_value(w, *v, options);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item, options);
    w.end_array();
  } else if constexpr (FieldRecord<T>) {
    w.begin_object();
    visit_record(v, [&w](std::string_view key, const auto& field, FieldOptions o = {}) {
      w.key(key);
      write_value(w, field, o);
    });
    w.end_object();
  } else {
    static_assert(kNoJsonForm<T>, "a value without a JSON form");
  }
}

// Compact JSON text of a value.
template <class T>
std::string json_text(const T& v) {
  json::Writer w;
  write_value(w, v);
  return w.take();
}

// ---- Reading ----

template <class T>
json::JsonStatus read_value(const json::Value& v, T& out);

// The reader's view of a record: its name and its fields' keys and presence, in order.
template <FieldRecord T>
const json::RecordSpec& record_spec() {
  static const std::vector<json::FieldSpec> fields = [] {
    std::vector<json::FieldSpec> list;
    const T probe{};
    visit_record(probe, [&list](std::string_view key, const auto&, FieldOptions o = {}) {
      list.push_back(json::FieldSpec{key, o.presence});
    });
    return list;
  }();
  static const json::RecordSpec spec{record_name<T>(), fields};
  return spec;
}

template <FieldRecord T>
JsonRead<T> read_record_value(const json::Value& v) {
  T out;
  auto status = json::read_record(v, record_spec<T>(), [&](std::size_t f, const json::Value& x) {
    json::JsonStatus result;
    std::size_t i = 0;
    visit_record(out, [&](std::string_view, auto& field, FieldOptions = {}) {
      if (i++ == f) result = read_value(x, field);
    });
    return result;
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

template <class T>
JsonRead<T> read_as(const json::Value& v) {
  T out{};
  auto status = read_value(v, out);
  if (!status) return std::unexpected(status.error());
  return out;
}

namespace codec_detail {
template <class T, class R>
json::JsonStatus assign(T& out, R&& r) {
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}
}  // namespace codec_detail

template <class T>
json::JsonStatus read_value(const json::Value& v, T& out) {
  using codec_detail::assign;
  if constexpr (std::is_same_v<T, bool>) {
    return assign(out, json::read_bool(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return assign(out, json::read_f32(v));
  } else if constexpr (std::is_same_v<T, double>) {
    return assign(out, json::read_f64(v));
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return assign(out, json::read_u8(v));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return assign(out, json::read_u32(v));
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return assign(out, json::read_u64(v));
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return assign(out, json::read_i32(v));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return assign(out, json::read_i64(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(out, json::read_string(v));
  } else if constexpr (NamedEnum<T>) {
    if constexpr (requires { EnumText<T>::read(v); }) {
      return assign(out, EnumText<T>::read(v));
    } else {
      auto index = json::read_unit_enum(v, EnumText<T>::kNames);
      if (!index) return std::unexpected(index.error());
      out = static_cast<T>(*index);
      return {};
    }
  } else if constexpr (IsOptional<T>::value) {
    using V = typename T::value_type;
    return assign(out, json::read_optional(v, [](const json::Value& x) { return read_as<V>(x); }));
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    return assign(out, json::read_f32_list(v));
  } else if constexpr (IsVector<T>::value) {
    using V = typename T::value_type;
    return assign(out, json::read_list(v, [](const json::Value& x) { return read_as<V>(x); }));
  } else if constexpr (IsF32Array<T>::value) {
    return assign(out, json::read_f32_array<std::tuple_size_v<T>>(v));
  } else if constexpr (FieldRecord<T>) {
    return assign(out, read_record_value<T>(v));
  } else if constexpr (requires { read_json(v, out); }) {
    return read_json(v, out);  // a type with a reader of its own, found by its namespace
  } else {
    static_assert(kNoJsonForm<T>, "a value without a JSON form");
  }
}

}  // namespace pelquora::app
