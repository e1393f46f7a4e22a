// The camera profile record a recipe can hold (matrices, HSV tables, tone curve, the Enhanced
// look part), its equality and its checks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/field_visit.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::model {

// A 3×3 matrix stored row by row, in the order of the DNG tag values.
using Matrix3 = std::array<float, 9>;

// Two colour matrices (XYZ to camera RGB) with the colour temperatures of the lights they were
// calibrated under, as a DNG's ColorMatrix1/2 and CalibrationIlluminant1/2 give them.
struct CalibratedMatrices {
  Matrix3 color1{};
  float kelvin1 = 6504.0f;
  Matrix3 color2{};
  float kelvin2 = 6504.0f;
  friend bool operator==(const CalibratedMatrices&, const CalibratedMatrices&) = default;
};

// One entry of an HSV table: hue shift in degrees, saturation scale, value scale.
struct HsvEntry {
  float hue_shift = 0.0f;
  float saturation_scale = 1.0f;
  float value_scale = 1.0f;
  friend bool operator==(const HsvEntry&, const HsvEntry&) = default;
};

// The saved forms of the profile's odd values (camera_profile_json.cpp).
// An entry as [hue_shift, saturation_scale, value_scale].
base::json::JsonResult<HsvEntry> json_read(base::json::Tag<HsvEntry>, const base::json::Value& v);
void json_write(base::json::Writer& w, const HsvEntry& e);
// Division counts: non-negative integer literals ("usize").
base::json::JsonResult<std::array<std::uint32_t, 3>> read_division_counts(
    const base::json::Value& v);
// A matrix as three rows of three.
base::json::JsonResult<Matrix3> read_matrix(const base::json::Value& v);
void write_matrix(base::json::Writer& w, const Matrix3& m);
base::json::JsonResult<std::optional<Matrix3>> read_optional_matrix(const base::json::Value& v);
void write_optional_matrix(base::json::Writer& w, const std::optional<Matrix3>& m);

// An HSV table (DNG hue/saturation maps and look tables). `dims` are the hue, saturation and
// value divisions; `data` holds their product of entries in DNG order.
struct Table {
  std::array<std::uint32_t, 3> dims{};
  std::vector<HsvEntry> data;
  bool srgb = false;

  static constexpr base::json::RecordShape json_shape{"Table", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("dims", self.dims).read(read_division_counts));
    v(field("data", self.data));
    v(field("srgb", self.srgb));
  }
  friend bool operator==(const Table&, const Table&) = default;
};

// A curve held as exactly 4097 samples; sample i is the output at input i / 4096.
using SampledCurve = std::vector<float>;
inline constexpr std::size_t kSampledCurveSize = 4097;
SampledCurve identity_sampled_curve();
// Exactly 4097 numbers ("invalid length N, expected 4097 curve samples").
base::json::JsonResult<SampledCurve> read_curve_samples(const base::json::Value& v);
base::json::JsonResult<std::optional<std::array<SampledCurve, 3>>> read_channel_curves(
    const base::json::Value& v);

enum class BlackRender : std::uint8_t { kAuto = 0, kNone = 1 };
inline constexpr std::string_view kBlackRenderNames[] = {"Auto", "None"};
enum class ProfileDynamicRange : std::uint8_t { kStandard = 0, kHigh = 1 };
inline constexpr std::string_view kDynamicRangeNames[] = {"standard", "high"};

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
  static constexpr base::json::RecordShape json_shape{
      "AmountRange", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("table_min", self.table_min));
    v(field("table_max", self.table_max));
  }
  friend bool operator==(const AmountRange&, const AmountRange&) = default;
};

// The table saved as its source text, decoded by the installed RgbTableDecoder when read.
base::json::JsonResult<std::shared_ptr<const RgbTable>> read_rgb_table(const base::json::Value& v);
void write_rgb_table(base::json::Writer& w, const std::shared_ptr<const RgbTable>& table);

struct RgbLook {
  std::shared_ptr<const RgbTable> table;
  float look_amount = 1.0f;
  float amount = 1.0f;
  static constexpr base::json::RecordShape json_shape{"RgbLook", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("table", self.table).read(read_rgb_table).write(write_rgb_table));
    v(field("look_amount", self.look_amount));
    v(field("amount", self.amount));
  }
};
bool operator==(const RgbLook& a, const RgbLook& b);

