// Field descriptors and the one generic record reader and writer they drive: each record lists
// each of its fields once (key, reading presence, write condition, range check, panel reset)
// and the JSON form, defaults, range checks and panel resets all follow from that list.
//
// A record declares its fields in a static template over itself and a visitor:
//
//   struct Sharpening {
//     float amount = 0.35f;
//     std::uint8_t mode = 0;
//     static constexpr json::RecordShape json_shape{"Sharpening", json::UnknownKeys::kRefuse};
//     template <class Self, class V>
//     static void visit_fields_of(Self& self, V& v) {
//       v(json::field("amount", self.amount).range(0, 1, "Invalid sharpening").panel(kDetail));
//       v(json::field("mode", self.mode).omit_default());
//     }
//   };
//
// Fields marked custom() keep their key but are read and written by the caller's callbacks in
// their place; fields marked other() are not claimed by a key (the caller reads them from the
// unclaimed entries) and are written by the writer's callback in their place.
//
// The default of a field is its member initialiser (the value in a value-initialised record);
// `absent(x)` gives a field that reads as x when its key is missing. The generic reader refuses
// or ignores unknown keys, duplicates and missing required fields with json::read_record's exact
// texts, and reads the positional array form when the shape allows it. Field values go through
// (first match): the field's own read/write hooks, its enumeration names, json_read/json_write
// found by argument-dependent lookup for the value type (`json_read(json::Tag<T>, const Value&)`
// and `json_write(json::Writer&, const T&)`, used only for a type with such a json_read), the
// built-in forms of numbers, booleans, strings, std::array, std::vector, std::optional (null) and
// std::map<std::string, T> (an object), and nested records that have a json_shape.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/base/json.h"

namespace trevanoke::base::json {

// Names a value type for json_read overloads found by argument-dependent lookup.
template <class T>
struct Tag {};

// How a record reads as a whole.
struct RecordShape {
  std::string_view name;  // "Transform": a wrong kind reads "expected struct Transform"
  UnknownKeys unknown_keys = UnknownKeys::kIgnore;
  Presence presence = Presence::kDefaulted;  // of the fields that do not say
  bool accept_array = true;                  // also read from the positional array form
  std::optional<TooLong> too_long = {};
};

enum class WriteWhen : std::uint8_t {
  kAlways,
  kNotDefault,  // left out when equal to the default (a NaN is never equal, so it is written)
};

enum class FieldRole : std::uint8_t {
  kPlain,   // read and written by the generic code
  kCustom,  // claimed by its key; the caller's callbacks read and write it in place
  kOther,   // not claimed by a key; the writer's callback writes it in place
};

// One field of a record: its key, a reference to its value and what the generic code needs.
template <class T>
class Field {
 public:
  using value_type = std::remove_const_t<T>;
  using ReadHook = JsonResult<value_type> (*)(const Value&);
  using WriteHook = void (*)(Writer&, const value_type&);

  Field(const char* field_key, T& ref) : key(field_key), ref_(&ref) {}

  T& ref() const { return *ref_; }

  Field& required() { return set_presence(Presence::kRequired); }
  Field& defaulted() { return set_presence(Presence::kDefaulted); }
  Field& optional() { return set_presence(Presence::kOptional); }
  Field& absent(value_type v) {
    absent_value.emplace(std::move(v));
    return *this;
  }
  Field& write_when(WriteWhen w) {
    when = w;
    return *this;
  }
  Field& omit_default() { return write_when(WriteWhen::kNotDefault); }
  // Written only when the predicate holds (for conditions other than "not the default").
  Field& write_if(bool (*predicate)(const value_type&)) {
    write_predicate = predicate;
    return *this;
  }
  Field& custom() {
    role = FieldRole::kCustom;
    return *this;
  }
  Field& other() {
    role = FieldRole::kOther;
    return *this;
  }
  Field& read(ReadHook hook) {
    read_hook = hook;
    return *this;
  }
  Field& write(WriteHook hook) {
    write_hook = hook;
    return *this;
  }
  // An enumeration saved as one of the names (its code indexes them).
  Field& names(std::span<const std::string_view> n) {
    enum_names = n;
    return *this;
  }
  // Every number of the value (arrays included) lies within lo..hi; NaN fails. The check is
  // named by its message: the record's validation asks for all fields of one message at once.
  Field& range(double lo, double hi, std::string_view message) {
    range_lo = lo;
    range_hi = hi;
    range_message = message;
    return *this;
  }
  Field& at_least(double lo, std::string_view message) {
    return range(lo, std::numeric_limits<double>::infinity(), message);
  }
  Field& at_most(double hi, std::string_view message) {
    return range(-std::numeric_limits<double>::infinity(), hi, message);
  }
  // Resetting panel p takes the field from the given defaults (panel), from a value-initialised
  // owner whatever the defaults (panel_fresh), or sets it to a fixed value.
  template <class P>
  Field& panel(P p) {
    panel_code = static_cast<int>(p);
    return *this;
  }
  template <class P>
  Field& panel_fresh(P p) {
    reset_fresh = true;
    return panel(p);
  }
  template <class P>
  Field& panel(P p, value_type fixed) {
    reset_value.emplace(std::move(fixed));
    return panel(p);
  }

