// The develop settings of one photo (the Recipe), its sub-records, the default recipe,
// equality, the numeric setting codes and the relative white-balance table.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/field_visit.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/point_color.h"
#include "trevanoke/model/retouch.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::model {

// Entries of a saved record whose keys this version does not know, in ascending byte order of
// their keys, kept so that saving writes them back.
using UnknownEntries = std::map<std::string, base::json::Value>;

// The camera profile a recipe holds: shared and read-only. Two handles are equal when both are
// empty, or both hold the same object or profiles equal in every field.
struct ProfileHandle : std::shared_ptr<const CameraProfile> {
  using std::shared_ptr<const CameraProfile>::shared_ptr;
  ProfileHandle() = default;
  ProfileHandle(std::shared_ptr<const CameraProfile> p)  // NOLINT: implicit on purpose
      : std::shared_ptr<const CameraProfile>(std::move(p)) {}
  friend bool operator==(const ProfileHandle& a, const ProfileHandle& b) {
    if (a.get() == b.get()) return true;
    if (!a || !b) return false;
    return *a == *b;
  }
};

enum class FilmKind : std::uint8_t { kColour, kBlackWhite };

struct NegativeConversion {
  FilmKind film = FilmKind::kColour;
  std::array<float, 3> base{1.0f, 1.0f, 1.0f};
  std::array<float, 3> dmin{};
  std::array<float, 3> dmax{1.5f, 1.5f, 1.5f};

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("film", self.film);
    v("base", self.base);
    v("dmin", self.dmin);
    v("dmax", self.dmax);
  }
  friend bool operator==(const NegativeConversion&, const NegativeConversion&) = default;
};

// How the negative was scanned; the saved form names it by key ("negative" or
// "negative_linear_scan").
enum class NegativeMode : std::uint8_t { kNegative, kNegativeLinearScan };

struct Negative {
  NegativeConversion conversion;
  NegativeMode mode = NegativeMode::kNegative;
  friend bool operator==(const Negative&, const Negative&) = default;
};

struct InfraredDust {
  bool enabled = false;
  float sensitivity = 50.0f;
  UnknownEntries unknown_entries;  // written back inside the same object

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("enabled", self.enabled);
    v("sensitivity", self.sensitivity);
  }
  friend bool operator==(const InfraredDust&, const InfraredDust&) = default;
};

struct AiDenoise {
  bool enabled = false;
  float amount = 0.5f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("enabled", self.enabled);
    v("amount", self.amount);
  }
  friend bool operator==(const AiDenoise&, const AiDenoise&) = default;
};

struct SdrRendition {
  float brightness = 0.0f;
  float contrast = 0.0f;
  float clarity = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blend = 0.0f;

  std::array<float, 7> values() const {
    return {brightness, contrast, clarity, highlights, shadows, whites, blend};
  }
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("brightness", self.brightness);
    v("contrast", self.contrast);
    v("clarity", self.clarity);
    v("highlights", self.highlights);
    v("shadows", self.shadows);
    v("whites", self.whites);
    v("blend", self.blend);
  }
  friend bool operator==(const SdrRendition&, const SdrRendition&) = default;
};

struct HdrSettings {
  bool enabled = false;
  float limit = 2.3f;
  SdrRendition sdr;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("enabled", self.enabled);
    v("limit", self.limit);
    v("sdr", self.sdr);
  }
  friend bool operator==(const HdrSettings&, const HdrSettings&) = default;
};

// The automatic white balance's choice. Only finite values can be held, so a saved recipe
// never carries a null here that it could not read back.
class AutoWhiteBalance {
 public:
  static std::optional<AutoWhiteBalance> make(float temperature, float tint) {
    if (!std::isfinite(temperature) || !std::isfinite(tint)) return std::nullopt;
    return AutoWhiteBalance(temperature, tint);
  }
  float temperature() const { return temperature_; }
  float tint() const { return tint_; }
  friend bool operator==(const AutoWhiteBalance&, const AutoWhiteBalance&) = default;

 private:
  AutoWhiteBalance(float temperature, float tint) : temperature_(temperature), tint_(tint) {}
  float temperature_;
  float tint_;
};

