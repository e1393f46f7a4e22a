// The camera profile record a recipe can hold (matrices, HSV tables, tone curve, the Enhanced
// look part), its equality and its checks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/field_visit.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::model {

// A 3×3 matrix stored row by row, in the order of the DNG tag values.
using Matrix3 = std::array<float, 9>;

// One entry of an HSV table: hue shift in degrees, saturation scale, value scale.
struct HsvEntry {
  float hue_shift = 0.0f;
  float saturation_scale = 1.0f;
  float value_scale = 1.0f;
  friend bool operator==(const HsvEntry&, const HsvEntry&) = default;
};

// An HSV table (DNG hue/saturation maps and look tables). `dims` are the hue, saturation and
// value divisions; `data` holds their product of entries in DNG order.
struct Table {
  std::array<std::uint32_t, 3> dims{};
  std::vector<HsvEntry> data;
  bool srgb = false;

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("dims", self.dims);
    v("data", self.data);
    v("srgb", self.srgb);
  }
  friend bool operator==(const Table&, const Table&) = default;
};

// A curve held as exactly 4097 samples; sample i is the output at input i / 4096.
using SampledCurve = std::vector<float>;
inline constexpr std::size_t kSampledCurveSize = 4097;
SampledCurve identity_sampled_curve();

enum class BlackRender : std::uint8_t { kAuto = 0, kNone = 1 };
enum class ProfileDynamicRange : std::uint8_t { kStandard = 0, kHigh = 1 };

// A decoded RGB look table (Camera Raw's RGBTable); built once, shared read-only.
struct RgbTable {
  bool three_d = false;
  std::uint32_t divisions = 0;
  std::vector<std::array<float, 3>> data;
  std::string table_text;
  float min_amount = 0.0f;
  float max_amount = 1.0f;
  Matrix3 to_table{};
  Matrix3 from_table{};
  bool gamut_extend = false;
  std::uint32_t primaries = 0;
  std::uint32_t gamma = 0;
  friend bool operator==(const RgbTable&, const RgbTable&) = default;
};

struct AmountRange {
  float table_min = 1.0f;
  float table_max = 1.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("table_min", self.table_min);
    v("table_max", self.table_max);
  }
  friend bool operator==(const AmountRange&, const AmountRange&) = default;
};

struct RgbLook {
  std::shared_ptr<const RgbTable> table;
  float look_amount = 1.0f;
  float amount = 1.0f;
};
bool operator==(const RgbLook& a, const RgbLook& b);

// The table's amount is the look amount clamped into the table's own amount range.
RgbLook make_rgb_look(std::shared_ptr<const RgbTable> table, float look_amount);

struct Toning {
  std::array<float, 2> shadows{};     // hue (fraction of a turn), saturation
  std::array<float, 2> highlights{};  // hue, saturation
  float balance = 0.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("shadows", self.shadows);
    v("highlights", self.highlights);
    v("balance", self.balance);
  }
  friend bool operator==(const Toning&, const Toning&) = default;
};

struct Vignette {
  float amount = 0.0f;
  float midpoint = 0.5f;
  float feather = 0.5f;
  float roundness = 0.0f;
  float highlights = 0.0f;
  std::uint8_t style = 1;  // 1, 2 or 3 as Camera Raw codes it
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("amount", self.amount);
    v("midpoint", self.midpoint);
    v("feather", self.feather);
    v("roundness", self.roundness);
    v("highlights", self.highlights);
    v("style", self.style);
  }
  friend bool operator==(const Vignette&, const Vignette&) = default;
};

