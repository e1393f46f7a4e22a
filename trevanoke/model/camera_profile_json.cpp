#include "trevanoke/model/camera_profile_json.h"

#include <atomic>
#include <utility>

#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/json_support.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

std::atomic<RgbTableDecoder> g_rgb_table_decoder{nullptr};

// ----- writing helpers

void write_matrix(json::Writer& w, const Matrix3& m) {
  w.begin_array();
  for (int r = 0; r < 3; ++r) {
    w.begin_array();
    for (int c = 0; c < 3; ++c) w.f32(m[static_cast<std::size_t>(r * 3 + c)]);
    w.end_array();
  }
  w.end_array();
}

void write_optional_matrix(json::Writer& w, const std::optional<Matrix3>& m) {
  if (m) {
    write_matrix(w, *m);
  } else {
    w.null();
  }
}

void write_optional_table(json::Writer& w, const std::optional<Table>& t) {
  if (t) {
    write_table(w, *t);
  } else {
    w.null();
  }
}

void write_samples(json::Writer& w, const SampledCurve& curve) {
  w.begin_array();
  for (float f : curve) w.f32(f);
  w.end_array();
}

bool is_default_look_settings(const LookSettings& s) {
  return s == LookSettings{};
}

// ----- reading helpers

JsonResult<Matrix3> read_matrix(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(auto rows, (json::read_array<3>(v, json::read_f32_array<3>)));
  Matrix3 m{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) m[r * 3 + c] = rows[r][c];
  }
  return m;
}

JsonResult<std::optional<Matrix3>> read_optional_matrix(const Value& v) {
  return json::read_optional(v, read_matrix);
}

// A division count: a non-negative integer literal.
JsonResult<std::uint32_t> read_division_count(const Value& v) {
  if (!v.is_number() || v.number_kind() == json::NumberKind::kFloat) {
    return std::unexpected(json::invalid_type(v, "usize"));
  }
  if (v.number_kind() == json::NumberKind::kSigned || v.as_unsigned() > 0xFFFFFFFFull) {
    return std::unexpected(json::invalid_value(v, "usize"));
  }
  return static_cast<std::uint32_t>(v.as_unsigned());
}

JsonResult<std::optional<std::string>> read_optional_string(const Value& v) {
  return json::read_optional(v, json::read_string);
}

JsonResult<Toning> read_toning(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"shadows", kReq}, {"highlights", kReq}, {"balance", kReq}};
  static constexpr RecordSpec kSpec{"Toning", kFields, UnknownKeys::kRefuse};
  Toning out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.shadows, json::read_f32_array<2>(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.highlights, json::read_f32_array<2>(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.balance, json::read_f32(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<Vignette> read_vignette(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"amount", kReq},     {"midpoint", kReq},
                                          {"feather", kReq},    {"roundness", kReq},
                                          {"highlights", kReq}, {"style", kReq}};
  static constexpr RecordSpec kSpec{"Vignette", kFields, UnknownKeys::kRefuse};
  Vignette out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 5) {
      TREVANOKE_ASSIGN_OR_RETURN(out.style, json::read_u8(x));
      return {};
    }
    float* fields[] = {&out.amount, &out.midpoint, &out.feather, &out.roundness, &out.highlights};
    TREVANOKE_ASSIGN_OR_RETURN(*fields[f], json::read_f32(x));
    return {};
  }));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void write_hsl_triples(json::Writer& w, const std::array<std::array<float, 3>, 8>& hsl) {
  write_f32_rows(w, hsl);
}

void write_calibration_pairs(json::Writer& w, const std::array<std::array<float, 2>, 3>& pairs) {
  write_f32_rows(w, pairs);
}

void write_table(json::Writer& w, const Table& table) {
  w.begin_object();
  w.key("dims");
  w.begin_array();
  for (std::uint32_t d : table.dims) w.u64(d);
  w.end_array();
  w.key("data");
  w.begin_array();
  for (const HsvEntry& e : table.data) {
    w.begin_array();
    w.f32(e.hue_shift);
    w.f32(e.saturation_scale);
    w.f32(e.value_scale);
    w.end_array();
  }
  w.end_array();
  w.field_bool("srgb", table.srgb);
  w.end_object();
}