  const char* key;
  std::optional<Presence> presence;
  WriteWhen when = WriteWhen::kAlways;
  FieldRole role = FieldRole::kPlain;
  std::optional<value_type> absent_value;
  ReadHook read_hook = nullptr;
  WriteHook write_hook = nullptr;
  bool (*write_predicate)(const value_type&) = nullptr;
  std::span<const std::string_view> enum_names;
  std::string_view range_message;
  double range_lo = 0;
  double range_hi = 0;
  int panel_code = -1;
  bool reset_fresh = false;
  std::optional<value_type> reset_value;

 private:
  Field& set_presence(Presence p) {
    presence = p;
    return *this;
  }
  T* ref_;
};

template <class T>
Field<T> field(const char* key, T& ref) {
  return Field<T>(key, ref);
}

// ---------------------------------------------------------------------------------------------
// Visiting

template <class R>
concept DescribedRecord = requires(R& r) {
  R::json_shape;
};

namespace fields_detail {

// Forwards descriptors, and turns the older (key, value) calls into plain descriptors.
template <class F>
struct Adapter {
  F& f;
  template <class T>
  void operator()(const Field<T>& d) {
    f(d);
  }
  template <class T>
  void operator()(Field<T>& d) {
    f(static_cast<const Field<T>&>(d));
  }
  template <class T>
  void operator()(Field<T>&& d) {
    f(static_cast<const Field<T>&>(d));
  }
  template <class T>
  void operator()(const char* key, T& value) {
    f(static_cast<const Field<T>&>(Field<T>(key, value)));
  }
};

}  // namespace fields_detail

// Calls f(const Field<T>&) for every field of r in declaration order.
template <class R, class F>
void visit_descriptors(R& r, F&& f) {
  fields_detail::Adapter<std::remove_reference_t<F>> a{f};
  std::remove_const_t<R>::visit_fields_of(r, a);
}

// The value-initialised record of a type (the defaults), shared and read-only.
template <class R>
const R& default_record() {
  static const R kDefault{};
  return kDefault;
}

namespace fields_detail {

// The addresses of the default record's fields, in declaration order.
template <class R>
const std::vector<const void*>& default_addresses() {
  static const std::vector<const void*> kAddresses = [] {
    std::vector<const void*> out;
    visit_descriptors(default_record<R>(), [&](const auto& d) { out.push_back(&d.ref()); });
    return out;
  }();
  return kAddresses;
}

// The key table of the fields that keys claim, and for each of them its declaration index.
struct KeyTable {
  std::vector<FieldSpec> specs;
  std::vector<std::size_t> field_index;
};

template <class R>
const KeyTable& key_table() {
  static const KeyTable kTable = [] {
    KeyTable t;
    std::size_t i = 0;
    visit_descriptors(default_record<R>(), [&](const auto& d) {
      if (d.role != FieldRole::kOther) {
        // A field that reads as its absent value when missing may be missing, whatever the
        // record's rule for the other fields.
        const Presence fallback = d.absent_value && R::json_shape.presence == Presence::kRequired
                                      ? Presence::kDefaulted
                                      : R::json_shape.presence;
        t.specs.push_back(FieldSpec{d.key, d.presence.value_or(fallback)});
        t.field_index.push_back(i);
      }
      ++i;
    });
    return t;
  }();
  return kTable;
}

}  // namespace fields_detail

// True when a field of R claims the key (kept unknown entries under such a key are never
// written, as they would read back as the field).
template <class R>
bool claims_key(std::string_view key) {
  for (const FieldSpec& f : fields_detail::key_table<R>().specs) {
    if (f.name == key) return true;
  }
  return false;
}

namespace fields_detail {

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class E>
struct IsTextMap<std::map<std::string, E>> : std::true_type {};

template <class>
inline constexpr bool kAlwaysFalse = false;

// Whether values of T compare with ==, looking into the containers whose own == is declared for
// any element type.
template <class T>
constexpr bool comparable() {
  if constexpr (IsStdArray<T>::value || IsVector<T>::value || IsOptional<T>::value) {
    return comparable<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return comparable<typename T::mapped_type>();
  } else {
    return std::equality_comparable<T>;
  }
}

}  // namespace fields_detail

template <class T>
constexpr bool has_json_form();

// ---------------------------------------------------------------------------------------------
// Values by type

template <class T>
JsonResult<T> read_value(const Value& v);
template <class T>
void write_value(Writer& w, const T& x);

template <DescribedRecord R>
JsonResult<R> read_described(const Value& v);
template <DescribedRecord R>
void write_described(Writer& w, const R& r);

// True for the types the generic code reads and writes (hooks aside).
template <class T>
constexpr bool has_json_form() {
  using namespace fields_detail;
  if constexpr (requires(const Value& v, Writer& w, const T& x) {
                  json_read(Tag<T>{}, v);
                  json_write(w, x);
                }) {
    return true;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, Value>) {
    return true;
  } else if constexpr (IsStdArray<T>::value || IsVector<T>::value || IsOptional<T>::value) {
    return has_json_form<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value) {
    return has_json_form<typename T::mapped_type>();
  } else {
    return DescribedRecord<T>;
  }
}

template <class T>
JsonResult<T> read_value(const Value& v) {
  using namespace fields_detail;
  if constexpr (requires { json_read(Tag<T>{}, v); }) {
    return json_read(Tag<T>{}, v);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return read_u16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return read_i32(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (IsStdArray<T>::value) {
    using E = typename T::value_type;
    return read_array<std::tuple_size_v<T>>(v, read_value<E>);
  } else if constexpr (IsVector<T>::value) {
    return read_list(v, read_value<typename T::value_type>);
  } else if constexpr (IsOptional<T>::value) {
    return read_optional(v, read_value<typename T::value_type>);
  } else if constexpr (IsTextMap<T>::value) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    T out;
    for (const Member& m : v.as_object()) {
      TREVANOKE_ASSIGN_OR_RETURN(out[m.key], read_value<typename T::mapped_type>(m.value));
    }
    return out;
  } else if constexpr (DescribedRecord<T>) {
    return read_described<T>(v);
  } else {
    static_assert(kAlwaysFalse<T>, "a field type without a JSON form");
  }
}

template <class T>
void write_value(Writer& w, const T& x) {
  using namespace fields_detail;
  // The type's own writer goes with its own reader: json_read takes the exact type's tag, while
  // json_write could also be reached through an implicit conversion (a variant alternative to
  // its variant).
  if constexpr (requires(const Value& v) { json_read(Tag<T>{}, v); }) {
    json_write(w, x);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(x);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(x);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.u64(x);
  } else if constexpr (std::is_integral_v<T>) {
    w.i64(x);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(x);
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(x);
  } else if constexpr (IsStdArray<T>::value || IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : x) write_value(w, item);
    w.end_array();
  } else if constexpr (IsOptional<T>::value) {
    if (x) {
      write_value(w, *x);
    } else {
      w.null();
    }
  } else if constexpr (IsTextMap<T>::value) {
    w.begin_object();
    for (const auto& [k, item] : x) {
      w.key(k);
      write_value(w, item);
    }
    w.end_object();
  } else if constexpr (DescribedRecord<T>) {
    write_described(w, x);
  } else {
    static_assert(kAlwaysFalse<T>, "a field type without a JSON form");
  }
}

// An enumeration saved as one of the names; its code indexes them.
template <class E>
JsonResult<E> read_named_enum(const Value& v, std::span<const std::string_view> names) {
  TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, read_unit_enum(v, names));
  return static_cast<E>(i);
}

