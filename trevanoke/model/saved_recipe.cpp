#include "trevanoke/model/saved_recipe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "trevanoke/base/text.h"
#include "trevanoke/model/camera_profile_json.h"
#include "trevanoke/model/json_support.h"
#include "trevanoke/model/lens_choice_json.h"
#include "trevanoke/model/mask_json.h"
#include "trevanoke/model/recipe_assets_json.h"
#include "trevanoke/model/retouch_json.h"
#include "trevanoke/model/upright_text.h"

namespace trevanoke::model {
namespace {

using namespace json_support;

constexpr std::string_view kUnsupportedVersion =
    "Unsupported saved recipe version: preserved without changes";
constexpr std::string_view kRecipeNotObject = "Saved recipe must be an object";

constexpr std::array<std::string_view, 25> kRetiredKeys = {"engine",
                                                           "grain_model",
                                                           "mixer_model",
                                                           "noise_model",
                                                           "gamut_model",
                                                           "profile_tone",
                                                           "whites_model",
                                                           "clarity_model",
                                                           "texture_model",
                                                           "grading_model",
                                                           "retouch_model",
                                                           "vibrance_model",
                                                           "contrast_model",
                                                           "reference_color",
                                                           "preset_settings",
                                                           "reference_curves",
                                                           "sharpening_model",
                                                           "parametric_model",
                                                           "saturation_model",
                                                           "wide_gamut_curves",
                                                           "black_white_model",
                                                           "calibration_model",
                                                           "lens_vignette_model",
                                                           "white_balance_model",
                                                           "reference_calibration"};

constexpr std::array<std::string_view, kPanelCount> kPanelWords = {
    "tone_curve", "color_mixer", "black_white_mix", "color_grading", "detail",  "lens_corrections",
    "transform",  "effects",     "calibration",     "spot_removal",  "red_eye", "masks"};

constexpr std::array<std::string_view, 6> kUprightModeNames = {"off",   "auto",     "full",
                                                               "level", "vertical", "guided"};

// ----- small readers

JsonResult<float> read_f32_or_nan(const Value& v) {
  if (v.is_null()) return std::nanf("");
  return json::read_f32(v);
}

template <std::size_t N>
JsonResult<std::array<float, N>> read_f32_or_nan_array(const Value& v) {
  return json::read_array<N>(v, read_f32_or_nan);
}

// Fixed arrays read from entries put aside report too many values as "N elements in sequence".
JsonResult<std::array<float, 3>> read_buffered_triple(const Value& v) {
  return json::read_array<3>(v, json::read_f32, json::TooLong::kElementsInSequence);
}

// ----- the non-finite and non-UTF-8 check before writing

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class>
inline constexpr bool kAlwaysFalse = false;

// Walks every saved value of a recipe; `problem` names the first number that is not finite or
// text that is not UTF-8.
struct WritableCheck {
  const char* problem = nullptr;

  template <class T>
  void operator()(std::string_view, const T& x) {
    check(x);
  }

  void check(float f) {
    if (!std::isfinite(f) && problem == nullptr) problem = "a number that is not finite";
  }
  void check(const std::string& s) {
    if (!base::is_valid_utf8(s) && problem == nullptr) problem = "text that is not UTF-8";
  }
  void check(const ProfileHandle& p) {
    if (p) check(*p);
  }
  void check(const CurvePoint& p) { check(p.x), check(p.y); }
  void check(const HsvEntry& e) {
    check(e.hue_shift), check(e.saturation_scale), check(e.value_scale);
  }
  void check(const RgbLook& r) {
    check(r.look_amount), check(r.amount);
    if (r.table) check(r.table->table_text);
  }
  void check(const AutoWhiteBalance& a) { check(a.temperature()), check(a.tint()); }
  void check(const AutoStraighten& a) { check(a.angle()); }
  void check(const DistortionRow& r) {
    check(r.focal), check(r.model.c1), check(r.model.c2), check(r.model.c3);
  }
  void check(const TcaRow& r) {
    check(r.focal);
    for (float f : {r.model.vr, r.model.vb, r.model.cr, r.model.cb, r.model.br, r.model.bb})
      check(f);
  }
  void check(const VignettingRow& r) {
    for (float f : {r.focal, r.aperture, r.distance, r.k1, r.k2, r.k3}) check(f);
  }
  void check(const Negative& n) { check(n.conversion); }
  void check(const MaskShape& s) { check(s.value); }
  void check(const RetouchShape& s) { check(s.value); }
  void check(const RedEyeKind& k) { check(k.value); }
  void check(const StoredSample& s) { check(s.value); }
  void check(const StoredSample::Area& a) { check(a.colors); }
  void check(const RedEyeKind::Red&) {}
  void check(const PanelSwitches&) {}
  void check(const Value&) {}  // kept entries are written as they were read
  void check(const KeptRedEye&) {}