// The table's amount is the look amount clamped into the table's own amount range.
RgbLook make_rgb_look(std::shared_ptr<const RgbTable> table, float look_amount);

struct Toning {
  std::array<float, 2> shadows{};     // hue (fraction of a turn), saturation
  std::array<float, 2> highlights{};  // hue, saturation
  float balance = 0.0f;
  static constexpr base::json::RecordShape json_shape{"Toning", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("shadows", self.shadows));
    v(field("highlights", self.highlights));
    v(field("balance", self.balance));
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
  static constexpr base::json::RecordShape json_shape{"Vignette", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("amount", self.amount));
    v(field("midpoint", self.midpoint));
    v(field("feather", self.feather));
    v(field("roundness", self.roundness));
    v(field("highlights", self.highlights));
    v(field("style", self.style));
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
  static constexpr base::json::RecordShape json_shape{
      "LookSettings", base::json::UnknownKeys::kRefuse, base::json::Presence::kDefaulted};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    // A NaN compares unequal to the default and is written; -0 is left out.
    v(field("exposure", self.exposure));
    v(field("saturation", self.saturation));
    v(field("hsl", self.hsl));
    v(field("parametric", self.parametric));
    v(field("splits", self.splits));
    v(field("toning", self.toning));
    v(field("vignette", self.vignette));
    v(field("whites", self.whites).omit_default());
    v(field("vibrance", self.vibrance).omit_default());
    v(field("texture", self.texture).omit_default());
    v(field("calibration", self.calibration).omit_default());
    v(field("shadow_tint", self.shadow_tint).omit_default());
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
  static constexpr base::json::RecordShape json_shape{"Enhanced", base::json::UnknownKeys::kRefuse,
                                                      base::json::Presence::kDefaulted};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("uuid", self.uuid).required());
    v(field("base_name", self.base_name).required());
    v(field("camera_look", self.camera_look).omit_default());
    v(field("highlights", self.highlights));
    v(field("shadows", self.shadows));
    v(field("clarity", self.clarity));
    v(field("contrast", self.contrast).omit_default());
    v(field("blacks", self.blacks).omit_default());
    v(field("monochrome", self.monochrome));
    v(field("amount", self.amount).omit_default());
    v(field("table", self.table).omit_default());
    v(field("rgb", self.rgb).omit_default());
    v(field("curve", self.curve).required().read(read_curve_samples));
    v(field("channels", self.channels).omit_default().read(read_channel_curves));
    v(field("settings", self.settings).omit_default());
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
  static constexpr base::json::RecordShape json_shape{
      "CameraProfile", base::json::UnknownKeys::kRefuse, base::json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("name", self.name));
    v(field("camera", self.camera));
    v(field("copyright", self.copyright));
    v(field("enhanced", self.enhanced).defaulted().omit_default());
    v(field("color1", self.color1)
          .defaulted()
          .read(read_optional_matrix)
          .write(write_optional_matrix));
    v(field("calibration_signature", self.calibration_signature).defaulted());
    v(field("matrix_calibration_signature", self.matrix_calibration_signature)
          .defaulted()
          .omit_default());
    v(field("color2", self.color2)
          .defaulted()
          .read(read_optional_matrix)
          .write(write_optional_matrix));
    v(field("forward1", self.forward1).read(read_matrix).write(write_matrix));
    v(field("forward2", self.forward2).read(read_matrix).write(write_matrix));
    v(field("kelvin1", self.kelvin1));
    v(field("kelvin2", self.kelvin2));
    v(field("hue1", self.hue1).defaulted());
    v(field("hue2", self.hue2).defaulted());
    v(field("look", self.look).defaulted());
    v(field("tone", self.tone));
    v(field("exposure", self.exposure));
    v(field("black_render", self.black_render).defaulted().omit_default().names(kBlackRenderNames));
    v(field("dynamic_range", self.dynamic_range)
          .defaulted()
          .omit_default()
          .names(kDynamicRangeNames));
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