// One field's value by its descriptor (hooks, names, then the type's form).
template <class T>
JsonResult<std::remove_const_t<T>> read_field_value(const Field<T>& d, const Value& v) {
  using V = std::remove_const_t<T>;
  if (d.read_hook != nullptr) return d.read_hook(v);
  if constexpr (std::is_enum_v<V>) {
    if (!d.enum_names.empty()) return read_named_enum<V>(v, d.enum_names);
  }
  if constexpr (has_json_form<V>()) {
    return read_value<V>(v);
  } else {
    // Only kCustom and kOther fields, or fields with hooks, may have a type without a form.
    return std::unexpected(custom_error(fmt::format("field `{}` has no JSON form", d.key), v));
  }
}

template <class T>
void write_field_value(Writer& w, const Field<T>& d) {
  if (d.write_hook != nullptr) {
    d.write_hook(w, d.ref());
    return;
  }
  if constexpr (std::is_enum_v<std::remove_const_t<T>>) {
    if (!d.enum_names.empty()) {
      w.string(d.enum_names[static_cast<std::size_t>(d.ref())]);
      return;
    }
  }
  if constexpr (has_json_form<std::remove_const_t<T>>()) write_value(w, d.ref());
}

// A number, or null read as NaN (older texts wrote a number that was not finite as null).
inline JsonResult<float> read_f32_or_nan(const Value& v) {
  if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
  return read_f32(v);
}
template <std::size_t N>
JsonResult<std::array<float, N>> read_f32_or_nan_array(const Value& v) {
  return read_array<N>(v, read_f32_or_nan);
}

