// Strict JSON: the value tree, the parser, the compact and pretty writers and the typed reading
// helpers (numbers, strings, fixed arrays, records, enumerations) with the reader's exact texts.
//
// Two ways of reading, chosen when parsing (ParseOptions::style):
//
//  - ReadStyle::kStream behaves like reading a document straight into typed records. Objects
//    keep every entry in text order (repeated keys too, so a record reader refuses them with
//    "duplicate field `x`"), every value keeps its place in the text, and typed errors end in
//    " at line L column C". A fixed array or positional record with too many values fails with
//    "trailing characters at line L column C" at the first value too many.
//  - ReadStyle::kTree behaves like reading into a map-based value tree first: a repeated key
//    keeps its last value, object entries are sorted by key bytes, and typed errors carry no
//    place. Too many values give "invalid length N, expected fewer elements in array".
//
// Typed reading works on the parsed tree in both styles; each helper returns JsonResult<T>.
// A JsonError converts to base::Error (kind kCorrupt for syntax, kInvalid for typed errors)
// with to_string() as its message, so TREVANOKE_TRY works in functions returning base::Result.
//
// Example: a record {"mean": [..], "std": [..]} also given as the array [[..], [..]].
//
//   struct FeatureScaler { std::vector<float> mean, std; };
//
//   JsonResult<FeatureScaler> read_feature_scaler(const json::Value& v) {
//     static constexpr json::FieldSpec kFields[] = {{"mean"}, {"std"}};
//     static constexpr json::RecordSpec kSpec{"FeatureScaler", kFields};
//     FeatureScaler out;                                   // defaults go in first
//     TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t field, const json::Value& x)
//                                                   -> json::JsonStatus {
//       switch (field) {
//         case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.mean, json::read_f32_list(x)); break; }
//         case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.std, json::read_f32_list(x)); break; }
//       }
//       return {};
//     }));
//     return out;
//   }
//
//   TREVANOKE_ASSIGN_OR_RETURN(json::Value doc, json::parse(text));   // kStream by default
//   auto scaler = read_feature_scaler(doc);  // error text e.g. "missing field `std` at line 1
//   column 14"
//
// Writing streams straight into text:
//
//   json::Writer w(json::Style::kPretty);
//   w.begin_object();
//   w.key("mean"); w.begin_array(); for (float m : s.mean) w.f32(m); w.end_array();
//   w.end_object();
//   std::string text = w.take();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::base::json {

// ---------------------------------------------------------------------------------------------
// Errors

// A place in the source text: line from 1, column counted in bytes from 1. Line 0 means the
// place is unknown (values built in code, trees parsed with ReadStyle::kTree).
struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

enum class JsonErrorKind {
  kSyntax,  // malformed text, trailing characters, nesting too deep
  kData,    // well-formed text whose values do not fit what was asked for
};

// The error of the JSON module: the message without a place, and the place where reading
// stopped (when known). to_string() gives "message at line L column C", or the message alone.
struct JsonError {
  JsonErrorKind kind = JsonErrorKind::kData;
  std::string message;
  Position position;

  std::string to_string() const;
  // For callers whose message must not carry a place (value-tree readers).
  const std::string& message_only() const { return message; }
  operator Error() const;  // NOLINT: lets TREVANOKE_TRY pass a JsonError up as base::Error

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

// ---------------------------------------------------------------------------------------------
// Values

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // ordered; see ReadStyle for repeated keys

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
enum class NumberKind : uint8_t { kUnsigned, kSigned, kFloat };

// How a too-long array reads (set by the parser from the read style; code-built values use
// kFewerElements).
enum class TooLong : uint8_t {
  kTrailingCharacters,  // "trailing characters" at the first value too many
  kFewerElements,       // "invalid length N, expected fewer elements in array"
  kElementsInSequence,  // "invalid length N, expected K elements in sequence"
};

// One JSON value. Integers without fraction or exponent keep their kind: non-negative ones are
// unsigned, negative ones signed (both 64-bit); "-0", fractions, exponents and integers beyond
// 64 bits are floats (double). Values remember where they stand in the text (start: first
// character; end: last character).
class Value {
 public:
  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value unsigned_integer(uint64_t u);
  static Value signed_integer(int64_t i);  // a non-negative value is stored as unsigned
  static Value number(double d);           // a float, also when integral
  static Value string(std::string s);
  static Value array(Array items = {});
  static Value object(Object members = {});

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }
  NumberKind number_kind() const;  // only for numbers