void write_look_settings(json::Writer& w, const LookSettings& s) {
  w.begin_object();
  w.field_f32("exposure", s.exposure);
  w.field_f32("saturation", s.saturation);
  w.key("hsl");
  write_hsl_triples(w, s.hsl);
  w.key("parametric");
  write_f32s(w, s.parametric);
  w.key("splits");
  write_f32s(w, s.splits);
  w.key("toning");
  if (s.toning) {
    w.begin_object();
    w.key("shadows");
    write_f32s(w, s.toning->shadows);
    w.key("highlights");
    write_f32s(w, s.toning->highlights);
    w.field_f32("balance", s.toning->balance);
    w.end_object();
  } else {
    w.null();
  }
  w.key("vignette");
  if (s.vignette) {
    const Vignette& v = *s.vignette;
    w.begin_object();
    w.field_f32("amount", v.amount);
    w.field_f32("midpoint", v.midpoint);
    w.field_f32("feather", v.feather);
    w.field_f32("roundness", v.roundness);
    w.field_f32("highlights", v.highlights);
    w.field_u64("style", v.style);
    w.end_object();
  } else {
    w.null();
  }
  // A NaN compares unequal to 0 and is written; -0 is left out.
  if (s.whites != 0.0f) w.field_f32("whites", s.whites);
  if (s.vibrance != 0.0f) w.field_f32("vibrance", s.vibrance);
  if (s.texture != 0.0f) w.field_f32("texture", s.texture);
  bool calibration_set = false;
  for (const auto& p : s.calibration) calibration_set |= p[0] != 0.0f || p[1] != 0.0f;
  if (calibration_set) {
    w.key("calibration");
    write_calibration_pairs(w, s.calibration);
  }
  if (s.shadow_tint != 0.0f) w.field_f32("shadow_tint", s.shadow_tint);
  w.end_object();
}

void serialize_enhanced(json::Writer& w, const Enhanced& e) {
  w.begin_object();
  w.field_string("uuid", e.uuid);
  w.field_string("base_name", e.base_name);
  if (e.camera_look) w.field_string("camera_look", *e.camera_look);
  w.field_f32("highlights", e.highlights);
  w.field_f32("shadows", e.shadows);
  w.field_f32("clarity", e.clarity);
  if (e.contrast != 0.0f) w.field_f32("contrast", e.contrast);
  if (e.blacks != 0.0f) w.field_f32("blacks", e.blacks);
  w.field_bool("monochrome", e.monochrome);
  if (e.amount) {
    w.key("amount");
    w.begin_object();
    w.field_f32("table_min", e.amount->table_min);
    w.field_f32("table_max", e.amount->table_max);
    w.end_object();
  }
  if (e.table) {
    w.key("table");
    write_table(w, *e.table);
  }
  if (e.rgb) {
    w.key("rgb");
    w.begin_object();
    w.field_string("table",
                   e.rgb->table ? std::string_view(e.rgb->table->table_text) : std::string_view());
    w.field_f32("look_amount", e.rgb->look_amount);
    w.field_f32("amount", e.rgb->amount);
    w.end_object();
  }
  w.key("curve");
  write_samples(w, e.curve);
  if (e.channels) {
    w.key("channels");
    w.begin_array();
    for (const SampledCurve& c : *e.channels) write_samples(w, c);
    w.end_array();
  }
  // A NaN anywhere makes the settings differ from the default (NaN != NaN), so they are written.
  if (!is_default_look_settings(e.settings)) {
    w.key("settings");
    write_look_settings(w, e.settings);
  }
  w.end_object();
}

std::string serialize_enhanced(const Enhanced& enhanced) {
  json::Writer w;
  serialize_enhanced(w, enhanced);
  return w.take();
}