// The state of an automatic straighten: asked for while `straighten` held the angle
// (pending), or measured. Only finite angles can be held.
class AutoStraighten {
 public:
  enum class State : std::uint8_t { kPending, kMeasured };
  static std::optional<AutoStraighten> pending(float angle) { return make(State::kPending, angle); }
  static std::optional<AutoStraighten> measured(float angle) {
    return make(State::kMeasured, angle);
  }
  static std::optional<AutoStraighten> make(State state, float angle) {
    if (!std::isfinite(angle)) return std::nullopt;
    return AutoStraighten(state, angle);
  }
  State state() const { return state_; }
  float angle() const { return angle_; }
  // The saved form's key: "pending" or "measured".
  const char* key() const { return state_ == State::kPending ? "pending" : "measured"; }
  friend bool operator==(const AutoStraighten&, const AutoStraighten&) = default;

 private:
  AutoStraighten(State state, float angle) : state_(state), angle_(angle) {}
  State state_;
  float angle_;
};

struct Transform {
  float vertical = 0.0f;
  float horizontal = 0.0f;
  float rotate = 0.0f;
  float aspect = 0.0f;
  float scale = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("vertical", self.vertical);
    v("horizontal", self.horizontal);
    v("rotate", self.rotate);
    v("aspect", self.aspect);
    v("scale", self.scale);
    v("offset_x", self.offset_x);
    v("offset_y", self.offset_y);
  }
  friend bool operator==(const Transform&, const Transform&) = default;
};

enum class UprightMode : std::uint8_t { kOff, kAuto, kFull, kLevel, kVertical, kGuided };

struct UprightGuide {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("a", self.a);
    v("b", self.b);
  }
  friend bool operator==(const UprightGuide&, const UprightGuide&) = default;
};

struct StoredUpright {
  UprightMode mode = UprightMode::kOff;
  std::vector<std::array<float, 9>> corrections;  // indexed by mode code
  std::vector<UprightGuide> guides;
  std::map<std::string, std::string> lightroom;  // Lightroom's stored Upright keys
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("mode", self.mode);
    v("corrections", self.corrections);
    v("guides", self.guides);
    v("lightroom", self.lightroom);
  }
  friend bool operator==(const StoredUpright&, const StoredUpright&) = default;
};

// At most 6 corrections with nine finite values and |determinant| > 1e-6 each, at most 4
// guides with four finite coordinates each.
bool validate_upright(const StoredUpright& upright);

enum class Panel : std::uint8_t {
  kToneCurve = 0,
  kColorMixer = 1,
  kBlackWhiteMix = 2,
  kColorGrading = 3,
  kDetail = 4,
  kLensCorrections = 5,
  kTransform = 6,
  kEffects = 7,
  kCalibration = 8,
  kSpotRemoval = 9,
  kRedEye = 10,
  kMasks = 11,
};
inline constexpr int kPanelCount = 12;
inline constexpr std::array<const char*, kPanelCount> kPanelNames = {
    "tone_curve", "color_mixer", "black_white_mix", "color_grading", "detail",  "lens_corrections",
    "transform",  "effects",     "calibration",     "spot_removal",  "red_eye", "masks"};

// The set of switched-off panels, ordered by code.
class PanelSwitches {
 public:
  bool empty() const { return bits_ == 0; }
  bool contains(Panel p) const { return (bits_ >> static_cast<unsigned>(p)) & 1u; }
  void insert(Panel p) {
    bits_ = static_cast<std::uint16_t>(bits_ | (1u << static_cast<unsigned>(p)));
  }
  void erase(Panel p) {
    bits_ = static_cast<std::uint16_t>(bits_ & ~(1u << static_cast<unsigned>(p)));
  }
  // The switched-off panels in ascending code order.
  std::vector<Panel> panels() const {
    std::vector<Panel> out;
    for (int i = 0; i < kPanelCount; ++i) {
      if (contains(static_cast<Panel>(i))) out.push_back(static_cast<Panel>(i));
    }
    return out;
  }
  friend bool operator==(const PanelSwitches&, const PanelSwitches&) = default;

 private:
  std::uint16_t bits_ = 0;
};

// Post-crop vignette style; Lightroom codes them 1, 2 and 3 (the saved form writes the code).
enum class VignetteStyle : std::uint8_t {
  kHighlightPriority = 0,
  kColorPriority = 1,
  kPaintOverlay = 2
};
inline std::uint8_t vignette_style_code(VignetteStyle s) {
  return static_cast<std::uint8_t>(s) + 1;
}