  // Unchecked accessors: call only after testing the type (debug builds assert).
  bool as_bool() const;
  uint64_t as_unsigned() const;  // kUnsigned only
  int64_t as_signed() const;     // kSigned only
  double as_double() const;      // any number, converted
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The value under key in an object (the last entry with that key), or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Removes every entry with the key from an object; true when one was there.
  bool erase(std::string_view key);

  Position start() const { return start_; }
  Position end() const { return end_; }
  void set_positions(Position start, Position end) {
    start_ = start;
    end_ = end;
  }
  TooLong too_long() const { return too_long_; }
  void set_too_long(TooLong t) { too_long_ = t; }

  // Deep equality of content; places are not compared. Numbers are equal when kind and value
  // are (1 and 1.0 differ, as in the text).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
  Position start_;
  Position end_;
  TooLong too_long_ = TooLong::kFewerElements;
};

struct Member {
  std::string key;
  Value value;
  Position key_end;  // the key's closing quote

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// ---------------------------------------------------------------------------------------------
// Parsing

enum class ReadStyle : uint8_t { kStream, kTree };

struct ParseOptions {
  // A document whose arrays and objects nest max_depth deep fails with "recursion limit
  // exceeded" (so at most max_depth - 1 levels are read).
  uint32_t max_depth = 128;
  ReadStyle style = ReadStyle::kStream;
};

// Parses one document; only white space (space, tab, line feed, carriage return) may follow.
// Syntax errors have kind kSyntax and the place where the fault was found, for example
// "trailing characters at line 1 column 4", "EOF while parsing a value at line 1 column 3",
// "expected `,` or `}` at line 2 column 7", "recursion limit exceeded at line 1 column 128".
// Strings must be valid UTF-8 and escapes must form valid code points.
JsonResult<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Writing

enum class Style : uint8_t {
  kCompact,  // no white space at all
  kPretty,   // each member and element on its own line, two spaces per level, ": " after keys;
             // empty arrays and objects as [] and {}
};

// Shortest text that reads back as the same float: plain notation when the decimal exponent
// is -6 to 12 for f32 (-5 to 15 for f64) with at least one digit after the point ("0.0",
// "-0.0", "1.0", "0.000001", "1000000000000.0"), else "1e-7", "2.5e+13". Non-finite: "null".
std::string format_f32(float f);
void append_f32(std::string& out, float f);
void append_f64(std::string& out, double d);
// A JSON string literal: quote and backslash escaped, \b \t \n \f \r, other controls as \u00xx
// (lowercase hex), everything else as its bytes.
void append_quoted(std::string& out, std::string_view s);

// Streaming writer for records written field by field in fixed order. Commas, colons and the
// pretty layout are handled here; callers only say what comes next. Writing cannot fail.
class Writer {
 public:
  explicit Writer(Style style = Style::kCompact, std::size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);  // inside an object, before each value

  void null();
  void boolean(bool b);
  void u64(uint64_t u);
  void i64(int64_t i);
  void f32(float f);   // shortest f32 form, null when not finite
  void f64(double d);  // shortest f64 form, null when not finite
  void string(std::string_view s);
  void value(const Value& v);  // a whole tree; floats in the f64 form

