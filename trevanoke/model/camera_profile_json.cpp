/*
 * Reads and writes camera profiles, Enhanced parts and look settings as JSON. Records go through
 * the shared described-field helpers (write_described, read_described, read_fields), while the
 * small read and write functions here cover values with a shape of their own, such as matrices,
 * sampled curves and colour tables. Readers return a result, and a failure in an inner value
 * passes up unchanged through the ASSIGN_OR_RETURN macros. Colour tables are decoded through a
 * process-wide function pointer, so set_rgb_table_decoder has to run before a table can be read.
 * Writing uses the text kept in the table and needs no decoder.
 */
#include "trevanoke/model/camera_profile_json.h"

#include <atomic>
#include <utility>

#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/json_support.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

// Null until set_rgb_table_decoder stores a function. Being atomic, it can be installed on one
// thread while another reads it without a data race.
std::atomic<RgbTableDecoder> g_rgb_table_decoder{nullptr};

// A division count: a non-negative integer literal.
JsonResult<std::uint32_t> read_division_count(const Value& v) {
  if (!v.is_number() || v.number_kind() == json::NumberKind::kFloat) {
    return std::unexpected(json::invalid_type(v, "usize"));
  }
  // The signed kind is tested first, so as_unsigned runs on unsigned literals alone. 4294967295
  // passes and 4294967296 is refused, which keeps the cast below from truncating.
  if (v.number_kind() == json::NumberKind::kSigned || v.as_unsigned() > 0xFFFFFFFFull) {
    return std::unexpected(json::invalid_value(v, "usize"));
  }
  return static_cast<std::uint32_t>(v.as_unsigned());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The odd forms

JsonResult<HsvEntry> json_read(json::Tag<HsvEntry>, const Value& v) {
  // Array order is hue shift, saturation scale, value scale; json_write below must keep the same
  // order for a round trip.
  TREVANOKE_ASSIGN_OR_RETURN(auto t, json::read_f32_array<3>(v));
  return HsvEntry{t[0], t[1], t[2]};
}

void json_write(json::Writer& w, const HsvEntry& e) {
  write_f32s<3>(w, {e.hue_shift, e.saturation_scale, e.value_scale});
}

JsonResult<std::array<std::uint32_t, 3>> read_division_counts(const Value& v) {
  return json::read_array<3>(v, read_division_count);
}

JsonResult<Matrix3> read_matrix(const Value& v) {
  // The JSON is three rows of three numbers, while Matrix3 is flat and row by row: rows[1][2]
  // lands in m[5].
  TREVANOKE_ASSIGN_OR_RETURN(auto rows, (json::read_array<3>(v, json::read_f32_array<3>)));
  Matrix3 m{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) m[r * 3 + c] = rows[r][c];
  }
  return m;
}

void write_matrix(json::Writer& w, const Matrix3& m) {
  w.begin_array();
  for (std::size_t r = 0; r < 3; ++r) write_f32s<3>(w, {m[r * 3], m[r * 3 + 1], m[r * 3 + 2]});
  w.end_array();
}

JsonResult<std::optional<Matrix3>> read_optional_matrix(const Value& v) {
  return json::read_optional(v, read_matrix);
}

void write_optional_matrix(json::Writer& w, const std::optional<Matrix3>& m) {
  if (m) {
    write_matrix(w, *m);
  } else {
    w.null();
  }
}

JsonResult<std::shared_ptr<const RgbTable>> read_rgb_table(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::string_view text, json::read_string_view(v));
  // One load into a local, so the null test and the call see the same pointer even if the decoder
  // is replaced in between.
  RgbTableDecoder decode = g_rgb_table_decoder.load();
  if (decode == nullptr) {
    return std::unexpected(json::custom_error("RGB tables cannot be read in this build", v));
  }
  auto table = decode(text);
  // The decoder reports a plain error; it is turned into a JSON error tied to v, keeping the
  // message.
  if (!table) return std::unexpected(json::custom_error(table.error().message, v));
  return std::move(*table);
}

void write_rgb_table(json::Writer& w, const std::shared_ptr<const RgbTable>& table) {
  // An absent table is written as an empty string, not as null. A present one is written from its
  // stored source text, so nothing is encoded again.
  w.string(table ? std::string_view(table->table_text) : std::string_view());
}