struct Effects {
  std::array<Curve, 3> channels{Curve::identity(), Curve::identity(), Curve::identity()};
  std::array<float, 4> parametric{};
  std::array<float, 3> splits{0.25f, 0.5f, 0.75f};
  std::array<std::array<float, 2>, 3> calibration{};
  float shadow_tint = 0.0f;
  bool monochrome = false;
  std::array<float, 8> gray_mix{};
  float balance = 0.0f;
  float blending = 0.5f;
  std::array<float, 3> global_grade{};
  float clarity = 0.0f;
  float texture = 0.0f;
  float dehaze = 0.0f;
  float grain = 0.0f;
  float grain_size = 0.25f;
  float grain_roughness = 0.5f;
  std::uint32_t grain_seed = 42;
  float vignette = 0.0f;
  float vignette_midpoint = 0.5f;
  float vignette_roundness = 0.0f;
  float vignette_feather = 0.5f;
  float vignette_highlights = 0.0f;
  VignetteStyle vignette_style = VignetteStyle::kHighlightPriority;
  float lens_vignette = 0.0f;
  float lens_vignette_midpoint = 0.5f;
  std::array<float, 2> defringe{};
  std::array<std::array<float, 2>, 2> defringe_ranges{{{0.3f, 0.7f}, {0.4f, 0.6f}}};
  float luma_detail = 0.5f;
  float luma_contrast = 0.0f;
  float chroma_detail = 0.5f;
  float chroma_smoothness = 0.5f;

  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("channels", self.channels);
    v("parametric", self.parametric);
    v("splits", self.splits);
    v("calibration", self.calibration);
    v("shadow_tint", self.shadow_tint);
    v("monochrome", self.monochrome);
    v("gray_mix", self.gray_mix);
    v("balance", self.balance);
    v("blending", self.blending);
    v("global_grade", self.global_grade);
    v("clarity", self.clarity);
    v("texture", self.texture);
    v("dehaze", self.dehaze);
    v("grain", self.grain);
    v("grain_size", self.grain_size);
    v("grain_roughness", self.grain_roughness);
    v("grain_seed", self.grain_seed);
    v("vignette", self.vignette);
    v("vignette_midpoint", self.vignette_midpoint);
    v("vignette_roundness", self.vignette_roundness);
    v("vignette_feather", self.vignette_feather);
    v("vignette_highlights", self.vignette_highlights);
    v("vignette_style", self.vignette_style);
    v("lens_vignette", self.lens_vignette);
    v("lens_vignette_midpoint", self.lens_vignette_midpoint);
    v("defringe", self.defringe);
    v("defringe_ranges", self.defringe_ranges);
    v("luma_detail", self.luma_detail);
    v("luma_contrast", self.luma_contrast);
    v("chroma_detail", self.chroma_detail);
    v("chroma_smoothness", self.chroma_smoothness);
  }

  friend bool operator==(const Effects&, const Effects&) = default;
};

// An entry of a saved red-eye list that did not read as a RedEyeOp, with its position among
// the red-eye entries.
struct KeptRedEye {
  std::size_t position = 0;
  base::json::Value value;
  friend bool operator==(const KeptRedEye&, const KeptRedEye&) = default;
};

struct Recipe {
  bool lens_builtin = true;
  bool lens_file_correction = true;
  bool lens_profile = false;
  LensProfileChoice lens_profile_choice;
  float lens_distortion = 1.0f;
  float lens_vignetting = 1.0f;
  float lens_manual_distortion = 0.0f;
  bool lens_ca = false;
  std::optional<Negative> negative;
  InfraredDust infrared_dust;
  Effects effects;
  std::string preset_name;
  ProfileHandle profile;
  float profile_amount = 1.0f;
  float sharpening_radius = 0.8f;
  float sharpening_detail = 0.25f;
  float sharpening_masking = 0.35f;
  float exposure = 0.0f;
  float camera_exposure = 0.0f;
  float temperature = 6500.0f;
  float tint = 0.0f;
  float incremental_temperature = 0.0f;
  float incremental_tint = 0.0f;
  std::array<float, 3> wb{1.0f, 1.0f, 1.0f};
  std::optional<AutoWhiteBalance> auto_white_balance;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  float black_point = 0.0f;
  float white_point = 1.0f;
  float midtone = 1.0f;
  Curve curve = Curve::identity();
  float curve_saturation = 1.0f;
  float saturation = 0.0f;
  float vibrance = 0.0f;
  std::array<std::array<float, 3>, 8> hsl{};
  std::vector<PointColor> point_colors;
  std::array<std::array<float, 3>, 3> grading{};
  float noise_luma = 0.0f;
  float noise_chroma = 0.0f;
  AiDenoise ai_denoise;
  HdrSettings hdr;
  float sharpening = 0.35f;
  std::array<float, 4> crop{0.0f, 0.0f, 1.0f, 1.0f};
  float straighten = 0.0f;
  std::optional<AutoStraighten> straighten_auto;
  bool constrain_crop = false;
  Transform transform;
  StoredUpright upright;
  std::uint8_t rotation = 0;
  bool flip_x = false;
  bool flip_y = false;
  std::vector<RetouchOp> retouch;
  std::vector<RedEyeOp> red_eye;
  std::vector<KeptRedEye> red_eye_kept;  // belongs to red_eye; written back among its entries
  std::vector<MaskGroup> masks;
  PanelSwitches panels;
  UnknownEntries unknown_entries;  // written back after `panels`