  // Shorthands: key then value (distinct names, so a double never picks the bool form).
  void field_bool(std::string_view k, bool b) { key(k), boolean(b); }
  void field_f32(std::string_view k, float f) { key(k), f32(f); }
  void field_u64(std::string_view k, uint64_t u) { key(k), u64(u); }
  void field_string(std::string_view k, std::string_view s) { key(k), string(s); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  Style style_;
  // One entry per open container: true for objects. first_ says nothing was written in it yet.
  std::vector<bool> is_object_;
  bool first_ = true;
  bool after_key_ = false;
};

std::string write(const Value& v, Style style = Style::kCompact);

// ---------------------------------------------------------------------------------------------
// Typed reading: error texts

// How a found value is named in "invalid type: {found}, expected {exp}": null,
// boolean `true`, integer `5`, floating point `1.5`, string "a", sequence, map. Floats use the
// shortest f64 form with the exponent unsigned when positive ("floating point `1e20`"), as
// the reader's messages always have.
std::string describe_found(const Value& v);
// `a` / `a` or `b` / one of `a`, `b`, `c` (and "there are no fields" style callers handle 0).
std::string name_list(std::span<const std::string_view> names);

// The error builders. Each takes the value at fault and puts the reader's place on it (kStream
// trees only): scalars at their end, arrays and objects just before their opening bracket.
JsonError invalid_type(const Value& found, std::string_view expected);
JsonError invalid_value(const Value& found, std::string_view expected);  // numbers, strings
JsonError invalid_value_text(std::string_view found, std::string_view expected, Position at);
// "invalid length {n}, expected {expected}" placed at the array's end.
JsonError invalid_length(std::size_t n, std::string_view expected, const Value& array);
// A custom message placed at the value's end, e.g. "data did not match any variant of untagged
// enum StoredSample".
JsonError custom_error(std::string message, const Value& at);
// "data did not match any variant of untagged enum {name}".
JsonError untagged_mismatch(const Value& v, std::string_view enum_name);

// ---------------------------------------------------------------------------------------------
// Typed reading: scalars

// Any JSON number, rounded to the nearest f32 (through f64, as the text reads); beyond the
// range an infinity of its sign. Other kinds: invalid type, expected "f32".
JsonResult<float> read_f32(const Value& v);
JsonResult<double> read_f64(const Value& v);  // expected "f64"
// Integer literals only: a float (also 224.0) is an invalid type; out of range (or negative for
// unsigned) an invalid value: "invalid value: integer `300`, expected u8".
JsonResult<uint8_t> read_u8(const Value& v);
JsonResult<uint16_t> read_u16(const Value& v);
JsonResult<uint32_t> read_u32(const Value& v);
JsonResult<uint64_t> read_u64(const Value& v);
JsonResult<int32_t> read_i32(const Value& v);
JsonResult<int64_t> read_i64(const Value& v);
JsonResult<bool> read_bool(const Value& v);                     // expected "a boolean"
JsonResult<std::string> read_string(const Value& v);            // expected "a string"
JsonResult<std::string_view> read_string_view(const Value& v);  // view into the tree

// Null reads as nullopt, anything else through read.
template <class F>
auto read_optional(const Value& v, F&& read)
    -> JsonResult<std::optional<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  if (v.is_null()) return std::optional<T>();
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// ---------------------------------------------------------------------------------------------
// Typed reading: arrays

// Any array ("a sequence").
JsonResult<std::span<const Value>> read_sequence(const Value& v);
// Exactly n values ("an array of length n"): not an array is an invalid type; fewer values an
// invalid length with the count present; more by the array's TooLong rule (or `too_long` when
// given, e.g. kElementsInSequence for buffered readers).
JsonResult<std::span<const Value>> read_fixed_array(const Value& v, std::size_t n,
                                                    std::optional<TooLong> too_long = {});

// A list of any length, each element through read.
template <class F>
auto read_list(const Value& v, F&& read)
    -> JsonResult<std::vector<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  TREVANOKE_ASSIGN_OR_RETURN(auto items, read_sequence(v));
  std::vector<T> out;
  out.reserve(items.size());
  for (const Value& item : items) {
    TREVANOKE_ASSIGN_OR_RETURN(auto x, read(item));
    out.push_back(std::move(x));
  }
  return out;
}

// N values, each element through read.
template <std::size_t N, class F>
auto read_array(const Value& v, F&& read, std::optional<TooLong> too_long = {})
    -> JsonResult<std::array<typename decltype(read(v))::value_type, N>> {
  using T = typename decltype(read(v))::value_type;
  TREVANOKE_ASSIGN_OR_RETURN(auto items, read_fixed_array(v, N, too_long));
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    TREVANOKE_ASSIGN_OR_RETURN(out[i], read(items[i]));
  }
  return out;
}

JsonResult<std::vector<float>> read_f32_list(const Value& v);
template <std::size_t N>
JsonResult<std::array<float, N>> read_f32_array(const Value& v) {
  return read_array<N>(v, [](const Value& x) { return read_f32(x); });
}

// ---------------------------------------------------------------------------------------------
// Typed reading: records