void serialize_camera_profile(json::Writer& w, const CameraProfile& p) {
  w.begin_object();
  w.field_string("name", p.name);
  w.field_string("camera", p.camera);
  w.field_string("copyright", p.copyright);
  if (p.enhanced) {
    w.key("enhanced");
    serialize_enhanced(w, *p.enhanced);
  }
  w.key("color1");
  write_optional_matrix(w, p.color1);
  w.field_string("calibration_signature", p.calibration_signature);
  if (p.matrix_calibration_signature) {
    w.field_string("matrix_calibration_signature", *p.matrix_calibration_signature);
  }
  w.key("color2");
  write_optional_matrix(w, p.color2);
  w.key("forward1");
  write_matrix(w, p.forward1);
  w.key("forward2");
  write_matrix(w, p.forward2);
  w.field_f32("kelvin1", p.kelvin1);
  w.field_f32("kelvin2", p.kelvin2);
  w.key("hue1");
  write_optional_table(w, p.hue1);
  w.key("hue2");
  write_optional_table(w, p.hue2);
  w.key("look");
  write_optional_table(w, p.look);
  w.key("tone");
  w.begin_array();
  for (const CurvePoint& pt : p.tone) {
    w.begin_array();
    w.f32(pt.x);
    w.f32(pt.y);
    w.end_array();
  }
  w.end_array();
  w.field_f32("exposure", p.exposure);
  if (p.black_render == BlackRender::kNone) w.field_string("black_render", "None");
  if (p.dynamic_range == ProfileDynamicRange::kHigh) w.field_string("dynamic_range", "high");
  w.end_object();
}

std::string serialize_camera_profile(const CameraProfile& profile) {
  json::Writer w;
  serialize_camera_profile(w, profile);
  return w.take();
}

// ---------------------------------------------------------------------------------------------
// Reading

JsonResult<std::optional<Table>> deserialize_table_value(const Value& v) {
  if (v.is_null()) return std::optional<Table>();
  static constexpr FieldSpec kFields[] = {{"dims", kReq}, {"data", kReq}, {"srgb", kReq}};
  static constexpr RecordSpec kSpec{"Table", kFields, UnknownKeys::kRefuse};
  Table out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.dims, json::read_array<3>(x, read_division_count));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.data,
                                   json::read_list(x, [](const Value& e) -> JsonResult<HsvEntry> {
                                     TREVANOKE_ASSIGN_OR_RETURN(auto t, json::read_f32_array<3>(e));
                                     return HsvEntry{t[0], t[1], t[2]};
                                   }));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.srgb, json::read_bool(x));
        break;
      }
    }
    return {};
  }));
  return std::optional<Table>(std::move(out));
}

JsonResult<std::optional<AmountRange>> deserialize_amount_range_value(const Value& v) {
  if (v.is_null()) return std::optional<AmountRange>();
  static constexpr FieldSpec kFields[] = {{"table_min", kReq}, {"table_max", kReq}};
  static constexpr RecordSpec kSpec{"AmountRange", kFields, UnknownKeys::kRefuse};
  AmountRange out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN((f == 0 ? out.table_min : out.table_max), json::read_f32(x));
    return {};
  }));
  return std::optional<AmountRange>(out);
}

void set_rgb_table_decoder(RgbTableDecoder decoder) {
  g_rgb_table_decoder.store(decoder);
}

JsonResult<std::optional<RgbLook>> deserialize_rgb_look_value(const Value& v) {
  if (v.is_null()) return std::optional<RgbLook>();
  static constexpr FieldSpec kFields[] = {{"table", kReq}, {"look_amount", kReq}, {"amount", kReq}};
  static constexpr RecordSpec kSpec{"RgbLook", kFields, UnknownKeys::kRefuse};
  RgbLook out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(std::string_view text, json::read_string_view(x));
        RgbTableDecoder decode = g_rgb_table_decoder.load();
        if (decode == nullptr) {
          return std::unexpected(json::custom_error("RGB tables cannot be read in this build", x));
        }
        auto table = decode(text);
        if (!table) return std::unexpected(json::custom_error(table.error().message, x));
        out.table = std::move(*table);
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.look_amount, json::read_f32(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.amount, json::read_f32(x));
        break;
      }
    }
    return {};
  }));
  return std::optional<RgbLook>(std::move(out));
}