  // Every field once, in declaration order (the key order of the saved form). `negative` is
  // saved under "negative" or "negative_linear_scan" by its mode; `red_eye_kept` goes back into
  // the "red_eye" list and `unknown_entries` are written as entries of their own.
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("lens_builtin", self.lens_builtin);
    v("lens_file_correction", self.lens_file_correction);
    v("lens_profile", self.lens_profile);
    v("lens_profile_choice", self.lens_profile_choice);
    v("lens_distortion", self.lens_distortion);
    v("lens_vignetting", self.lens_vignetting);
    v("lens_manual_distortion", self.lens_manual_distortion);
    v("lens_ca", self.lens_ca);
    v("negative", self.negative);
    v("infrared_dust", self.infrared_dust);
    v("effects", self.effects);
    v("preset_name", self.preset_name);
    v("profile", self.profile);
    v("profile_amount", self.profile_amount);
    v("sharpening_radius", self.sharpening_radius);
    v("sharpening_detail", self.sharpening_detail);
    v("sharpening_masking", self.sharpening_masking);
    v("exposure", self.exposure);
    v("camera_exposure", self.camera_exposure);
    v("temperature", self.temperature);
    v("tint", self.tint);
    v("incremental_temperature", self.incremental_temperature);
    v("incremental_tint", self.incremental_tint);
    v("wb", self.wb);
    v("auto_white_balance", self.auto_white_balance);
    v("contrast", self.contrast);
    v("highlights", self.highlights);
    v("shadows", self.shadows);
    v("whites", self.whites);
    v("blacks", self.blacks);
    v("black_point", self.black_point);
    v("white_point", self.white_point);
    v("midtone", self.midtone);
    v("curve", self.curve);
    v("curve_saturation", self.curve_saturation);
    v("saturation", self.saturation);
    v("vibrance", self.vibrance);
    v("hsl", self.hsl);
    v("point_colors", self.point_colors);
    v("grading", self.grading);
    v("noise_luma", self.noise_luma);
    v("noise_chroma", self.noise_chroma);
    v("ai_denoise", self.ai_denoise);
    v("hdr", self.hdr);
    v("sharpening", self.sharpening);
    v("crop", self.crop);
    v("straighten", self.straighten);
    v("straighten_auto", self.straighten_auto);
    v("constrain_crop", self.constrain_crop);
    v("transform", self.transform);
    v("upright", self.upright);
    v("rotation", self.rotation);
    v("flip_x", self.flip_x);
    v("flip_y", self.flip_y);
    v("retouch", self.retouch);
    v("red_eye", self.red_eye);
    v("red_eye_kept", self.red_eye_kept);
    v("masks", self.masks);
    v("panels", self.panels);
    v("unknown_entries", self.unknown_entries);
  }

  friend bool operator==(const Recipe&, const Recipe&) = default;
};

Recipe default_recipe();
Effects default_effects();

// Grain amount, size and roughness and the post-crop vignette take their defaults; everything
// else (the grain seed and the lens vignette included) stays.
void reset_effects_panel(Effects& effects);

// A deep copy; the profile is shared.
Recipe clone_recipe(const Recipe& recipe);

// Every field equal; floats as IEEE numbers, so a recipe holding a NaN is unequal to itself.
bool recipe_equals(const Recipe& a, const Recipe& b);

// The number of setting codes (the facade's Adjustment codes 0..59).
inline constexpr int kSettingCodeCount = 60;

// The f32 field that a setting code addresses; null for a code outside 0..59.
float* recipe_setting_field(int code, Recipe& recipe);
const float* recipe_setting_field(int code, const Recipe& recipe);

// The relative temperature clamped to -100..100, and its absolute white balance in mireds.
std::pair<float, float> incremental_temperature_to_mired(float value);

}  // namespace trevanoke::model
