// Typed reading over the JSON value tree: scalars, arrays, records and enumerations with the
// reader's exact error texts and places.
#include <cfloat>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "trevanoke/base/json.h"

namespace trevanoke::base::json {

std::string format_f64_for_message(double d);  // json.cpp

namespace {

// Where the reader stands when it refuses a value: after a scalar's last byte, before an
// array's or object's opening bracket (the bracket is only looked at, not read).
Position place_of(const Value& v) {
  // Values without places give an empty position. For a bracket in column 5 the result is column
  // 4, the number of bytes read before it.
  if (!v.start().known()) return {};
  if (v.is_array() || v.is_object()) return Position{v.start().line, v.start().column - 1};
  return v.end();
}

// Everything refused in this file is a data error: the text was well-formed JSON but did not fit
// the wanted type. The parser's own errors are of the syntax kind.
JsonError data_error(std::string message, Position at) {
  return JsonError{JsonErrorKind::kData, std::move(message), at};
}

// A string as the reader quotes it in messages: in double quotes, with quote, backslash and
// control characters escaped.
void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", c));
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // C1 control characters, U+0080..U+009F.
          out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1])));
          ++i;
        } else {
          // All other bytes, including those of longer UTF-8 sequences, are copied one by one and
          // so come out unchanged.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string found_integer_text(const Value& v) {
  if (v.number_kind() == NumberKind::kUnsigned) return fmt::format("integer `{}`", v.as_unsigned());
  return fmt::format("integer `{}`", v.as_signed());
}

// Builds the refusal for an array with more than `wanted` elements. Callers must have checked
// that, because the first rule indexes the first surplus element. That rule points at the element,
// the other two at the end of the array.
JsonError too_long_error(const Value& array, std::size_t wanted, TooLong rule) {
  const Array& items = array.as_array();
  switch (rule) {
    case TooLong::kTrailingCharacters:
      return data_error("trailing characters", items[wanted].start());
    case TooLong::kElementsInSequence:
      return data_error(fmt::format("invalid length {}, expected {} element{} in sequence",
                                    items.size(), wanted, wanted == 1 ? "" : "s"),
                        array.end());
    case TooLong::kFewerElements:
      break;
  }
  return data_error(
      fmt::format("invalid length {}, expected fewer elements in array", items.size()),
      array.end());
}

// Trees built in code and value trees carry no places; they read with the value-tree rules.
bool from_stream(const Value& v) {
  return v.start().known();
}

// Returns names.size() when nothing matches, and callers compare against that. An empty list
// therefore always counts as not found.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> names,
                          Position at) {
  if (names.empty()) {
    return data_error(fmt::format("unknown variant `{}`, there are no variants", name), at);
  }
  return data_error(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), at);
}

// Unsigned integer reading shared by the widths.
JsonResult<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view expected) {
  // A float is a wrong type even when it is whole: `1.0` is refused for an integer, with no
  // rounding or conversion.
  if (!v.is_number() || v.number_kind() == NumberKind::kFloat) {
    return std::unexpected(invalid_type(v, expected));
  }
  // The parser stores only negative integers as signed, so that kind can never fit here. The
  // number has the right type but a bad value, hence the other message.
  if (v.number_kind() == NumberKind::kSigned || v.as_unsigned() > max) {
    return std::unexpected(invalid_value(v, expected));
  }
  return v.as_unsigned();
}

JsonResult<int64_t> read_signed(const Value& v, int64_t min, int64_t max,
                                std::string_view expected) {
  if (!v.is_number() || v.number_kind() == NumberKind::kFloat) {
    return std::unexpected(invalid_type(v, expected));
  }
  if (v.number_kind() == NumberKind::kUnsigned) {
    // The comparison is made in unsigned arithmetic, because a number above INT64_MAX would turn
    // negative if it were cast first. For an i32, 2147483648 fails here and 2147483647 passes.
    if (v.as_unsigned() > static_cast<uint64_t>(max)) {
      return std::unexpected(invalid_value(v, expected));
    }
    return static_cast<int64_t>(v.as_unsigned());
  }
  // Signed numbers from the parser are below zero, so the lower bound is the one they can miss.
  if (v.as_signed() < min) return std::unexpected(invalid_value(v, expected));
  return v.as_signed();
}