JsonResult<SampledCurve> deserialize_curve_samples_value(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(auto items, json::read_sequence(v));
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

JsonResult<std::optional<std::array<SampledCurve, 3>>> deserialize_channel_curves_value(
    const Value& v) {
  if (v.is_null()) return std::optional<std::array<SampledCurve, 3>>();
  TREVANOKE_ASSIGN_OR_RETURN(auto curves, json::read_array<3>(v, deserialize_curve_samples_value));
  return std::optional<std::array<SampledCurve, 3>>(std::move(curves));
}

JsonResult<LookSettings> deserialize_look_settings_value(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"exposure", kDef}, {"saturation", kDef}, {"hsl", kDef},         {"parametric", kDef},
      {"splits", kDef},   {"toning", kDef},     {"vignette", kDef},    {"whites", kDef},
      {"vibrance", kDef}, {"texture", kDef},    {"calibration", kDef}, {"shadow_tint", kDef}};
  static constexpr RecordSpec kSpec{"LookSettings", kFields, UnknownKeys::kRefuse};
  LookSettings out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.exposure, json::read_f32(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.saturation, json::read_f32(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.hsl, json::read_array<8>(x, json::read_f32_array<3>));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.parametric, json::read_f32_array<4>(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.splits, json::read_f32_array<3>(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.toning, json::read_optional(x, read_toning));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(out.vignette, json::read_optional(x, read_vignette));
        break;
      }
      case 7: {
        TREVANOKE_ASSIGN_OR_RETURN(out.whites, json::read_f32(x));
        break;
      }
      case 8: {
        TREVANOKE_ASSIGN_OR_RETURN(out.vibrance, json::read_f32(x));
        break;
      }
      case 9: {
        TREVANOKE_ASSIGN_OR_RETURN(out.texture, json::read_f32(x));
        break;
      }
      case 10: {
        TREVANOKE_ASSIGN_OR_RETURN(out.calibration,
                                   json::read_array<3>(x, json::read_f32_array<2>));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.shadow_tint, json::read_f32(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<std::optional<Enhanced>> deserialize_enhanced_value(const Value& v) {
  if (v.is_null()) return std::optional<Enhanced>();
  static constexpr FieldSpec kFields[] = {
      {"uuid", kReq},       {"base_name", kReq}, {"camera_look", kDef}, {"highlights", kDef},
      {"shadows", kDef},    {"clarity", kDef},   {"contrast", kDef},    {"blacks", kDef},
      {"monochrome", kDef}, {"amount", kDef},    {"table", kDef},       {"rgb", kDef},
      {"curve", kReq},      {"channels", kDef},  {"settings", kDef}};
  static constexpr RecordSpec kSpec{"Enhanced", kFields, UnknownKeys::kRefuse};
  Enhanced out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.uuid, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.base_name, json::read_string(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.camera_look, read_optional_string(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.highlights, json::read_f32(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.shadows, json::read_f32(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.clarity, json::read_f32(x));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(out.contrast, json::read_f32(x));
        break;
      }
      case 7: {
        TREVANOKE_ASSIGN_OR_RETURN(out.blacks, json::read_f32(x));
        break;
      }
      case 8: {
        TREVANOKE_ASSIGN_OR_RETURN(out.monochrome, json::read_bool(x));
        break;
      }
      case 9: {
        TREVANOKE_ASSIGN_OR_RETURN(out.amount, deserialize_amount_range_value(x));
        break;
      }
      case 10: {
        TREVANOKE_ASSIGN_OR_RETURN(out.table, deserialize_table_value(x));
        break;
      }
      case 11: {
        TREVANOKE_ASSIGN_OR_RETURN(out.rgb, deserialize_rgb_look_value(x));
        break;
      }
      case 12: {
        TREVANOKE_ASSIGN_OR_RETURN(out.curve, deserialize_curve_samples_value(x));
        break;
      }
      case 13: {
        TREVANOKE_ASSIGN_OR_RETURN(out.channels, deserialize_channel_curves_value(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.settings, deserialize_look_settings_value(x));
        break;
      }
    }
    return {};
  }));
  return std::optional<Enhanced>(std::move(out));
}

namespace {

JsonResult<CameraProfile> read_camera_profile(const Value& v, bool accept_array) {
  static constexpr FieldSpec kFields[] = {{"name", kReq},
                                          {"camera", kReq},
                                          {"copyright", kReq},
                                          {"enhanced", kDef},
                                          {"color1", kDef},
                                          {"calibration_signature", kDef},
                                          {"matrix_calibration_signature", kDef},
                                          {"color2", kDef},
                                          {"forward1", kReq},
                                          {"forward2", kReq},
                                          {"kelvin1", kReq},
                                          {"kelvin2", kReq},
                                          {"hue1", kDef},
                                          {"hue2", kDef},
                                          {"look", kDef},
                                          {"tone", kReq},
                                          {"exposure", kReq},
                                          {"black_render", kDef},
                                          {"dynamic_range", kDef}};
  const RecordSpec spec{"CameraProfile", kFields, UnknownKeys::kRefuse, accept_array};
  CameraProfile out;
  TREVANOKE_TRY(json::read_record(v, spec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.name, json::read_string(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.camera, json::read_string(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.copyright, json::read_string(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.enhanced, deserialize_enhanced_value(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.color1, read_optional_matrix(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.calibration_signature, json::read_string(x));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(out.matrix_calibration_signature, read_optional_string(x));
        break;
      }
      case 7: {
        TREVANOKE_ASSIGN_OR_RETURN(out.color2, read_optional_matrix(x));
        break;
      }
      case 8: {
        TREVANOKE_ASSIGN_OR_RETURN(out.forward1, read_matrix(x));
        break;
      }
      case 9: {
        TREVANOKE_ASSIGN_OR_RETURN(out.forward2, read_matrix(x));
        break;
      }
      case 10: {
        TREVANOKE_ASSIGN_OR_RETURN(out.kelvin1, json::read_f32(x));
        break;
      }
      case 11: {
        TREVANOKE_ASSIGN_OR_RETURN(out.kelvin2, json::read_f32(x));
        break;
      }
      case 12: {
        TREVANOKE_ASSIGN_OR_RETURN(out.hue1, deserialize_table_value(x));
        break;
      }
      case 13: {
        TREVANOKE_ASSIGN_OR_RETURN(out.hue2, deserialize_table_value(x));
        break;
      }
      case 14: {
        TREVANOKE_ASSIGN_OR_RETURN(out.look, deserialize_table_value(x));
        break;
      }
      case 15: {
        TREVANOKE_ASSIGN_OR_RETURN(out.tone, read_curve_points(x));
        break;
      }
      case 16: {
        TREVANOKE_ASSIGN_OR_RETURN(out.exposure, json::read_f32(x));
        break;
      }
      case 17: {
        TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, json::read_unit_enum(x, {"Auto", "None"}));
        out.black_render = static_cast<BlackRender>(i);
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, json::read_unit_enum(x, {"standard", "high"}));
        out.dynamic_range = static_cast<ProfileDynamicRange>(i);
        break;
      }
    }
    return {};
  }));
  return out;
}

}  // namespace

JsonResult<CameraProfile> deserialize_camera_profile_value(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct CameraProfile"));
  return read_camera_profile(v, /*accept_array=*/false);
}

JsonResult<CameraProfile> deserialize_camera_profile_json(std::string_view text) {
  TREVANOKE_ASSIGN_OR_RETURN(Value doc, json::parse(text));
  return read_camera_profile(doc, /*accept_array=*/true);
}

CameraProfile embedded_profile_default_curve(CameraProfile profile) {
  if (profile.name == "Embedded" && !profile.color1 && !profile.look) {
    profile.tone = default_tone_curve();
  }
  return profile;
}

}  // namespace trevanoke::model