  template <class T>
  void check(const T& x) {
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
      if (x) check(*x);
    } else if constexpr (IsVariant<T>::value) {
      std::visit([&](const auto& a) { check(a); }, x);
    } else if constexpr (IsPair<T>::value) {
      check(x.first), check(x.second);
    } else if constexpr (requires { x.visit_fields(*this); }) {
      x.visit_fields(*this);
    } else if constexpr (requires {
                           x.begin();
                           x.end();
                         }) {
      for (const auto& item : x) check(item);
    } else {
      static_assert(kAlwaysFalse<T>, "a recipe value the writable check does not know");
    }
  }
};

// The first recipe key whose value cannot be written so that it reads back, and why.
std::optional<std::pair<std::string_view, const char*>> unwritable_setting(const Recipe& r) {
  std::optional<std::pair<std::string_view, const char*>> found;
  r.visit_fields([&](std::string_view key, const auto& field) {
    if (found) return;
    WritableCheck c;
    c.check(field);
    if (c.problem != nullptr) found.emplace(key, c.problem);
  });
  return found;
}

// ----- version features

bool has_invert_after(const Recipe& r) {
  for (const MaskGroup& g : r.masks) {
    for (const MaskComponent& c : g.components) {
      if (c.invert_after) return true;
    }
  }
  return false;
}

bool has_area_sample(const Recipe& r) {
  for (const MaskGroup& g : r.masks) {
    for (const MaskComponent& c : g.components) {
      if (const auto* range = std::get_if<MaskShape::ColorRange>(&c.shape.value)) {
        for (const StoredSample& s : range->samples) {
          if (s.is_area()) return true;
        }
      }
    }
  }
  return false;
}

bool has_generated_retouch(const Recipe& r) {
  return std::any_of(r.retouch.begin(), r.retouch.end(),
                     [](const RetouchOp& op) { return op.mode == RetouchMode::kGenerate; });
}

bool ai_denoise_written(const AiDenoise& a) {
  return a.enabled || a.amount != 0.5f;
}

bool hdr_is_default(const HdrSettings& h) {
  if (h.enabled || h.limit != 2.3f) return false;
  for (float f : h.sdr.values()) {
    if (f != 0.0f) return false;
  }
  return true;
}

bool upright_is_default(const StoredUpright& u) {
  return u.mode == UprightMode::kOff && u.corrections.empty() && u.guides.empty() &&
         u.lightroom.empty();
}

bool infrared_dust_is_default(const InfraredDust& d) {
  return !d.enabled && d.sensitivity == 50.0f && d.unknown_entries.empty();
}

// ----- the recipe object writer

void write_point_color(json::Writer& w, const PointColor& p) {
  w.begin_object();
  w.key("source");
  write_f32s(w, p.source);
  w.key("shift");
  write_f32s(w, p.shift);
  w.field_f32("range", p.range);
  w.key("hue_range");
  write_f32s(w, p.hue_range);
  w.key("saturation_range");
  write_f32s(w, p.saturation_range);
  w.key("luminance_range");
  write_f32s(w, p.luminance_range);
  w.field_f32("variance", p.variance);
  w.end_object();
}

void write_upright(json::Writer& w, const StoredUpright& u) {
  w.begin_object();
  w.field_string("mode", kUprightModeNames[static_cast<std::size_t>(u.mode)]);
  if (!u.corrections.empty()) {
    w.key("corrections");
    w.begin_array();
    for (const auto& m : u.corrections) write_f32s(w, m);
    w.end_array();
  }
  if (!u.guides.empty()) {
    w.key("guides");
    w.begin_array();
    for (const UprightGuide& g : u.guides) {
      w.begin_object();
      w.key("a");
      write_f32s(w, g.a);
      w.key("b");
      write_f32s(w, g.b);
      w.end_object();
    }
    w.end_array();
  }
  if (!u.lightroom.empty()) {
    w.key("lightroom");
    w.begin_object();
    for (const auto& [k, v] : u.lightroom) w.field_string(k, v);
    w.end_object();
  }
  w.end_object();
}

// A key that a field, the negative conversion or the reader itself owns; a kept entry under
// such a key would be read back as that field (or dropped), so it is never written.
bool is_owned_recipe_key(std::string_view key);

void write_recipe_object(json::Writer& w, const Recipe& r) {
  w.begin_object();
  // Lens corrections.
  w.field_bool("lens_builtin", r.lens_builtin);
  if (!r.lens_file_correction) w.field_bool("lens_file_correction", false);
  w.field_bool("lens_profile", r.lens_profile);
  if (r.lens_profile_choice.setup != LensProfileSetup::kDefault || r.lens_profile_choice.id) {
    w.key("lens_profile_choice");
    write_lens_profile_choice(w, r.lens_profile_choice);
  }
  w.field_f32("lens_distortion", r.lens_distortion);
  w.field_f32("lens_vignetting", r.lens_vignetting);
  if (r.lens_manual_distortion != 0.0f)
    w.field_f32("lens_manual_distortion", r.lens_manual_distortion);
  w.field_bool("lens_ca", r.lens_ca);
  // Negative conversion and infrared dust.
  if (r.negative) {
    w.key("negative");
    write_negative_conversion(w, r.negative->conversion);
    if (r.negative->mode == NegativeMode::kNegativeLinearScan) {
      w.key("negative_linear_scan");
      write_negative_conversion(w, r.negative->conversion);
    }
  }
  if (!infrared_dust_is_default(r.infrared_dust)) {
    w.key("infrared_dust");
    w.begin_object();
    w.field_bool("enabled", r.infrared_dust.enabled);
    w.field_f32("sensitivity", r.infrared_dust.sensitivity);
    for (const auto& [k, v] : r.infrared_dust.unknown_entries) {
      if (k == "enabled" || k == "sensitivity") continue;
      w.key(k);
      w.value(v);
    }
    w.end_object();
  }
  w.key("effects");
  write_effects(w, r.effects);
  // Profile, sharpening, exposure, white balance, tone.
  w.field_string("preset_name", r.preset_name);
  w.key("profile");
  if (r.profile) {
    serialize_camera_profile(w, *r.profile);
  } else {
    w.null();
  }
  if (r.profile_amount != 1.0f) w.field_f32("profile_amount", r.profile_amount);
  w.field_f32("sharpening_radius", r.sharpening_radius);
  w.field_f32("sharpening_detail", r.sharpening_detail);
  w.field_f32("sharpening_masking", r.sharpening_masking);
  w.field_f32("exposure", r.exposure);
  w.field_f32("camera_exposure", r.camera_exposure);
  w.field_f32("temperature", r.temperature);
  w.field_f32("tint", r.tint);
  if (r.incremental_temperature != 0.0f) {
    w.field_f32("incremental_temperature", r.incremental_temperature);
  }
  if (r.incremental_tint != 0.0f) w.field_f32("incremental_tint", r.incremental_tint);
  w.key("wb");
  write_f32s(w, r.wb);
  if (r.auto_white_balance) {
    w.key("auto_white_balance");
    write_f32s<2>(w, {r.auto_white_balance->temperature(), r.auto_white_balance->tint()});
  }
  w.field_f32("contrast", r.contrast);
  w.field_f32("highlights", r.highlights);
  w.field_f32("shadows", r.shadows);
  w.field_f32("whites", r.whites);
  w.field_f32("blacks", r.blacks);
  w.field_f32("black_point", r.black_point);
  w.field_f32("white_point", r.white_point);
  w.field_f32("midtone", r.midtone);
  // Curve, colour, detail, AI denoise, HDR.
  w.key("curve");
  serialize_curve_data(w, r.curve);
  if (r.curve_saturation != 1.0f) w.field_f32("curve_saturation", r.curve_saturation);
  w.field_f32("saturation", r.saturation);
  w.field_f32("vibrance", r.vibrance);
  w.key("hsl");
  write_hsl_triples(w, r.hsl);
  if (!r.point_colors.empty()) {
    w.key("point_colors");
    w.begin_array();
    for (const PointColor& p : r.point_colors) write_point_color(w, p);
    w.end_array();
  }
  w.key("grading");
  write_f32_rows(w, r.grading);
  w.field_f32("noise_luma", r.noise_luma);
  w.field_f32("noise_chroma", r.noise_chroma);
  if (ai_denoise_written(r.ai_denoise)) {
    w.key("ai_denoise");
    w.begin_object();
    w.field_bool("enabled", r.ai_denoise.enabled);
    w.field_f32("amount", r.ai_denoise.amount);
    w.end_object();
  }
  if (!hdr_is_default(r.hdr)) {
    w.key("hdr");
    w.begin_object();
    w.field_bool("enabled", r.hdr.enabled);
    w.field_f32("limit", r.hdr.limit);
    w.key("sdr");
    w.begin_object();
    const SdrRendition& s = r.hdr.sdr;
    w.field_f32("brightness", s.brightness);
    w.field_f32("contrast", s.contrast);
    w.field_f32("clarity", s.clarity);
    w.field_f32("highlights", s.highlights);
    w.field_f32("shadows", s.shadows);
    w.field_f32("whites", s.whites);
    w.field_f32("blend", s.blend);
    w.end_object();
    w.end_object();
  }
  w.field_f32("sharpening", r.sharpening);
  // Geometry.
  w.key("crop");
  write_f32s(w, r.crop);
  w.field_f32("straighten", r.straighten);
  if (r.straighten_auto) {
    w.key("straighten_auto");
    w.begin_object();
    w.field_f32(r.straighten_auto->key(), r.straighten_auto->angle());
    w.end_object();
  }
  if (r.constrain_crop) w.field_bool("constrain_crop", true);
  w.key("transform");
  w.begin_object();
  r.transform.visit_fields([&](std::string_view k, float f) { w.field_f32(k, f); });
  w.end_object();
  if (!upright_is_default(r.upright)) {
    w.key("upright");
    write_upright(w, r.upright);
  }
  w.field_u64("rotation", r.rotation);
  w.field_bool("flip_x", r.flip_x);
  w.field_bool("flip_y", r.flip_y);
  // Retouch, red eye, masks, panels.
  if (!r.retouch.empty()) {
    w.key("retouch");
    w.begin_array();
    for (const RetouchOp& op : r.retouch) write_retouch_op(w, op);
    w.end_array();
  }
  if (!r.red_eye.empty() || !r.red_eye_kept.empty()) {
    w.key("red_eye");
    w.begin_array();
    write_red_eye_list(w, r.red_eye, r.red_eye_kept);
    w.end_array();
  }
  if (!r.masks.empty()) {
    w.key("masks");
    w.begin_array();
    write_mask_groups(r.masks, w);
    w.end_array();
  }
  if (!r.panels.empty()) {
    w.key("panels");
    w.begin_object();
    w.key("off");
    w.begin_array();
    for (Panel p : r.panels.panels()) w.string(kPanelWords[static_cast<std::size_t>(p)]);
    w.end_array();
    w.end_object();
  }
  for (const auto& [k, v] : r.unknown_entries) {
    if (is_owned_recipe_key(k)) continue;
    w.key(k);
    w.value(v);
  }
  w.key("preset_settings");
  w.begin_object();
  w.end_object();
  w.end_object();
}

// ----- the recipe object reader

// The keys that fields claim, in key-table order.
enum Row : std::size_t {
  kLensBuiltin,
  kLensFileCorrection,
  kLensProfile,
  kLensProfileChoice,
  kLensDistortion,
  kLensVignetting,
  kLensManualDistortion,
  kLensCa,
  kInfraredDust,
  kEffects,
  kPresetName,
  kProfile,
  kProfileAmount,
  kSharpeningRadius,
  kSharpeningDetail,
  kSharpeningMasking,
  kExposure,
  kCameraExposure,
  kTemperature,
  kTint,
  kIncrementalTemperature,
  kIncrementalTint,
  kWb,
  kAutoWhiteBalance,
  kContrast,
  kHighlights,
  kShadows,
  kWhites,
  kBlacks,
  kBlackPoint,
  kWhitePoint,
  kMidtone,
  kCurve,
  kCurveSaturation,
  kSaturation,
  kVibrance,
  kHsl,
  kPointColors,
  kGrading,
  kNoiseLuma,
  kNoiseChroma,
  kAiDenoise,
  kHdr,
  kSharpening,
  kCrop,
  kStraighten,
  kStraightenAuto,
  kConstrainCrop,
  kTransform,
  kUpright,
  kRotation,
  kFlipX,
  kFlipY,
  kRetouch,
  kRedEye,
  kMasks,
  kPanels,
  kRowCount
};

constexpr std::array<std::string_view, kRowCount> kRowKeys = {"lens_builtin",
                                                              "lens_file_correction",
                                                              "lens_profile",
                                                              "lens_profile_choice",
                                                              "lens_distortion",
                                                              "lens_vignetting",
                                                              "lens_manual_distortion",
                                                              "lens_ca",
                                                              "infrared_dust",
                                                              "effects",
                                                              "preset_name",
                                                              "profile",
                                                              "profile_amount",
                                                              "sharpening_radius",
                                                              "sharpening_detail",
                                                              "sharpening_masking",
                                                              "exposure",
                                                              "camera_exposure",
                                                              "temperature",
                                                              "tint",
                                                              "incremental_temperature",
                                                              "incremental_tint",
                                                              "wb",
                                                              "auto_white_balance",
                                                              "contrast",
                                                              "highlights",
                                                              "shadows",
                                                              "whites",
                                                              "blacks",
                                                              "black_point",
                                                              "white_point",
                                                              "midtone",
                                                              "curve",
                                                              "curve_saturation",
                                                              "saturation",
                                                              "vibrance",
                                                              "hsl",
                                                              "point_colors",
                                                              "grading",
                                                              "noise_luma",
                                                              "noise_chroma",
                                                              "ai_denoise",
                                                              "hdr",
                                                              "sharpening",
                                                              "crop",
                                                              "straighten",
                                                              "straighten_auto",
                                                              "constrain_crop",
                                                              "transform",
                                                              "upright",
                                                              "rotation",
                                                              "flip_x",
                                                              "flip_y",
                                                              "retouch",
                                                              "red_eye",
                                                              "masks",
                                                              "panels"};

std::optional<std::size_t> row_of(std::string_view key) {
  static const std::map<std::string_view, std::size_t, std::less<>> kIndex = [] {
    std::map<std::string_view, std::size_t, std::less<>> m;
    for (std::size_t i = 0; i < kRowKeys.size(); ++i) m.emplace(kRowKeys[i], i);
    return m;
  }();
  auto it = kIndex.find(key);
  if (it == kIndex.end()) return std::nullopt;
  return it->second;
}

bool is_owned_recipe_key(std::string_view key) {
  return row_of(key).has_value() || key == "negative" || key == "negative_linear_scan" ||
         key == "look_source" || is_retired_recipe_key(key);
}

float* float_field(std::size_t row, Recipe& r) {
  switch (row) {
    case kLensDistortion:
      return &r.lens_distortion;
    case kLensVignetting:
      return &r.lens_vignetting;
    case kLensManualDistortion:
      return &r.lens_manual_distortion;
    case kProfileAmount:
      return &r.profile_amount;
    case kSharpeningRadius:
      return &r.sharpening_radius;
    case kSharpeningDetail:
      return &r.sharpening_detail;
    case kSharpeningMasking:
      return &r.sharpening_masking;
    case kExposure:
      return &r.exposure;
    case kCameraExposure:
      return &r.camera_exposure;
    case kTemperature:
      return &r.temperature;
    case kTint:
      return &r.tint;
    case kIncrementalTemperature:
      return &r.incremental_temperature;
    case kIncrementalTint:
      return &r.incremental_tint;
    case kContrast:
      return &r.contrast;
    case kHighlights:
      return &r.highlights;
    case kShadows:
      return &r.shadows;
    case kWhites:
      return &r.whites;
    case kBlacks:
      return &r.blacks;
    case kBlackPoint:
      return &r.black_point;
    case kWhitePoint:
      return &r.white_point;
    case kMidtone:
      return &r.midtone;
    case kCurveSaturation:
      return &r.curve_saturation;
    case kSaturation:
      return &r.saturation;
    case kVibrance:
      return &r.vibrance;
    case kNoiseLuma:
      return &r.noise_luma;
    case kNoiseChroma:
      return &r.noise_chroma;
    case kSharpening:
      return &r.sharpening;
    case kStraighten:
      return &r.straighten;
    default:
      return nullptr;
  }
}

bool* bool_field(std::size_t row, Recipe& r) {
  switch (row) {
    case kLensBuiltin:
      return &r.lens_builtin;
    case kLensFileCorrection:
      return &r.lens_file_correction;
    case kLensProfile:
      return &r.lens_profile;
    case kLensCa:
      return &r.lens_ca;
    case kConstrainCrop:
      return &r.constrain_crop;
    case kFlipX:
      return &r.flip_x;
    case kFlipY:
      return &r.flip_y;
    default:
      return nullptr;
  }
}

JsonResult<std::shared_ptr<const CameraProfile>> read_recipe_profile(const Value& v) {
  return deserialize_stored_profile(v, [](const Value& x) -> JsonResult<CameraProfile> {
    TREVANOKE_ASSIGN_OR_RETURN(CameraProfile p, deserialize_camera_profile_value(x));
    return embedded_profile_default_curve(std::move(p));
  });
}

JsonStatus read_field(std::size_t row, const Value& x, Recipe& r) {
  if (float* f = float_field(row, r)) {
    TREVANOKE_ASSIGN_OR_RETURN(*f, json::read_f32(x));
    return {};
  }
  if (bool* b = bool_field(row, r)) {
    TREVANOKE_ASSIGN_OR_RETURN(*b, json::read_bool(x));
    return {};
  }
  switch (row) {
    case kLensProfileChoice: {
      TREVANOKE_ASSIGN_OR_RETURN(r.lens_profile_choice, deserialize_lens_profile_choice(x));
      break;
    }
    case kInfraredDust: {
      TREVANOKE_ASSIGN_OR_RETURN(r.infrared_dust, deserialize_infrared_dust(x));
      break;
    }
    case kEffects: {
      TREVANOKE_ASSIGN_OR_RETURN(r.effects, deserialize_effects(x));
      break;
    }
    case kPresetName: {
      TREVANOKE_ASSIGN_OR_RETURN(r.preset_name, json::read_string(x));
      break;
    }
    case kProfile: {
      TREVANOKE_ASSIGN_OR_RETURN(r.profile, read_recipe_profile(x));
      break;
    }
    case kWb: {
      TREVANOKE_ASSIGN_OR_RETURN(r.wb, json::read_f32_array<3>(x));
      break;
    }
    case kAutoWhiteBalance: {
      TREVANOKE_ASSIGN_OR_RETURN(auto pair, json::read_optional(x, json::read_f32_array<2>));
      // The record holds only finite values; a pair beyond the float range reads as none.
      r.auto_white_balance = pair ? AutoWhiteBalance::make((*pair)[0], (*pair)[1]) : std::nullopt;
      break;
    }
    case kCurve: {
      TREVANOKE_ASSIGN_OR_RETURN(r.curve, deserialize_stored_curve(x));
      break;
    }
    case kHsl: {
      TREVANOKE_ASSIGN_OR_RETURN(r.hsl, json::read_array<8>(x, json::read_f32_array<3>));
      break;
    }
    case kPointColors: {
      TREVANOKE_ASSIGN_OR_RETURN(r.point_colors, deserialize_point_colors(x));
      break;
    }
    case kGrading: {
      TREVANOKE_ASSIGN_OR_RETURN(r.grading, json::read_array<3>(x, json::read_f32_array<3>));
      break;
    }
    case kAiDenoise: {
      TREVANOKE_ASSIGN_OR_RETURN(r.ai_denoise, deserialize_ai_denoise(x));
      break;
    }
    case kHdr: {
      TREVANOKE_ASSIGN_OR_RETURN(r.hdr, deserialize_hdr(x));
      break;
    }
    case kCrop: {
      TREVANOKE_ASSIGN_OR_RETURN(r.crop, json::read_f32_array<4>(x));
      break;
    }
    case kStraightenAuto: {
      TREVANOKE_ASSIGN_OR_RETURN(r.straighten_auto, deserialize_straighten_auto(x));
      break;
    }
    case kTransform: {
      TREVANOKE_ASSIGN_OR_RETURN(r.transform, deserialize_transform(x));
      break;
    }
    case kUpright: {
      TREVANOKE_ASSIGN_OR_RETURN(StoredUpright stored, deserialize_stored_upright(x));
      r.upright = decode_upright_four_segments(std::move(stored));
      break;
    }
    case kRotation: {
      TREVANOKE_ASSIGN_OR_RETURN(r.rotation, json::read_u8(x));
      break;
    }
    case kRetouch: {
      TREVANOKE_ASSIGN_OR_RETURN(r.retouch, json::read_list(x, deserialize_retouch_op));
      break;
    }
    case kRedEye: {
      r.red_eye.clear();
      r.red_eye_kept.clear();
      TREVANOKE_TRY(deserialize_red_eye_list(x, r.red_eye, r.red_eye_kept));
      break;
    }
    case kMasks: {
      TREVANOKE_ASSIGN_OR_RETURN(r.masks, json::read_list(x, deserialize_mask_group));
      break;
    }
    case kPanels: {
      TREVANOKE_ASSIGN_OR_RETURN(r.panels, deserialize_panel_switches(x));
      break;
    }
    default:
      break;
  }
  return {};
}

// Takes "negative" and "negative_linear_scan" out of the unclaimed entries.
JsonStatus take_negative(std::map<std::string, Value>& aside, Recipe& r) {
  auto neg = aside.find("negative");
  auto linear = aside.find("negative_linear_scan");
  std::optional<Value> linear_value;
  if (linear != aside.end()) {
    linear_value = std::move(linear->second);
    aside.erase(linear);
  }
  if (neg == aside.end()) return {};
  Value neg_value = std::move(neg->second);
  aside.erase(neg);
  if (neg_value.is_null()) return {};
  TREVANOKE_ASSIGN_OR_RETURN(NegativeConversion conversion,
                             deserialize_negative_conversion(neg_value));
  Negative out{conversion, NegativeMode::kNegative};
  if (linear_value) {
    auto second = deserialize_negative_conversion(*linear_value);
    // Float comparison: a NaN never matches, so such a copy leaves the mark clear.
    if (second && *second == conversion) out.mode = NegativeMode::kNegativeLinearScan;
  }
  r.negative = std::move(out);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field groups

void serialize_curve_data(json::Writer& w, const Curve& curve) {
  w.begin_object();
  w.key("points");
  w.begin_array();
  for (const CurvePoint& p : curve.points) {
    w.begin_array();
    w.f32(p.x);
    w.f32(p.y);
    w.end_array();
  }
  w.end_array();
  w.field_bool("smooth", curve.smooth);
  w.field_bool("natural", curve.natural);
  w.end_object();
}

JsonResult<Curve> deserialize_stored_curve(const Value& v) {
  auto five_points = [](const Value& x) -> JsonResult<Curve> {
    TREVANOKE_ASSIGN_OR_RETURN(auto ys, json::read_f32_array<5>(x));
    Curve c;
    c.smooth = false;
    c.natural = false;
    for (std::size_t i = 0; i < 5; ++i) {
      c.points.push_back(CurvePoint{static_cast<float>(i) * 0.25f, ys[i]});
    }
    return c;
  };
  auto record = [](const Value& x) -> JsonResult<Curve> {
    static constexpr FieldSpec kFields[] = {{"points", kReq}, {"smooth", kReq}, {"natural", kDef}};
    static constexpr RecordSpec kSpec{"Data", kFields, UnknownKeys::kRefuse};
    Curve c;
    c.natural = false;
    TREVANOKE_TRY(json::read_record(x, kSpec, [&](std::size_t f, const Value& y) -> JsonStatus {
      switch (f) {
        case 0: {
          TREVANOKE_ASSIGN_OR_RETURN(c.points, read_curve_points(y));
          break;
        }
        case 1: {
          TREVANOKE_ASSIGN_OR_RETURN(c.smooth, json::read_bool(y));
          break;
        }
        default: {
          TREVANOKE_ASSIGN_OR_RETURN(c.natural, json::read_bool(y));
          break;
        }
      }
      return {};
    }));
    return c;
  };
  return json::read_untagged<Curve>(v, "Stored", five_points, record);
}

base::Result<VignetteStyle> vignette_style_from_code(std::uint8_t code) {
  switch (code) {
    case 0:
    case 1:
      return VignetteStyle::kHighlightPriority;
    case 2:
      return VignetteStyle::kColorPriority;
    case 3:
      return VignetteStyle::kPaintOverlay;
    default:
      return base::fail(base::ErrorKind::kInvalid,
                        fmt::format("Unsupported vignette style {}", code));
  }
}

void write_effects(json::Writer& w, const Effects& e) {
  w.begin_object();
  w.key("channels");
  w.begin_array();
  for (const Curve& c : e.channels) serialize_curve_data(w, c);
  w.end_array();
  w.key("parametric");
  write_f32s(w, e.parametric);
  w.key("splits");
  write_f32s(w, e.splits);
  w.key("calibration");
  write_calibration_pairs(w, e.calibration);
  w.field_f32("shadow_tint", e.shadow_tint);
  w.field_bool("monochrome", e.monochrome);
  w.key("gray_mix");
  write_f32s(w, e.gray_mix);
  w.field_f32("balance", e.balance);
  w.field_f32("blending", e.blending);
  w.key("global_grade");
  write_f32s(w, e.global_grade);
  w.field_f32("clarity", e.clarity);
  w.field_f32("texture", e.texture);
  w.field_f32("dehaze", e.dehaze);
  w.field_f32("grain", e.grain);
  w.field_f32("grain_size", e.grain_size);
  w.field_f32("grain_roughness", e.grain_roughness);
  w.field_u64("grain_seed", e.grain_seed);
  w.field_f32("vignette", e.vignette);
  w.field_f32("vignette_midpoint", e.vignette_midpoint);
  w.field_f32("vignette_roundness", e.vignette_roundness);
  w.field_f32("vignette_feather", e.vignette_feather);
  w.field_f32("vignette_highlights", e.vignette_highlights);
  w.field_u64("vignette_style", vignette_style_code(e.vignette_style));
  w.field_f32("lens_vignette", e.lens_vignette);
  w.field_f32("lens_vignette_midpoint", e.lens_vignette_midpoint);
  w.key("defringe");
  write_f32s(w, e.defringe);
  w.key("defringe_ranges");
  write_f32_rows(w, e.defringe_ranges);
  w.field_f32("luma_detail", e.luma_detail);
  w.field_f32("luma_contrast", e.luma_contrast);
  w.field_f32("chroma_detail", e.chroma_detail);
  w.field_f32("chroma_smoothness", e.chroma_smoothness);
  w.end_object();
}

JsonResult<Effects> deserialize_effects(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"channels", kDef},
                                          {"parametric", kDef},
                                          {"splits", kDef},
                                          {"calibration", kDef},
                                          {"shadow_tint", kDef},
                                          {"monochrome", kDef},
                                          {"gray_mix", kDef},
                                          {"balance", kDef},
                                          {"blending", kDef},
                                          {"global_grade", kDef},
                                          {"clarity", kDef},
                                          {"texture", kDef},
                                          {"dehaze", kDef},
                                          {"grain", kDef},
                                          {"grain_size", kDef},
                                          {"grain_roughness", kDef},
                                          {"grain_seed", kDef},
                                          {"vignette", kDef},
                                          {"vignette_midpoint", kDef},
                                          {"vignette_roundness", kDef},
                                          {"vignette_feather", kDef},
                                          {"vignette_highlights", kDef},
                                          {"vignette_style", kDef},
                                          {"lens_vignette", kDef},
                                          {"lens_vignette_midpoint", kDef},
                                          {"defringe", kDef},
                                          {"defringe_ranges", kDef},
                                          {"luma_detail", kDef},
                                          {"luma_contrast", kDef},
                                          {"chroma_detail", kDef},
                                          {"chroma_smoothness", kDef}};
  static constexpr RecordSpec kSpec{"Effects", kFields, UnknownKeys::kRefuse};
  Effects e = default_effects();
  float* floats[] = {nullptr,
                     nullptr,
                     nullptr,
                     nullptr,
                     &e.shadow_tint,
                     nullptr,
                     nullptr,
                     &e.balance,
                     &e.blending,
                     nullptr,
                     &e.clarity,
                     &e.texture,
                     &e.dehaze,
                     &e.grain,
                     &e.grain_size,
                     &e.grain_roughness,
                     nullptr,
                     &e.vignette,
                     &e.vignette_midpoint,
                     &e.vignette_roundness,
                     &e.vignette_feather,
                     &e.vignette_highlights,
                     nullptr,
                     &e.lens_vignette,
                     &e.lens_vignette_midpoint,
                     nullptr,
                     nullptr,
                     &e.luma_detail,
                     &e.luma_contrast,
                     &e.chroma_detail,
                     &e.chroma_smoothness};
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (floats[f] != nullptr) {
      TREVANOKE_ASSIGN_OR_RETURN(*floats[f], json::read_f32(x));
      return {};
    }
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(e.channels, json::read_array<3>(x, deserialize_stored_curve));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(e.parametric, json::read_f32_array<4>(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(e.splits, json::read_f32_array<3>(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(e.calibration, json::read_array<3>(x, json::read_f32_array<2>));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(e.monochrome, json::read_bool(x));
        break;
      }
      case 6: {
        TREVANOKE_ASSIGN_OR_RETURN(e.gray_mix, json::read_f32_array<8>(x));
        break;
      }
      case 9: {
        TREVANOKE_ASSIGN_OR_RETURN(e.global_grade, json::read_f32_array<3>(x));
        break;
      }
      case 16: {
        TREVANOKE_ASSIGN_OR_RETURN(e.grain_seed, json::read_u32(x));
        break;
      }
      case 22: {
        TREVANOKE_ASSIGN_OR_RETURN(std::uint8_t code, json::read_u8(x));
        auto style = vignette_style_from_code(code);
        if (!style) return std::unexpected(json::custom_error(style.error().message, x));
        e.vignette_style = *style;
        break;
      }
      case 25: {
        TREVANOKE_ASSIGN_OR_RETURN(e.defringe, json::read_f32_array<2>(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(e.defringe_ranges,
                                   json::read_array<2>(x, json::read_f32_array<2>));
        break;
      }
    }
    return {};
  }));
  return e;
}

JsonResult<NegativeConversion> deserialize_negative_conversion(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"film", kReq}, {"base", kReq}, {"dmin", kReq}, {"dmax", kReq}};
  static constexpr RecordSpec kSpec{"NegativeConversion", kFields, UnknownKeys::kRefuse, true,
                                    json::TooLong::kElementsInSequence};
  NegativeConversion out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(std::size_t i,
                                   json::read_unit_enum(x, {"colour", "black_white"}));
        out.film = static_cast<FilmKind>(i);
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.base, read_buffered_triple(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.dmin, read_buffered_triple(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.dmax, read_buffered_triple(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

void write_negative_conversion(json::Writer& w, const NegativeConversion& c) {
  w.begin_object();
  w.field_string("film", c.film == FilmKind::kColour ? "colour" : "black_white");
  w.key("base");
  write_f32s(w, c.base);
  w.key("dmin");
  write_f32s(w, c.dmin);
  w.key("dmax");
  write_f32s(w, c.dmax);
  w.end_object();
}

JsonResult<InfraredDust> deserialize_infrared_dust(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct InfraredDust"));
  InfraredDust out;
  for (const json::Member& m : v.as_object()) {
    if (m.key == "enabled") {
      TREVANOKE_ASSIGN_OR_RETURN(out.enabled, json::read_bool(m.value));
    } else if (m.key == "sensitivity") {
      TREVANOKE_ASSIGN_OR_RETURN(out.sensitivity, json::read_f32(m.value));
    } else {
      out.unknown_entries[m.key] = m.value;
    }
  }
  return out;
}

JsonResult<AiDenoise> deserialize_ai_denoise(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"enabled", kDef}, {"amount", kDef}};
  static constexpr RecordSpec kSpec{"AiDenoise", kFields, UnknownKeys::kRefuse};
  AiDenoise out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f == 0) {
      TREVANOKE_ASSIGN_OR_RETURN(out.enabled, json::read_bool(x));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(out.amount, json::read_f32(x));
    }
    return {};
  }));
  return out;
}