// Rounds a double to the nearest float the way an IEEE conversion does, without relying on
// an out-of-range conversion (undefined in C++): beyond the largest float plus half a step the
// result is an infinity of the sign.
float to_f32(double d) {
  // FLT_MAX is 2^128 - 2^104 and half a step above it is 2^103. The exact midpoint goes to
  // infinity under ties-to-even, which is why the test below uses >=. Anything between FLT_MAX and
  // this limit rounds back to FLT_MAX.
  constexpr double kLimit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    if (std::fabs(d) >= kLimit) {
      return d > 0 ? std::numeric_limits<float>::infinity()
                   : -std::numeric_limits<float>::infinity();
    }
    return d > 0 ? FLT_MAX : -FLT_MAX;
  }
  // NaN and the infinities also come through here, since isfinite keeps them out of the branch
  // above.
  return static_cast<float>(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error texts

std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::kNumber:
      if (v.number_kind() == NumberKind::kFloat) {
        return fmt::format("floating point `{}`", format_f64_for_message(v.as_double()));
      }
      return found_integer_text(v);
    case Type::kString: {
      std::string s = "string ";
      append_debug_quoted(s, v.as_string());
      return s;
    }
    case Type::kArray:
      return "sequence";
    case Type::kObject:
      return "map";
  }
  return "null";
}

// Joins the accepted names for a message: `a`, then `a` or `b`, and from three on "one of `a`,
// `b`, `c`" with commas only. Callers handle the empty list with wording of their own.
std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s.append(", ");
        s.append(fmt::format("`{}`", names[i]));
      }
      return s;
    }
  }
}

// For a value of the wrong kind. invalid_value is its partner for the right kind with content that
// is not accepted, such as 300 for a u8. Both place the error through place_of.
JsonError invalid_type(const Value& found, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", describe_found(found), expected),
                    place_of(found));
}

JsonError invalid_value(const Value& found, std::string_view expected) {
  return data_error(fmt::format("invalid value: {}, expected {}", describe_found(found), expected),
                    place_of(found));
}

JsonError invalid_value_text(std::string_view found, std::string_view expected, Position at) {
  return data_error(fmt::format("invalid value: {}, expected {}", found, expected), at);
}

// Points at the closing bracket, since only there is the length known. `n` is passed separately
// because a record can report a field index instead of the element count.
JsonError invalid_length(std::size_t n, std::string_view expected, const Value& array) {
  return data_error(fmt::format("invalid length {}, expected {}", n, expected), array.end());
}

// Uses the end of the value for every kind, so for an array or object the place is the closing
// bracket and not the spot before the opening one.
JsonError custom_error(std::string message, const Value& at) {
  return data_error(std::move(message), at.end());
}

JsonError untagged_mismatch(const Value& v, std::string_view enum_name) {
  return data_error(fmt::format("data did not match any variant of untagged enum {}", enum_name),
                    v.end());
}

// ---------------------------------------------------------------------------------------------
// Scalars

JsonResult<float> read_f32(const Value& v) {
  // Any JSON number is accepted, integers included. Only other types are refused.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  switch (v.number_kind()) {
    case NumberKind::kUnsigned:
      // Converted straight from the integer, so it is rounded once. Going through double could
      // round twice: 2^60 + 2^36 + 1 would first lose the 1, then sit on a tie and drop to 2^60,
      // while the direct conversion gives 2^60 + 2^37.
      return static_cast<float>(v.as_unsigned());
    case NumberKind::kSigned:
      return static_cast<float>(v.as_signed());
    case NumberKind::kFloat:
      break;
  }
  // A float beyond the f32 range becomes an infinity instead of an error, so callers that need
  // finite values have to check.
  return to_f32(v.as_double());
}