enum class Presence : uint8_t {
  kRequired,   // absent key: "missing field `x`"; also required in the array form
  kDefaulted,  // absent key or left out at the end of the array form: keeps the default
  kOptional,   // absent key keeps the default (typically "absent"); required in the array form
};

enum class UnknownKeys : uint8_t { kIgnore, kRefuse };

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::kRequired;
};

struct RecordSpec {
  std::string_view name;  // "RidgeModel": the expected text is "struct RidgeModel"
  std::span<const FieldSpec> fields;
  UnknownKeys unknown_keys = UnknownKeys::kIgnore;
  bool accept_array = true;  // also read from an array of the values in field order
  // How an array form with too many values fails; by default the array's own rule (set by the
  // read style). Records read from buffered entries use kElementsInSequence.
  std::optional<TooLong> too_long = {};
};

// Called once per field present, in text order, with the field's index in spec.fields.
using FieldReader = std::function<JsonStatus(std::size_t field, const Value& value)>;
// Called for each key that is not a field (only with UnknownKeys::kIgnore); may keep it.
using UnknownReader = std::function<JsonStatus(const Member& member)>;

// Reads a record from an object or (with accept_array) a positional array. Put the defaults in
// the output before calling; the callbacks fill what is present. Checks, in the reader's order:
// a kind other than object/array: "invalid type: X, expected struct Name"; per key in text
// order: unknown (with kRefuse) "unknown field `k`, expected `a` or `b`" or "... expected one of
// `a`, `b`, `c`", a field seen before "duplicate field `k`", then the field's own reading; after
// the object the first absent required field "missing field `x`". An array too short gives
// "invalid length i, expected struct Name with N elements" (i: the first missing field that
// may not be left out); too long goes by the array's TooLong rule.
JsonStatus read_record(const Value& v, const RecordSpec& spec, const FieldReader& on_field,
                       const UnknownReader& on_unknown = {});

// ---------------------------------------------------------------------------------------------
// Typed reading: enumerations

// A unit enumeration: a string naming one of the names, or an object whose only key is a name
// and whose value is null. Returns the index. Unknown name: "unknown variant `x`, expected one
// of `a`, `b`" (the list as name_list gives it). A wrong kind: in kStream trees "expected value"
// at the value, in kTree trees "invalid type: X, expected string or map"; an object without
// exactly one key "invalid value: map, expected map with a single key" (kTree); a non-null
// content "invalid type: integer `1`, expected unit".
JsonResult<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names);
JsonResult<std::size_t> read_unit_enum(const Value& v,
                                       std::initializer_list<std::string_view> names);

enum class VariantKind : uint8_t { kUnit, kNewtype, kTuple, kStruct };

struct VariantSpec {
  std::string_view name;
  VariantKind kind = VariantKind::kUnit;
};

struct TaggedVariant {
  std::size_t index = 0;
  const Value* content = nullptr;  // nullptr for a unit variant given as a bare string
};

// An externally tagged enumeration: a bare string for a unit variant, or an object with one
// key naming the variant and holding its content. A bare name of a variant with content:
// "invalid type: unit variant, expected struct variant" (or "newtype variant", "tuple variant").
// The caller reads the content by the variant's kind.
JsonResult<TaggedVariant> read_tagged_enum(const Value& v, std::span<const VariantSpec> variants);

// An internally tagged enumeration: an object whose `tag_key` entry names the variant; the
// caller reads the other fields from the same object. Missing tag: "missing field `type`".
JsonResult<std::size_t> read_internally_tagged(const Value& v, std::string_view tag_key,
                                               std::span<const std::string_view> names,
                                               std::string_view enum_name);

// Untagged alternatives: try each reader in order; the first success wins. When none matches,
// "data did not match any variant of untagged enum {name}" (the inner reasons are dropped).
template <class T, class... F>
JsonResult<T> read_untagged(const Value& v, std::string_view enum_name, F&&... readers) {
  std::optional<T> found;
  auto attempt = [&](auto& reader) {
    if (found) return;
    auto r = reader(v);
    if (r) found.emplace(std::move(*r));
  };
  (attempt(readers), ...);
  if (found) return std::move(*found);
  return std::unexpected(untagged_mismatch(v, enum_name));
}

}  // namespace trevanoke::base::json