namespace {

JsonResult<SdrRendition> read_sdr(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"brightness", kDef}, {"contrast", kDef}, {"clarity", kDef}, {"highlights", kDef},
      {"shadows", kDef},    {"whites", kDef},   {"blend", kDef}};
  static constexpr RecordSpec kSpec{"SdrRendition", kFields, UnknownKeys::kRefuse};
  SdrRendition out;
  float* fields[] = {&out.brightness, &out.contrast, &out.clarity, &out.highlights,
                     &out.shadows,    &out.whites,   &out.blend};
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN(*fields[f], json::read_f32(x));
    return {};
  }));
  return out;
}

JsonResult<PointColor> read_point_color(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"source", kReq},           {"shift", kReq},           {"range", kReq},   {"hue_range", kReq},
      {"saturation_range", kReq}, {"luminance_range", kReq}, {"variance", kDef}};
  static constexpr RecordSpec kSpec{"PointColor", kFields, UnknownKeys::kIgnore};
  PointColor out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.source, read_f32_or_nan_array<3>(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.shift, read_f32_or_nan_array<3>(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.range, read_f32_or_nan(x));
        break;
      }
      case 3: {
        TREVANOKE_ASSIGN_OR_RETURN(out.hue_range, read_f32_or_nan_array<4>(x));
        break;
      }
      case 4: {
        TREVANOKE_ASSIGN_OR_RETURN(out.saturation_range, read_f32_or_nan_array<4>(x));
        break;
      }
      case 5: {
        TREVANOKE_ASSIGN_OR_RETURN(out.luminance_range, read_f32_or_nan_array<4>(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.variance, read_f32_or_nan(x));
        break;
      }
    }
    return {};
  }));
  out.visualize_range = false;
  return out;
}