JsonResult<double> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.as_double();
}

JsonResult<uint8_t> read_u8(const Value& v) {
  // The cast below cannot lose bits, because read_unsigned has already refused anything above the
  // maximum given here. The other narrow widths work the same way.
  TREVANOKE_ASSIGN_OR_RETURN(uint64_t u, read_unsigned(v, UINT8_MAX, "u8"));
  return static_cast<uint8_t>(u);
}

JsonResult<uint16_t> read_u16(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(uint64_t u, read_unsigned(v, UINT16_MAX, "u16"));
  return static_cast<uint16_t>(u);
}

JsonResult<uint32_t> read_u32(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(uint64_t u, read_unsigned(v, UINT32_MAX, "u32"));
  return static_cast<uint32_t>(u);
}

JsonResult<uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, UINT64_MAX, "u64");
}

JsonResult<int32_t> read_i32(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(int64_t i, read_signed(v, INT32_MIN, INT32_MAX, "i32"));
  return static_cast<int32_t>(i);
}

JsonResult<int64_t> read_i64(const Value& v) {
  return read_signed(v, INT64_MIN, INT64_MAX, "i64");
}

JsonResult<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

JsonResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

// Like read_string but without a copy. The view does not own its characters, so it must not
// outlive `v`.
JsonResult<std::string_view> read_string_view(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::string_view(v.as_string());
}

// ---------------------------------------------------------------------------------------------
// Arrays

JsonResult<std::span<const Value>> read_sequence(const Value& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  return std::span<const Value>(v.as_array());
}

// On success the span has exactly `n` elements, so callers may index up to n - 1 without another
// check.
JsonResult<std::span<const Value>> read_fixed_array(const Value& v, std::size_t n,
                                                    std::optional<TooLong> too_long) {
  if (!v.is_array()) {
    return std::unexpected(invalid_type(v, fmt::format("an array of length {}", n)));
  }
  const Array& items = v.as_array();
  if (items.size() < n) {
    return std::unexpected(
        invalid_length(items.size(), fmt::format("an array of length {}", n), v));
  }
  if (items.size() > n)
    return std::unexpected(too_long_error(v, n, too_long.value_or(v.too_long())));
  return std::span<const Value>(items);
}