// The develop settings a look carries.
struct LookSettings {
  float exposure = 0.0f;
  float saturation = 0.0f;
  std::array<std::array<float, 3>, 8> hsl{};
  std::array<float, 4> parametric{};
  std::array<float, 3> splits{0.25f, 0.5f, 0.75f};
  std::optional<Toning> toning;
  std::optional<Vignette> vignette;
  float whites = 0.0f;
  float vibrance = 0.0f;
  float texture = 0.0f;
  std::array<std::array<float, 2>, 3> calibration{};
  float shadow_tint = 0.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("exposure", self.exposure);
    v("saturation", self.saturation);
    v("hsl", self.hsl);
    v("parametric", self.parametric);
    v("splits", self.splits);
    v("toning", self.toning);
    v("vignette", self.vignette);
    v("whites", self.whites);
    v("vibrance", self.vibrance);
    v("texture", self.texture);
    v("calibration", self.calibration);
    v("shadow_tint", self.shadow_tint);
  }
  friend bool operator==(const LookSettings&, const LookSettings&) = default;
};

// The look part of XMP profiles, looks and fitted looks.
struct Enhanced {
  std::string uuid;
  std::string base_name;
  std::optional<std::string> camera_look;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float clarity = 0.0f;
  float contrast = 0.0f;
  float blacks = 0.0f;
  bool monochrome = false;
  std::optional<AmountRange> amount;
  std::optional<Table> table;
  std::optional<RgbLook> rgb;
  SampledCurve curve = identity_sampled_curve();
  std::optional<std::array<SampledCurve, 3>> channels;
  LookSettings settings;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("uuid", self.uuid);
    v("base_name", self.base_name);
    v("camera_look", self.camera_look);
    v("highlights", self.highlights);
    v("shadows", self.shadows);
    v("clarity", self.clarity);
    v("contrast", self.contrast);
    v("blacks", self.blacks);
    v("monochrome", self.monochrome);
    v("amount", self.amount);
    v("table", self.table);
    v("rgb", self.rgb);
    v("curve", self.curve);
    v("channels", self.channels);
    v("settings", self.settings);
  }
  friend bool operator==(const Enhanced&, const Enhanced&) = default;
};

struct CameraProfile {
  std::string name;
  std::string camera;
  std::string copyright;
  std::optional<Enhanced> enhanced;
  std::optional<Matrix3> color1;
  std::string calibration_signature;
  std::optional<std::string> matrix_calibration_signature;
  std::optional<Matrix3> color2;
  Matrix3 forward1{};
  Matrix3 forward2{};
  float kelvin1 = 0.0f;
  float kelvin2 = 0.0f;
  std::optional<Table> hue1;
  std::optional<Table> hue2;
  std::optional<Table> look;
  std::vector<CurvePoint> tone;
  float exposure = 0.0f;
  BlackRender black_render = BlackRender::kAuto;
  ProfileDynamicRange dynamic_range = ProfileDynamicRange::kStandard;

  // The saved-form keys, in field order.
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("name", self.name);
    v("camera", self.camera);
    v("copyright", self.copyright);
    v("enhanced", self.enhanced);
    v("color1", self.color1);
    v("calibration_signature", self.calibration_signature);
    v("matrix_calibration_signature", self.matrix_calibration_signature);
    v("color2", self.color2);
    v("forward1", self.forward1);
    v("forward2", self.forward2);
    v("kelvin1", self.kelvin1);
    v("kelvin2", self.kelvin2);
    v("hue1", self.hue1);
    v("hue2", self.hue2);
    v("look", self.look);
    v("tone", self.tone);
    v("exposure", self.exposure);
    v("black_render", self.black_render);
    v("dynamic_range", self.dynamic_range);
  }

  friend bool operator==(const CameraProfile&, const CameraProfile&) = default;
};

// Every field equal, in field order; floats as IEEE numbers (NaN equals nothing).
bool camera_profile_eq(const CameraProfile& a, const CameraProfile& b);

// True when a look part exists whose amount range is present (the look takes an amount).
inline bool look_takes_amount(const CameraProfile& p) {
  return p.enhanced.has_value() && p.enhanced->amount.has_value();
}

base::Status validate_profile_table(const Table& table);
base::Status validate_look_settings(const LookSettings& settings);
base::Status validate_enhanced_look(const Enhanced& enhanced);
base::Status validate_camera_profile(const CameraProfile& profile);

}  // namespace trevanoke::model