JsonResult<UprightGuide> read_upright_guide(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"a", kReq}, {"b", kReq}};
  static constexpr RecordSpec kSpec{"UprightGuide", kFields, UnknownKeys::kIgnore};
  UprightGuide out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN((f == 0 ? out.a : out.b), json::read_f32_array<2>(x));
    return {};
  }));
  return out;
}

JsonResult<std::map<std::string, std::string>> read_text_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const json::Member& m : v.as_object()) {
    TREVANOKE_ASSIGN_OR_RETURN(out[m.key], json::read_string(m.value));
  }
  return out;
}

}  // namespace

JsonResult<HdrSettings> deserialize_hdr(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"enabled", kDef}, {"limit", kDef}, {"sdr", kDef}};
  static constexpr RecordSpec kSpec{"HdrSettings", kFields, UnknownKeys::kRefuse};
  HdrSettings out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(out.enabled, json::read_bool(x));
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.limit, json::read_f32(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.sdr, read_sdr(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<std::vector<PointColor>> deserialize_point_colors(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<PointColor> all, json::read_list(v, read_point_color));
  if (all.size() > 8) all.resize(8);
  std::vector<PointColor> kept;
  kept.reserve(all.size());
  for (PointColor& p : all) {
    if (point_color_is_valid(p)) kept.push_back(std::move(p));
  }
  return kept;
}

JsonResult<Transform> deserialize_transform(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"vertical", kDef}, {"horizontal", kDef}, {"rotate", kDef},  {"aspect", kDef},
      {"scale", kDef},    {"offset_x", kDef},   {"offset_y", kDef}};
  static constexpr RecordSpec kSpec{"Transform", kFields, UnknownKeys::kRefuse};
  Transform out;
  float* fields[] = {&out.vertical, &out.horizontal, &out.rotate,  &out.aspect,
                     &out.scale,    &out.offset_x,   &out.offset_y};
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN(*fields[f], json::read_f32(x));
    return {};
  }));
  return out;
}