// Stops at the first element that is not a number, and the error carries that element's place
// rather than the list's.
JsonResult<std::vector<float>> read_f32_list(const Value& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  const Array& items = v.as_array();
  std::vector<float> out;
  out.reserve(items.size());
  for (const Value& item : items) {
    TREVANOKE_ASSIGN_OR_RETURN(float f, read_f32(item));
    out.push_back(f);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records

JsonStatus read_record(const Value& v, const RecordSpec& spec, const FieldReader& on_field,
                       const UnknownReader& on_unknown) {
  // Fields are handed to on_field as they are met: in text order for an object, in spec order for
  // an array. A later failure does not undo earlier calls, so the caller's target may be partly
  // filled when an error comes back.
  const std::size_t n = spec.fields.size();
  if (v.is_object()) {
    // Up to 64 fields in a word; larger records use the vector.
    uint64_t seen_bits = 0;
    // Shifting a 64-bit word by 64 or more is undefined, so larger records need this vector. For
    // smaller ones it stays empty and allocates nothing.
    std::vector<bool> seen_big(n > 64 ? n : 0, false);
    auto seen = [&](std::size_t i) { return n > 64 ? bool(seen_big[i]) : ((seen_bits >> i) & 1); };
    auto set_seen = [&](std::size_t i) {
      if (n > 64) {
        seen_big[i] = true;
      } else {
        seen_bits |= uint64_t{1} << i;
      }
    };
    for (const Member& m : v.as_object()) {
      // n means "not a known field" and serves as the sentinel for the linear search that follows.
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.fields[i].name == m.key) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        // Refusal stops at the first unknown key, even if a known field further on would be bad or
        // missing too.
        if (spec.unknown_keys == UnknownKeys::kRefuse) {
          if (n == 0) {
            return std::unexpected(data_error(
                fmt::format("unknown field `{}`, there are no fields", m.key), m.key_end));
          }
          std::vector<std::string_view> names;
          names.reserve(n);
          for (const FieldSpec& f : spec.fields) names.push_back(f.name);
          return std::unexpected(data_error(
              fmt::format("unknown field `{}`, expected {}", m.key, name_list(names)), m.key_end));
        }
        // Without a callback unknown keys are silently ignored. With one, its failure ends the
        // read like that of a known field.
        if (on_unknown) TREVANOKE_TRY(on_unknown(m));
        continue;
      }
      // Can only happen when the object kept its repeated keys. Tree-style parsing has merged them
      // before, with the last value winning.
      if (seen(idx)) {
        return std::unexpected(data_error(fmt::format("duplicate field `{}`", m.key), m.key_end));
      }
      set_seen(idx);
      TREVANOKE_TRY(on_field(idx, m.value));
    }
    // Runs after all members, as keys may come in any order. The first required field in spec
    // order is the one reported. Other absent fields get no call, so the caller's initial value
    // for them stands.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen(i) && spec.fields[i].presence == Presence::kRequired) {
        return std::unexpected(
            data_error(fmt::format("missing field `{}`", spec.fields[i].name), v.end()));
      }
    }
    return {};
  }
  if (v.is_array() && spec.accept_array) {
    const Array& items = v.as_array();
    // Elements match fields by position. Surplus elements are not read here but reported at the
    // end, so a bad value within the known fields is reported first.
    const std::size_t present = std::min(items.size(), n);
    for (std::size_t i = 0; i < present; ++i) TREVANOKE_TRY(on_field(i, items[i]));
    for (std::size_t i = present; i < n; ++i) {
      // Stricter than the object form: there only kRequired fields must be present, here every
      // field without kDefaulted must.
      if (spec.fields[i].presence != Presence::kDefaulted) {
        // The length reported is the index of the field that could not be filled. With one element
        // and a defaulted second field, a required third field gives "invalid length 2".
        return std::unexpected(invalid_length(
            i, fmt::format("struct {} with {} element{}", spec.name, n, n == 1 ? "" : "s"), v));
      }
    }
    if (items.size() > n) {
      return std::unexpected(too_long_error(v, n, spec.too_long.value_or(v.too_long())));
    }
    return {};
  }
  // Also reached by arrays when the record does not accept them.
  return std::unexpected(invalid_type(v, fmt::format("struct {}", spec.name)));
}

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// The variant name and content of an enumeration value, with the reader's refusals of the
// wrong shapes.
struct EnumShape {
  std::string_view name;
  Position name_at;
  const Value* content = nullptr;
};

// Accepts two spellings: `"A"`, which has no content, and `{"A": ...}` with exactly one member.
// The name is not checked here, so a wrong shape is always reported before an unknown name.
JsonResult<EnumShape> enum_shape(const Value& v) {
  if (v.is_string()) return EnumShape{v.as_string(), v.end(), nullptr};
  if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() == 1) return EnumShape{o[0].key, o[0].key_end, &o[0].value};
    if (from_stream(v)) {
      // An empty object is refused at its closing brace, a larger one right after its first value,
      // where the object should have ended.
      Position at = o.empty() ? v.end() : o[0].value.end();
      return std::unexpected(data_error("expected value", at));
    }
    // A tree value has no places, so the message says what shape was wanted and carries an empty
    // position.
    return std::unexpected(invalid_value_text("map", "map with a single key", {}));
  }
  if (from_stream(v)) return std::unexpected(data_error("expected value", v.start()));
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace

JsonResult<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names) {
  TREVANOKE_ASSIGN_OR_RETURN(EnumShape shape, enum_shape(v));
  std::size_t idx = find_name(names, shape.name);
  // The name is judged before the content, so `{"X":1}` with an unknown X complains about the
  // name.
  if (idx == names.size())
    return std::unexpected(unknown_variant(shape.name, names, shape.name_at));
  // `{"A":null}` counts as the same thing as `"A"`. Any other content is refused.
  if (shape.content != nullptr && !shape.content->is_null()) {
    return std::unexpected(invalid_type(*shape.content, "unit"));
  }
  return idx;
}

JsonResult<std::size_t> read_unit_enum(const Value& v,
                                       std::initializer_list<std::string_view> names) {
  // The span refers to the list's temporary array, which lives until the call is over. The result
  // is a plain index, so nothing refers to the list afterwards.
  return read_unit_enum(v, std::span<const std::string_view>(names.begin(), names.size()));
}

// Checks only that the spelling suits the variant's kind and returns its index with the content
// still unread. The caller reads the content, which points into `v`.
JsonResult<TaggedVariant> read_tagged_enum(const Value& v, std::span<const VariantSpec> variants) {
  TREVANOKE_ASSIGN_OR_RETURN(EnumShape shape, enum_shape(v));
  std::size_t idx = variants.size();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == shape.name) {
      idx = i;
      break;
    }
  }
  if (idx == variants.size()) {
    // The names are gathered only on failure, so a successful read allocates no list.
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const VariantSpec& s : variants) names.push_back(s.name);
    return std::unexpected(unknown_variant(shape.name, names, shape.name_at));
  }
  const VariantKind kind = variants[idx].kind;
  // A bare string is enough for a unit variant only. The other kinds need content and say which
  // form was missing.
  if (shape.content == nullptr) {
    if (kind == VariantKind::kUnit) return TaggedVariant{idx, nullptr};
    std::string_view expected = kind == VariantKind::kNewtype ? "newtype variant"
                                : kind == VariantKind::kTuple ? "tuple variant"
                                                              : "struct variant";
    return std::unexpected(
        data_error(fmt::format("invalid type: unit variant, expected {}", expected), v.end()));
  }
  // A null under a non-unit variant passes through as content, and whether it is acceptable is
  // left to the caller's read of it.
  if (kind == VariantKind::kUnit && !shape.content->is_null()) {
    return std::unexpected(invalid_type(*shape.content, "unit"));
  }
  return TaggedVariant{idx, shape.content};
}

// Finds the variant from a member inside the object itself, wherever it stands. The tag is not
// removed, so a read_record over the same object meets it as a member like any other.
JsonResult<std::size_t> read_internally_tagged(const Value& v, std::string_view tag_key,
                                               std::span<const std::string_view> names,
                                               std::string_view enum_name) {
  if (!v.is_object()) {
    return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", enum_name)));
  }
  const Member* tag = nullptr;
  for (const Member& m : v.as_object()) {
    if (m.key == tag_key) {
      // The loop goes on after the first hit so that a second tag is noticed. Stopping early would
      // let `{"t":"a","t":"b"}` pass as `a`.
      if (tag != nullptr) {
        return std::unexpected(data_error(fmt::format("duplicate field `{}`", tag_key), m.key_end));
      }
      tag = &m;
    }
  }
  if (tag == nullptr) {
    return std::unexpected(data_error(fmt::format("missing field `{}`", tag_key), v.end()));
  }
  if (!tag->value.is_string())
    return std::unexpected(invalid_type(tag->value, "variant identifier"));
  std::size_t idx = find_name(names, tag->value.as_string());
  if (idx == names.size()) {
    return std::unexpected(unknown_variant(tag->value.as_string(), names, tag->value.end()));
  }
  return idx;
}

}  // namespace trevanoke::base::json