// ---------------------------------------------------------------------------------------------
// Records

// Sets the fields that read as something else than their default when absent.
template <class R>
void apply_absent_values(R& r) {
  visit_descriptors(r, [](const auto& d) {
    if (d.absent_value) d.ref() = *d.absent_value;
  });
}

// Reads the fields present in v into r (put the starting values in r first). Keys of kCustom
// fields go to on_custom(key, value) in text order; unclaimed keys to on_unknown (with
// UnknownKeys::kIgnore). The checks and texts are json::read_record's.
template <class R, class Custom>
JsonStatus read_fields(const Value& v, R& r, const RecordShape& shape, Custom&& on_custom,
                       const UnknownReader& on_unknown = {}) {
  const fields_detail::KeyTable& table = fields_detail::key_table<R>();
  const RecordSpec spec{shape.name, table.specs, shape.unknown_keys, shape.accept_array,
                        shape.too_long};
  return read_record(
      v, spec,
      [&](std::size_t idx, const Value& x) -> JsonStatus {
        const std::size_t wanted = table.field_index[idx];
        std::size_t i = 0;
        JsonStatus status;
        visit_descriptors(r, [&](const auto& d) {
          if (i++ != wanted) return;
          if (d.role == FieldRole::kCustom) {
            status = on_custom(std::string_view(d.key), x);
            return;
          }
          auto value = read_field_value(d, x);
          if (!value) {
            status = std::unexpected(std::move(value).error());
            return;
          }
          d.ref() = std::move(*value);
        });
        return status;
      },
      on_unknown);
}

template <class R>
JsonStatus read_fields(const Value& v, R& r, const RecordShape& shape) {
  return read_fields(v, r, shape, [](std::string_view, const Value&) -> JsonStatus { return {}; });
}

// A record by its shape: the defaults with the absent values, then the fields present.
template <DescribedRecord R>
JsonResult<R> read_described(const Value& v) {
  R out{};
  apply_absent_values(out);
  TREVANOKE_TRY(read_fields(v, out, R::json_shape));
  return out;
}

// True when a field is left out of the written form.
template <class R, class T>
bool field_is_omitted(const Field<T>& d, std::size_t index) {
  using V = std::remove_const_t<T>;
  if (d.write_predicate != nullptr) return !d.write_predicate(d.ref());
  if (d.when != WriteWhen::kNotDefault) return false;
  // Only a value that compares can be left out as the default.
  if constexpr (fields_detail::comparable<V>()) {
    const auto* def = static_cast<const V*>(fields_detail::default_addresses<R>()[index]);
    return d.ref() == *def;
  } else {
    return false;
  }
}

// Writes the entries of r (without the braces). kCustom and kOther fields go to
// on_custom(key) at their place.
template <class R, class Custom>
void write_field_entries(Writer& w, const R& r, Custom&& on_custom) {
  std::size_t i = 0;
  visit_descriptors(r, [&](const auto& d) {
    const std::size_t index = i++;
    if (d.role != FieldRole::kPlain) {
      on_custom(std::string_view(d.key));
      return;
    }
    if (field_is_omitted<R>(d, index)) return;
    w.key(d.key);
    write_field_value(w, d);
  });
}