JsonResult<std::optional<AutoStraighten>> deserialize_straighten_auto(const Value& v) {
  if (v.is_null()) return std::optional<AutoStraighten>();
  static constexpr json::VariantSpec kVariants[] = {{"measured", json::VariantKind::kNewtype},
                                                    {"pending", json::VariantKind::kNewtype}};
  TREVANOKE_ASSIGN_OR_RETURN(json::TaggedVariant t, json::read_tagged_enum(v, kVariants));
  TREVANOKE_ASSIGN_OR_RETURN(float angle, json::read_f32(*t.content));
  // The record holds only finite angles; one beyond the float range reads as none.
  return AutoStraighten::make(
      t.index == 0 ? AutoStraighten::State::kMeasured : AutoStraighten::State::kPending, angle);
}

JsonResult<std::vector<UprightGuide>> deserialize_upright_guide(const Value& v) {
  return json::read_list(v, read_upright_guide);
}

JsonResult<StoredUpright> deserialize_stored_upright(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"mode", kDef}, {"corrections", kDef}, {"guides", kDef}, {"lightroom", kDef}};
  static constexpr RecordSpec kSpec{"StoredUpright", kFields, UnknownKeys::kIgnore};
  StoredUpright out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: {
        TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, json::read_unit_enum(x, kUprightModeNames));
        out.mode = static_cast<UprightMode>(i);
        break;
      }
      case 1: {
        TREVANOKE_ASSIGN_OR_RETURN(out.corrections, deserialize_recipe_seq(x));
        break;
      }
      case 2: {
        TREVANOKE_ASSIGN_OR_RETURN(out.guides, deserialize_upright_guide(x));
        break;
      }
      default: {
        TREVANOKE_ASSIGN_OR_RETURN(out.lightroom, read_text_map(x));
        break;
      }
    }
    return {};
  }));
  return out;
}