JsonResult<SampledCurve> read_curve_samples(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(auto items, json::read_sequence(v));
  // The count is checked before any sample is read. The message spells the number out by hand, so
  // it has to change together with kSampledCurveSize.
  if (items.size() != kSampledCurveSize) {
    return std::unexpected(json::invalid_length(items.size(), "4097 curve samples", v));
  }
  SampledCurve out;
  out.reserve(kSampledCurveSize);
  for (const Value& item : items) {
    TREVANOKE_ASSIGN_OR_RETURN(float f, json::read_f32(item));
    out.push_back(f);
  }
  return out;
}

JsonResult<std::optional<std::array<SampledCurve, 3>>> read_channel_curves(const Value& v) {
  // Null means no channel curves. Otherwise all three must be present and of full length; one bad
  // curve fails the whole value.
  if (v.is_null()) return std::optional<std::array<SampledCurve, 3>>();
  TREVANOKE_ASSIGN_OR_RETURN(auto curves, json::read_array<3>(v, read_curve_samples));
  return std::optional<std::array<SampledCurve, 3>>(std::move(curves));
}

// ---------------------------------------------------------------------------------------------
// Writing

void serialize_enhanced(json::Writer& w, const Enhanced& e) {
  // This overload appends to a writer the caller already holds, so the part can sit inside a
  // larger document; the string overload below wraps it with a writer of its own.
  json::write_described(w, e);
}

std::string serialize_enhanced(const Enhanced& enhanced) {
  json::Writer w;
  serialize_enhanced(w, enhanced);
  return w.take();
}

void serialize_camera_profile(json::Writer& w, const CameraProfile& p) {
  json::write_described(w, p);
}

std::string serialize_camera_profile(const CameraProfile& profile) {
  json::Writer w;
  serialize_camera_profile(w, profile);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

JsonResult<std::optional<Table>> deserialize_table_value(const Value& v) {
  return json::read_value<std::optional<Table>>(v);
}

JsonResult<std::optional<AmountRange>> deserialize_amount_range_value(const Value& v) {
  return json::read_value<std::optional<AmountRange>>(v);
}

base::Result<std::shared_ptr<const RgbTable>> decode_rgb_table_text(std::string_view text) {
  // Same lookup as read_rgb_table, for callers that hold bare text rather than a JSON value; here
  // a missing decoder is a kUnsupported error.
  RgbTableDecoder decode = g_rgb_table_decoder.load();
  if (decode == nullptr) {
    return base::fail(base::ErrorKind::kUnsupported, "RGB tables cannot be read in this build");
  }
  return decode(text);
}

void set_rgb_table_decoder(RgbTableDecoder decoder) {
  // A later call replaces the earlier decoder, and storing null makes table reads fail again.
  g_rgb_table_decoder.store(decoder);
}

JsonResult<std::optional<RgbLook>> deserialize_rgb_look_value(const Value& v) {
  return json::read_value<std::optional<RgbLook>>(v);
}

JsonResult<SampledCurve> deserialize_curve_samples_value(const Value& v) {
  return read_curve_samples(v);
}

JsonResult<std::optional<std::array<SampledCurve, 3>>> deserialize_channel_curves_value(
    const Value& v) {
  return read_channel_curves(v);
}

JsonResult<LookSettings> deserialize_look_settings_value(const Value& v) {
  return json::read_described<LookSettings>(v);
}

namespace {

JsonResult<CameraProfile> read_camera_profile(const Value& v, bool accept_array) {
  // Works on a copy of the type's shape, so switching the array form on or off for one call leaves
  // the shared description as it is.
  json::RecordShape shape = CameraProfile::json_shape;
  shape.accept_array = accept_array;
  CameraProfile out;
  TREVANOKE_TRY(json::read_fields(v, out, shape));
  return out;
}

}  // namespace

JsonResult<CameraProfile> deserialize_camera_profile_value(const Value& v) {
  // Tested up front so that an array, null or scalar gets a type error naming the struct before
  // any field is read.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct CameraProfile"));
  return read_camera_profile(v, /*accept_array=*/false);
}

JsonResult<CameraProfile> deserialize_camera_profile_json(std::string_view text) {
  TREVANOKE_ASSIGN_OR_RETURN(Value doc, json::parse(text));
  return read_camera_profile(doc, /*accept_array=*/true);
}

CameraProfile embedded_profile_default_curve(CameraProfile profile) {
  // The name must match exactly, including case. Having either color1 or look is enough to keep
  // the profile's own tone.
  if (profile.name == "Embedded" && !profile.color1 && !profile.look) {
    profile.tone = default_tone_curve();
  }
  return profile;
}

}  // namespace trevanoke::model