template <DescribedRecord R>
void write_described(Writer& w, const R& r) {
  w.begin_object();
  write_field_entries(w, r, [](std::string_view) {});
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Externally tagged variants

// A std::variant whose alternatives are named, in order, by `variants`: a unit alternative as
// its bare name (value-initialised when read), the others as {"Name": content}, the content in
// the alternative's own form. The texts are read_tagged_enum's.
template <class Var>
JsonResult<Var> read_tagged_variant(const Value& v, std::span<const VariantSpec> variants) {
  TREVANOKE_ASSIGN_OR_RETURN(TaggedVariant tagged, read_tagged_enum(v, variants));
  return [&]<std::size_t... I>(std::index_sequence<I...>)->JsonResult<Var> {
    JsonResult<Var> out = std::unexpected(JsonError{});
    (
        [&] {
          if (tagged.index != I) return;
          using Alt = std::variant_alternative_t<I, Var>;
          if constexpr (has_json_form<Alt>()) {
            if (variants[I].kind != VariantKind::kUnit && tagged.content != nullptr) {
              auto alt = read_value<Alt>(*tagged.content);
              if (!alt) {
                out = std::unexpected(std::move(alt).error());
              } else {
                out = Var(std::in_place_index<I>, std::move(*alt));
              }
              return;
            }
          }
          out = Var(std::in_place_index<I>, Alt{});
        }(),
        ...);
    return out;
  }
  (std::make_index_sequence<std::variant_size_v<Var>>{});
}

template <class Var>
void write_tagged_variant(Writer& w, const Var& value, std::span<const VariantSpec> variants) {
  const VariantSpec& spec = variants[value.index()];
  if (spec.kind == VariantKind::kUnit) {
    w.string(spec.name);
    return;
  }
  w.begin_object();
  w.key(spec.name);
  std::visit(
      [&](const auto& alt) {
        if constexpr (has_json_form<std::remove_cvref_t<decltype(alt)>>()) write_value(w, alt);
      },
      value);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Range checks and panel resets

namespace fields_detail {

inline bool within(double x, double lo, double hi) {
  return x >= lo && x <= hi;
}

// A number or a fixed array of them (nested arrays too).
template <class T>
constexpr bool is_numeric() {
  if constexpr (IsStdArray<T>::value) {
    return is_numeric<typename T::value_type>();
  } else {
    return std::is_arithmetic_v<T>;
  }
}

template <class T>
bool value_within(const T& x, double lo, double hi) {
  if constexpr (std::is_arithmetic_v<T>) {
    return within(static_cast<double>(x), lo, hi);
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& item : x) {
      if (!value_within(item, lo, hi)) return false;
    }
    return true;
  } else {
    static_assert(kAlwaysFalse<T>, "a range on a value that is not a number or a number array");
  }
}

}  // namespace fields_detail

// False when a field of r (or of a record field of r, recursively) whose range check is named
// `message` holds a number outside its range.
template <class R>
bool fields_within(const R& r, std::string_view message) {
  bool ok = true;
  visit_descriptors(r, [&](const auto& d) {
    using V = typename std::remove_cvref_t<decltype(d)>::value_type;
    if (!ok) return;
    if constexpr (DescribedRecord<V>) {
      ok = fields_within(d.ref(), message);
    } else if constexpr (fields_detail::is_numeric<V>()) {
      if (!d.range_message.empty() && d.range_message == message) {
        ok = fields_detail::value_within(d.ref(), d.range_lo, d.range_hi);
      }
    }
  });
  return ok;
}

// Resets every field of r (and of its record fields, recursively) that belongs to panel `code`
// as its descriptor says: from `defaults`, from a fresh record, or to a fixed value.
template <class R>
void reset_panel_fields(R& r, const R& defaults, int code) {
  std::vector<const void*> from;
  visit_descriptors(defaults, [&](const auto& d) { from.push_back(&d.ref()); });
  const auto& fresh = fields_detail::default_addresses<R>();
  std::size_t i = 0;
  visit_descriptors(r, [&](const auto& d) {
    using V = typename std::remove_cvref_t<decltype(d)>::value_type;
    const std::size_t index = i++;
    if (d.panel_code != code) {
      if constexpr (DescribedRecord<V>) {
        if (d.panel_code < 0)
          reset_panel_fields(d.ref(), *static_cast<const V*>(from[index]), code);
      }
      return;
    }
    if (d.reset_value) {
      d.ref() = *d.reset_value;
    } else if (d.reset_fresh) {
      d.ref() = *static_cast<const V*>(fresh[index]);
    } else {
      d.ref() = *static_cast<const V*>(from[index]);
    }
  });
}

}  // namespace trevanoke::base::json

// Declares visit_fields(v) on a mutable and on a const record; both call v("key", field) for
// every field through the one list in visit_fields_of.
#define TREVANOKE_FIELD_VISITORS                                                                  \
  template <class V>                                                                              \
  void visit_fields(V&& v) {                                                                      \
    ::trevanoke::base::json::visit_descriptors(*this, [&](const auto& d) { v(d.key, d.ref()); }); \
  }                                                                                               \
  template <class V>                                                                              \
  void visit_fields(V&& v) const {                                                                \
    ::trevanoke::base::json::visit_descriptors(*this, [&](const auto& d) { v(d.key, d.ref()); }); \
  }