JsonResult<Panel> deserialize_panel_name(const Value& v) {
  TREVANOKE_ASSIGN_OR_RETURN(std::size_t i, json::read_unit_enum(v, kPanelWords));
  return static_cast<Panel>(i);
}

JsonResult<PanelSwitches> deserialize_panel_switches(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"off", kDef}};
  static constexpr RecordSpec kSpec{"PanelSwitches", kFields, UnknownKeys::kIgnore};
  PanelSwitches out;
  TREVANOKE_TRY(json::read_record(v, kSpec, [&](std::size_t, const Value& x) -> JsonStatus {
    TREVANOKE_ASSIGN_OR_RETURN(auto items, json::read_sequence(x));
    for (const Value& item : items) {
      TREVANOKE_ASSIGN_OR_RETURN(Panel p, deserialize_panel_name(item));
      out.insert(p);
    }
    return {};
  }));
  return out;
}

JsonStatus deserialize_red_eye_list(const Value& v, std::vector<RedEyeOp>& ops,
                                    std::vector<KeptRedEye>& kept) {
  TREVANOKE_ASSIGN_OR_RETURN(auto items, json::read_sequence(v));
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto op = deserialize_red_eye_op(items[i]);
    if (op) {
      ops.push_back(std::move(*op));
    } else {
      kept.push_back(KeptRedEye{i, items[i]});
    }
  }
  return {};
}

void write_red_eye_list(json::Writer& w, const std::vector<RedEyeOp>& ops,
                        const std::vector<KeptRedEye>& kept) {
  std::size_t p = 0;
  std::size_t i = 0;
  std::size_t k = 0;
  for (;;) {
    while (k < kept.size() && kept[k].position <= p) {
      w.value(kept[k++].value);
      ++p;
    }
    if (i < ops.size()) {
      write_red_eye_op(w, ops[i++]);
    } else if (k < kept.size()) {
      w.value(kept[k++].value);
    } else {
      break;
    }
    ++p;
  }
}

// ---------------------------------------------------------------------------------------------
// The document

std::uint32_t saved_recipe_version(const Recipe& r) {
  if (has_invert_after(r)) return 17;
  if (has_area_sample(r)) return 16;
  if (has_generated_retouch(r)) return 15;
  if (r.hdr.enabled || (r.profile && r.profile->dynamic_range == ProfileDynamicRange::kHigh)) {
    return 14;
  }
  if (ai_denoise_written(r.ai_denoise)) return 13;
  if (r.lens_profile_choice.lensfun() != nullptr) return 12;
  return 11;
}

base::Result<std::string> write_saved_recipe(const Recipe& recipe) {
  if (auto bad = unwritable_setting(recipe)) {
    return base::fail(base::ErrorKind::kInvalid,
                      fmt::format("The recipe cannot be saved: its `{}` setting holds {}",
                                  bad->first, bad->second));
  }
  const std::uint32_t version = saved_recipe_version(recipe);
  json::Writer w(json::Style::kCompact, 128);
  w.begin_object();
  w.field_u64("schema", version);
  w.field_u64("pipeline", version);
  w.key("recipe");
  write_recipe_object(w, recipe);
  w.end_object();
  return w.take();
}

bool is_retired_recipe_key(std::string_view key) {
  return std::find(kRetiredKeys.begin(), kRetiredKeys.end(), key) != kRetiredKeys.end();
}

void strip_retired_recipe_keys(Value& recipe_object) {
  if (!recipe_object.is_object()) return;
  auto& members = recipe_object.as_object();
  std::erase_if(members, [](const json::Member& m) { return is_retired_recipe_key(m.key); });
}

base::Status check_saved_recipe_version(Value& document) {
  auto version_of = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Value* v = document.find(key);
    if (v == nullptr || !v->is_number() || v->number_kind() != json::NumberKind::kUnsigned) {
      return std::nullopt;
    }
    return v->as_unsigned();
  };
  if (!document.is_object())
    return base::fail(base::ErrorKind::kUnsupported, std::string(kUnsupportedVersion));
  const auto schema = version_of("schema");
  const auto pipeline = version_of("pipeline");
  if (!schema || !pipeline || *schema < kOldestSavedRecipeVersion ||
      *schema > kNewestSavedRecipeVersion || *pipeline != *schema) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kUnsupportedVersion));
  }
  Value* recipe = document.find("recipe");
  if (recipe == nullptr || !recipe->is_object()) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kRecipeNotObject));
  }
  if (*pipeline <= 2) {
    recipe->erase("profile");
    if (recipe->find("sharpening") == nullptr) {
      // Entries stay in ascending key order, as the parsed tree keeps them.
      auto& members = recipe->as_object();
      auto at =
          std::lower_bound(members.begin(), members.end(), std::string_view("sharpening"),
                           [](const json::Member& m, std::string_view k) { return m.key < k; });
      members.insert(at, json::Member{"sharpening", Value::unsigned_integer(0), {}});
    }
  }
  strip_retired_recipe_keys(*recipe);
  return {};
}

JsonResult<Recipe> deserialize_recipe(Value recipe_object) {
  if (!recipe_object.is_object())
    return std::unexpected(json::invalid_type(recipe_object, "a map"));
  auto& members = recipe_object.as_object();
  // The tree visits entries in ascending key order; sort in case the caller built the object.
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  Recipe r = default_recipe();
  r.lens_builtin = false;  // an absent "lens_builtin" reads as off
  std::map<std::string, Value> aside;
  for (json::Member& m : members) {
    if (auto row = row_of(m.key)) {
      TREVANOKE_TRY(read_field(*row, m.value, r));
    } else {
      aside[std::move(m.key)] = std::move(m.value);
    }
  }
  TREVANOKE_TRY(take_negative(aside, r));
  aside.erase("look_source");
  for (auto& [k, v] : aside) {
    if (!is_retired_recipe_key(k)) r.unknown_entries.emplace(k, std::move(v));
  }
  return r;
}

base::Result<Recipe> read_saved_recipe(std::string_view text) {
  json::ParseOptions options;
  options.style = json::ReadStyle::kTree;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(base::Error(parsed.error()));
  Value document = std::move(*parsed);
  TREVANOKE_TRY(check_saved_recipe_version(document));
  Value* recipe = document.find("recipe");
  auto r = deserialize_recipe(std::move(*recipe));
  if (!r)
    return std::unexpected(base::make_error(base::ErrorKind::kInvalid, r.error().message_only()));
  return std::move(*r);
}

}  // namespace trevanoke::model
