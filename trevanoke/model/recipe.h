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
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/field_visit.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/point_colour.h"
#include "trevanoke/model/retouch.h"
#include "trevanoke/model/tone_curve.h"

namespace trevanoke::model {

namespace json = base::json;

// The range checks of recipe validation, named by their messages; each field declares the
// check it belongs to.
inline constexpr std::string_view kBadPresetEffect = "Invalid preset effect";
// In Effects the fields that run 0 to 1 carry this message, while those that run -1 to 1 carry
// kBadPresetEffect; global_grade has a message of its own.
inline constexpr std::string_view kBadEffectRange = "Invalid effect range";
inline constexpr std::string_view kBadGlobalGrade = "Invalid global grade";
inline constexpr std::string_view kBadInfraredDust = "Infrared dust sensitivity out of bounds";
inline constexpr std::string_view kBadSharpening = "Invalid sharpening controls";
// Shared by exposure (-8 to 8) and camera_exposure (-5 to 5), so the message alone does not tell
// which of the two failed.
inline constexpr std::string_view kBadExposure = "Exposure out of bounds";
inline constexpr std::string_view kBadWhiteBalance = "White balance out of bounds";
// For the two incremental fields, which run -100 to 100. The absolute temperature and tint report
// kBadWhiteBalance, and the three wb gains report kBadWhiteBalanceGains.
inline constexpr std::string_view kBadRelativeWhiteBalance = "Relative white balance out of bounds";
inline constexpr std::string_view kBadWhiteBalanceGains = "Invalid white balance";
inline constexpr std::string_view kBadAdjustment = "Adjustment out of bounds";
inline constexpr std::string_view kBadLevels = "Invalid levels";
inline constexpr std::string_view kBadColorAdjustment = "Invalid color adjustment";
// Covers noise_luma, noise_chroma and the sharpening amount; the sharpening radius, detail and
// masking report kBadSharpening instead.
inline constexpr std::string_view kBadDetail = "Invalid detail adjustment";
inline constexpr std::string_view kBadAiDenoise = "Invalid AI Denoise Amount";
inline constexpr std::string_view kBadHdrLimit = "HDR limit out of bounds";
inline constexpr std::string_view kBadSdrRendition = "Invalid SDR rendition adjustment";
inline constexpr std::string_view kBadCrop = "Invalid crop";
// Used both for the free straighten angle and for the rotation code 0 to 3.
inline constexpr std::string_view kBadRotation = "Invalid rotation";
inline constexpr std::string_view kBadTransform = "Invalid transform";
inline constexpr std::string_view kBadLensAmount = "Invalid lens correction amount";
inline constexpr std::string_view kBadRefineSaturation = "Invalid Refine Saturation";
inline constexpr std::string_view kBadProfileAmount = "Invalid Profile Amount";

// Entries of a saved record whose keys this version does not know, in ascending byte order of
// their keys, kept so that saving writes them back.
using UnknownEntries = std::map<std::string, base::json::Value>;

// The camera profile a recipe holds: shared and read-only. Two handles are equal when both are
// empty, or both hold the same object or profiles equal in every field.
struct ProfileHandle : std::shared_ptr<const CameraProfile> {
  using std::shared_ptr<const CameraProfile>::shared_ptr;
  // Inherited constructors do not include the default one, and the constructor below suppresses
  // the implicit one, so an empty handle needs this line.
  ProfileHandle() = default;
  ProfileHandle(std::shared_ptr<const CameraProfile> p)  // NOLINT: implicit on purpose
      : std::shared_ptr<const CameraProfile>(std::move(p)) {}
  // An exact match for two handles, so it is preferred to the pointer comparison of shared_ptr.
  // Recipe's defaulted equality depends on it: without it, two recipes that each loaded their own
  // copy of one profile would compare unequal.
  friend bool operator==(const ProfileHandle& a, const ProfileHandle& b) {
    // Settles two empty handles as well as a shared object, and skips the comparison of the
    // profiles' fields.
    if (a.get() == b.get()) return true;
    // Past the pointer test at most one side can be empty; this catches that case before the
    // dereference below.
    if (!a || !b) return false;
    return *a == *b;
  }
};

enum class FilmKind : std::uint8_t { kColour, kBlackWhite };
// Listed in the order of FilmKind's codes: 0 is "colour" and 1 is "black_white". Keep the two in
// step.
inline constexpr std::string_view kFilmNames[] = {"colour", "black_white"};

struct NegativeConversion {
  FilmKind film = FilmKind::kColour;
  std::array<float, 3> base{1.0f, 1.0f, 1.0f};
  std::array<float, 3> dmin{};
  std::array<float, 3> dmax{1.5f, 1.5f, 1.5f};

  // Unknown keys are refused and the fields are marked as required, unlike InfraredDust, whose
  // missing fields take their defaults.
  static constexpr base::json::RecordShape json_shape{
      "NegativeConversion", json::UnknownKeys::kRefuse, json::Presence::kRequired, true,
      json::TooLong::kElementsInSequence};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    // Conversions are read from entries put aside, whose arrays report too many values as
    // "N elements in sequence".
    constexpr auto triple = [](const json::Value& x) {
      return json::read_array<3>(x, json::read_f32, json::TooLong::kElementsInSequence);
    };
    v(field("film", self.film).names(kFilmNames));
    // These three triples declare no range, so the visitor itself sets no limits on their values.
    v(field("base", self.base).read(triple));
    v(field("dmin", self.dmin).read(triple));
    v(field("dmax", self.dmax).read(triple));
  }
  friend bool operator==(const NegativeConversion&, const NegativeConversion&) = default;
};

// How the negative was scanned; the saved form names it by key ("negative" or
// "negative_linear_scan").
enum class NegativeMode : std::uint8_t { kNegative, kNegativeLinearScan };

// It has no visitors or record shape of its own. Recipe marks its field as other(), and the mode
// survives a save only through the key that the conversion is stored under.
struct Negative {
  NegativeConversion conversion;
  NegativeMode mode = NegativeMode::kNegative;
  friend bool operator==(const Negative&, const Negative&) = default;
};

struct InfraredDust {
  bool enabled = false;
  // Runs on a 0 to 100 scale, unlike the 0 to 1 amounts elsewhere in the recipe; do not mix the
  // two when copying a value over.
  float sensitivity = 50.0f;
  UnknownEntries unknown_entries;  // written back inside the same object

  // Unknown keys are ignored, not refused, because this record has a place to keep them:
  // unknown_entries.
  static constexpr base::json::RecordShape json_shape{"InfraredDust", json::UnknownKeys::kIgnore,
                                                      json::Presence::kDefaulted,
                                                      /*accept_array=*/false};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("enabled", self.enabled));
    v(field("sensitivity", self.sensitivity).range(0, 100, kBadInfraredDust));
    // Marked as other() so that the map is not treated as a plain field; its entries stand beside
    // "enabled" and "sensitivity" under their own keys.
    v(field("unknown_entries", self.unknown_entries).other());
  }
  friend bool operator==(const InfraredDust&, const InfraredDust&) = default;
};

struct AiDenoise {
  bool enabled = false;
  float amount = 0.5f;
  // A record with no member for unknown entries: a key it does not know is refused, since it could
  // not be written back.
  static constexpr base::json::RecordShape json_shape{"AiDenoise", json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("enabled", self.enabled));
    v(field("amount", self.amount).range(0, 1, kBadAiDenoise));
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

  // The same order as the declarations and the visitor. A new slider has to be added here, in the
  // array size and in visit_fields_of; only the defaulted equality picks it up by itself.
  std::array<float, 7> values() const {
    return {brightness, contrast, clarity, highlights, shadows, whites, blend};
  }
  static constexpr base::json::RecordShape json_shape{"SdrRendition", json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("brightness", self.brightness).range(-1, 1, kBadSdrRendition));
    v(field("contrast", self.contrast).range(-1, 1, kBadSdrRendition));
    v(field("clarity", self.clarity).range(-1, 1, kBadSdrRendition));
    v(field("highlights", self.highlights).range(-1, 1, kBadSdrRendition));
    v(field("shadows", self.shadows).range(-1, 1, kBadSdrRendition));
    v(field("whites", self.whites).range(-1, 1, kBadSdrRendition));
    v(field("blend", self.blend).range(-1, 1, kBadSdrRendition));
  }
  friend bool operator==(const SdrRendition&, const SdrRendition&) = default;
};

struct HdrSettings {
  bool enabled = false;
  float limit = 2.3f;
  SdrRendition sdr;
  static constexpr base::json::RecordShape json_shape{"HdrSettings", json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("enabled", self.enabled));
    // The lower end is 1, not 0, so a zero limit fails the check even while `enabled` is false:
    // the visitor hands over every field whatever the switch says.
    v(field("limit", self.limit).range(1, 8, kBadHdrLimit));
    // A nested record, whose seven fields bring their own -1 to 1 checks.
    v(field("sdr", self.sdr));
  }
  friend bool operator==(const HdrSettings&, const HdrSettings&) = default;
};

// The automatic white balance's choice. Only finite values can be held, so a saved recipe
// never carries a null here that it could not read back.
class AutoWhiteBalance {
 public:
  // Finiteness is the only test. make(100000, 0) succeeds although the recipe's own temperature
  // field stops at 50000, so a caller that copies the choice into the recipe still has to respect
  // that range.
  static std::optional<AutoWhiteBalance> make(float temperature, float tint) {
    if (!std::isfinite(temperature) || !std::isfinite(tint)) return std::nullopt;
    return AutoWhiteBalance(temperature, tint);
  }
  float temperature() const { return temperature_; }
  float tint() const { return tint_; }
  // As neither number can be NaN, a value always equals itself, which the plain float fields of a
  // recipe do not promise.
  friend bool operator==(const AutoWhiteBalance&, const AutoWhiteBalance&) = default;

 private:
  // Private, so that make is the only way in from outside and its finiteness test cannot be
  // skipped.
  AutoWhiteBalance(float temperature, float tint) : temperature_(temperature), tint_(tint) {}
  float temperature_;
  float tint_;
};

// The state of an automatic straighten: asked for while `straighten` held the angle
// (pending), or measured. Only finite angles can be held.
class AutoStraighten {
 public:
  enum class State : std::uint8_t { kPending, kMeasured };
  // The angle is the one that `straighten` held when the measurement was asked for, not a result.
  static std::optional<AutoStraighten> pending(float angle) { return make(State::kPending, angle); }
  static std::optional<AutoStraighten> measured(float angle) {
    return make(State::kMeasured, angle);
  }
  // The one place that tests the angle; pending and measured both go through it. It also serves a
  // caller that holds the state as a value. There is no range check: 60 is accepted here, though
  // the recipe's straighten field ends at 45.
  static std::optional<AutoStraighten> make(State state, float angle) {
    if (!std::isfinite(angle)) return std::nullopt;
    return AutoStraighten(state, angle);
  }
  State state() const { return state_; }
  float angle() const { return angle_; }
  // The saved form's key: "pending" or "measured".
  const char* key() const { return state_ == State::kPending ? "pending" : "measured"; }
  // Compares the state as well as the angle, so pending at 3 and measured at 3 are different.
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
  // The one member whose default is 1 and not 0, because it is a factor.
  float scale = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  static constexpr base::json::RecordShape json_shape{"Transform", json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("vertical", self.vertical).range(-1, 1, kBadTransform));
    v(field("horizontal", self.horizontal).range(-1, 1, kBadTransform));
    // Much narrower than Recipe::straighten, which allows -45 to 45; the two angles are separate
    // fields with separate messages.
    v(field("rotate", self.rotate).range(-10, 10, kBadTransform));
    v(field("aspect", self.aspect).range(-1, 1, kBadTransform));
    // The range is centred on the default 1 and keeps out zero and negative factors.
    v(field("scale", self.scale).range(0.5, 1.5, kBadTransform));
    v(field("offset_x", self.offset_x).range(-1, 1, kBadTransform));
    v(field("offset_y", self.offset_y).range(-1, 1, kBadTransform));
  }
  friend bool operator==(const Transform&, const Transform&) = default;
};

// The codes serve as indexes into StoredUpright::corrections as well as into the name table below,
// so renumbering a mode would attach stored corrections to the wrong one.
enum class UprightMode : std::uint8_t { kOff, kAuto, kFull, kLevel, kVertical, kGuided };
// Indexed by mode code: entry 3 is "level", the name of kLevel.
inline constexpr std::string_view kUprightModeNames[] = {"off",   "auto",     "full",
                                                         "level", "vertical", "guided"};

// Two points of two floats each. validate_upright asks for all four numbers to be finite.
struct UprightGuide {
  std::array<float, 2> a{};
  std::array<float, 2> b{};
  static constexpr base::json::RecordShape json_shape{"UprightGuide", json::UnknownKeys::kIgnore,
                                                      json::Presence::kRequired};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("a", self.a));
    v(field("b", self.b));
  }
  friend bool operator==(const UprightGuide&, const UprightGuide&) = default;
};

// Recipe reads this record through read_upright and not through the plain field-by-field reader;
// the visitor below still describes its fields.
struct StoredUpright {
  UprightMode mode = UprightMode::kOff;
  // May be empty or shorter than the six modes, so compare the size with the mode code before
  // indexing: kVertical has code 4 and needs at least five entries.
  std::vector<std::array<float, 9>> corrections;  // indexed by mode code
  std::vector<UprightGuide> guides;
  std::map<std::string, std::string> lightroom;  // Lightroom's stored Upright keys
  static constexpr base::json::RecordShape json_shape{"StoredUpright"};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    // Has no omit_default, unlike the three containers below, so the mode is stated even in a
    // record that holds nothing else.
    v(field("mode", self.mode).names(kUprightModeNames));
    v(field("corrections", self.corrections).omit_default());
    v(field("guides", self.guides).omit_default());
    v(field("lightroom", self.lightroom).omit_default());
  }
  friend bool operator==(const StoredUpright&, const StoredUpright&) = default;
};

// At most 6 corrections with nine finite values and |determinant| > 1e-6 each, at most 4
// guides with four finite coordinates each.
bool validate_upright(const StoredUpright& upright);

// Each code is a bit position in PanelSwitches and an index into kPanelNames. To add a panel,
// append it with the next code, raise kPanelCount and add its name. The 16-bit set has room for
// codes up to 15.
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
// Bounds the loop in PanelSwitches::panels. A panel whose code is not below this could still be
// inserted and found with contains, but would not be listed.
inline constexpr int kPanelCount = 12;
// In code order. An array initialised with too few names still compiles and leaves null pointers
// at the end, so a new panel without a name would not be caught by the compiler.
inline constexpr std::array<const char*, kPanelCount> kPanelNames = {
    "tone_curve", "color_mixer", "black_white_mix", "color_grading", "detail",  "lens_corrections",
    "transform",  "effects",     "calibration",     "spot_removal",  "red_eye", "masks"};

// The set of switched-off panels, ordered by code.
class PanelSwitches {
 public:
  bool empty() const { return bits_ == 0; }
  // Shifts the panel's bit down to position 0. With kDetail (4) switched off the set holds 0x10,
  // and 0x10 >> 4 leaves 1.
  bool contains(Panel p) const { return (bits_ >> static_cast<unsigned>(p)) & 1u; }
  // Switches a panel off. Inserting it twice changes nothing, as the bit is simply set again.
  void insert(Panel p) {
    // The shift and the OR are done in unsigned int, so the result is cast back to 16 bits
    // explicitly.
    bits_ = static_cast<std::uint16_t>(bits_ | (1u << static_cast<unsigned>(p)));
  }
  void erase(Panel p) {
    // The complement has every bit set but one, so the other panels keep their state, and erasing
    // a panel that is not in the set has no effect.
    bits_ = static_cast<std::uint16_t>(bits_ & ~(1u << static_cast<unsigned>(p)));
  }
  // The switched-off panels in ascending code order.
  std::vector<Panel> panels() const {
    std::vector<Panel> out;
    // Walks the codes and not the order of insertion: inserting kMasks and then kDetail still
    // gives kDetail first.
    for (int i = 0; i < kPanelCount; ++i) {
      if (contains(static_cast<Panel>(i))) out.push_back(static_cast<Panel>(i));
    }
    return out;
  }
  // Compares the bits, so two sets are equal whatever order their panels were inserted in.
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
// The enum counts from 0 and the saved code from 1: kPaintOverlay is 2 in memory and 3 when saved.
// Use this function and not a bare cast wherever the code is meant.
inline std::uint8_t vignette_style_code(VignetteStyle s) {
  return static_cast<std::uint8_t>(s) + 1;
}

// The fields belong to several panels, not just to kEffects; the visitor gives each field its
// panel, and a few have none.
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
  // Part of neither the range checks nor a panel. reset_effects_panel leaves it alone, so a reset
  // does not change the seed.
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
  // The second pair of braces is for the storage inside std::array. Without it the first {0.3f,
  // 0.7f} would be taken as that whole storage and the second pair would be one initialiser too
  // many.
  std::array<std::array<float, 2>, 2> defringe_ranges{{{0.3f, 0.7f}, {0.4f, 0.6f}}};
  float luma_detail = 0.5f;
  float luma_contrast = 0.0f;
  float chroma_detail = 0.5f;
  float chroma_smoothness = 0.5f;

  // Effects has no member for unknown entries, unlike Recipe and InfraredDust, so a key it does
  // not know is refused and cannot get lost at the next save.
  static constexpr base::json::RecordShape json_shape{"Effects", json::UnknownKeys::kRefuse};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using P = Panel;
    v(field("channels", self.channels).panel(P::kToneCurve));
    v(field("parametric", self.parametric).range(-1, 1, kBadPresetEffect).panel(P::kToneCurve));
    // No range is declared here, unlike for the parametric amounts beside it.
    v(field("splits", self.splits).panel(P::kToneCurve));
    v(field("calibration", self.calibration).range(-1, 1, kBadPresetEffect).panel(P::kCalibration));
    v(field("shadow_tint", self.shadow_tint).range(-1, 1, kBadPresetEffect).panel(P::kCalibration));
    // Tied to no panel, although gray_mix below belongs to kBlackWhiteMix: the panel switch covers
    // the mix and not this flag.
    v(field("monochrome", self.monochrome));
    v(field("gray_mix", self.gray_mix).range(-1, 1, kBadPresetEffect).panel(P::kBlackWhiteMix));
    v(field("balance", self.balance).range(-1, 1, kBadPresetEffect).panel(P::kColorGrading));
    v(field("blending", self.blending).range(0, 1, kBadEffectRange).panel(P::kColorGrading));
    v(field("global_grade", self.global_grade)
          .range(-1, 1, kBadGlobalGrade)
          .panel(P::kColorGrading));
    // Clarity, texture and dehaze name no panel either. They sit in the Effects record but are not
    // part of the kEffects panel.
    v(field("clarity", self.clarity).range(-1, 1, kBadPresetEffect));
    v(field("texture", self.texture).range(-1, 1, kBadPresetEffect));
    v(field("dehaze", self.dehaze).range(-1, 1, kBadPresetEffect));
    // The fields marked panel_fresh are the ones that reset_effects_panel puts back to their
    // defaults: three for grain and six for the post-crop vignette. Keep the two lists in step
    // when adding a field.
    v(field("grain", self.grain).range(0, 1, kBadEffectRange).panel_fresh(P::kEffects));
    v(field("grain_size", self.grain_size).range(0, 1, kBadEffectRange).panel_fresh(P::kEffects));
    v(field("grain_roughness", self.grain_roughness)
          .range(0, 1, kBadEffectRange)
          .panel_fresh(P::kEffects));
    v(field("grain_seed", self.grain_seed));
    v(field("vignette", self.vignette).range(-1, 1, kBadPresetEffect).panel_fresh(P::kEffects));
    v(field("vignette_midpoint", self.vignette_midpoint)
          .range(0, 1, kBadEffectRange)
          .panel_fresh(P::kEffects));
    v(field("vignette_roundness", self.vignette_roundness)
          .range(-1, 1, kBadPresetEffect)
          .panel_fresh(P::kEffects));
    v(field("vignette_feather", self.vignette_feather)
          .range(0, 1, kBadEffectRange)
          .panel_fresh(P::kEffects));
    // Runs 0 to 1, whereas the vignette amount and roundness run -1 to 1; the message changes with
    // the range.
    v(field("vignette_highlights", self.vignette_highlights)
          .range(0, 1, kBadEffectRange)
          .panel_fresh(P::kEffects));
    v(field("vignette_style", self.vignette_style).panel_fresh(P::kEffects));
    // Belongs to the lens panel and not to kEffects, which is why resetting the effects panel
    // leaves it as it is.
    v(field("lens_vignette", self.lens_vignette)
          .range(-1, 1, kBadPresetEffect)
          .panel(P::kLensCorrections, 0.0f));
    v(field("lens_vignette_midpoint", self.lens_vignette_midpoint)
          .range(0, 1, kBadEffectRange)
          .panel(P::kLensCorrections));
    v(field("defringe", self.defringe)
          .range(0, 1, kBadEffectRange)
          .panel(P::kLensCorrections, {0.0f, 0.0f}));
    v(field("defringe_ranges", self.defringe_ranges)
          .range(0, 1, kBadEffectRange)
          .panel(P::kLensCorrections));
    v(field("luma_detail", self.luma_detail).range(0, 1, kBadEffectRange).panel(P::kDetail));
    v(field("luma_contrast", self.luma_contrast).range(0, 1, kBadEffectRange).panel(P::kDetail));
    v(field("chroma_detail", self.chroma_detail).range(0, 1, kBadEffectRange).panel(P::kDetail));
    v(field("chroma_smoothness", self.chroma_smoothness)
          .range(0, 1, kBadEffectRange)
          .panel(P::kDetail));
  }

  friend bool operator==(const Effects&, const Effects&) = default;
};

// ----- saved forms of the recipe's values (saved_recipe.cpp)

// The post-crop vignette style by its code (see vignette_style_from_code).
json::JsonResult<VignetteStyle> json_read(json::Tag<VignetteStyle>, const json::Value& v);
// Writes the code 1, 2 or 3, not the enum's own value, which starts at 0.
void json_write(json::Writer& w, const VignetteStyle& style);
// {"off": [panel names]}.
json::JsonResult<PanelSwitches> json_read(json::Tag<PanelSwitches>, const json::Value& v);
// Panels are saved by name, so the bit positions in memory do not show up in the saved form.
void json_write(json::Writer& w, const PanelSwitches& panels);
// The fields and the kept unknown entries in one object.
json::JsonResult<InfraredDust> json_read(json::Tag<InfraredDust>, const json::Value& v);
void json_write(json::Writer& w, const InfraredDust& dust);
// A camera profile inline, a stored profile's id, or null.
json::JsonResult<ProfileHandle> json_read(json::Tag<ProfileHandle>, const json::Value& v);
void json_write(json::Writer& w, const ProfileHandle& profile);
// [temperature, tint]; a pair beyond the float range reads as none.
json::JsonResult<std::optional<AutoWhiteBalance>> read_auto_white_balance(const json::Value& v);
void write_auto_white_balance(json::Writer& w, const std::optional<AutoWhiteBalance>& a);
// {"measured": angle} or {"pending": angle}; null reads as none.
json::JsonResult<std::optional<AutoStraighten>> read_straighten_auto(const json::Value& v);
// The object's single key is AutoStraighten::key(): a measured angle of 1.5 becomes {"measured":
// 1.5}.
void write_straighten_auto(json::Writer& w, const std::optional<AutoStraighten>& a);
// The stored form decoded by decode_upright_four_segments.
json::JsonResult<StoredUpright> read_upright(const json::Value& v);

// An entry of a saved red-eye list that did not read as a RedEyeOp, with its position among
// the red-eye entries.
struct KeptRedEye {
  std::size_t position = 0;
  base::json::Value value;
  friend bool operator==(const KeptRedEye&, const KeptRedEye&) = default;
};

// A new member must also go into visit_fields_of, at the place where it is declared. The defaulted
// equality picks it up by itself, but its saved form, range and panel come only from the visitor.
struct Recipe {
  bool lens_builtin = true;
  bool lens_file_correction = true;
  bool lens_profile = false;
  LensProfileChoice lens_profile_choice;
  float lens_distortion = 1.0f;
  float lens_vignetting = 1.0f;
  float lens_manual_distortion = 0.0f;
  bool lens_ca = false;
  // Empty when the photo is not treated as a negative; the film kind and the densities exist only
  // inside it.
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
  // Three gains, apart from temperature and tint. The lower limit of 0.01 keeps zero and negative
  // gains out.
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
  // Switching a panel off only sets a bit here. The panel's own fields keep their values, so
  // switching it on again needs no other record of them.
  PanelSwitches panels;
  UnknownEntries unknown_entries;  // written back after `panels`

  // Every field once, in declaration order (the key order of the saved form), with its saved
  // form, validation range and panel. `negative` is saved under "negative" or
  // "negative_linear_scan" by its mode; `red_eye_kept` goes back into the "red_eye" list and
  // `unknown_entries` are written as entries of their own.
  static constexpr base::json::RecordShape json_shape{"Recipe", json::UnknownKeys::kIgnore,
                                                      json::Presence::kDefaulted,
                                                      /*accept_array=*/false};
  TREVANOKE_FIELD_VISITORS
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using P = Panel;
    constexpr auto lens = P::kLensCorrections;
    // Without omit_default on purpose: a new recipe has this on but a missing key reads as off, so
    // leaving out the default would turn the setting off at the next load.
    v(field("lens_builtin", self.lens_builtin).absent(false));  // an absent key reads as off
    // Here leaving out the default is harmless, as a missing key falls back to the member's own
    // default, true. Only an off state has to be written.
    v(field("lens_file_correction", self.lens_file_correction).omit_default().panel(lens));
    v(field("lens_profile", self.lens_profile).panel(lens, false));
    v(field("lens_profile_choice", self.lens_profile_choice).omit_default().panel(lens));
    v(field("lens_distortion", self.lens_distortion).range(0, 2, kBadLensAmount).panel(lens));
    v(field("lens_vignetting", self.lens_vignetting).range(0, 2, kBadLensAmount).panel(lens));
    v(field("lens_manual_distortion", self.lens_manual_distortion)
          .omit_default()
          .range(-1, 1, kBadLensAmount)
          .panel(lens));
    v(field("lens_ca", self.lens_ca).panel(lens, false));
    // Marked as other() because its key depends on the mode, so no single field name could stand
    // for it.
    v(field("negative", self.negative).other());
    v(field("infrared_dust", self.infrared_dust).omit_default());
    v(field("effects", self.effects));
    v(field("preset_name", self.preset_name));
    v(field("profile", self.profile));
    // Runs to 2, twice the default of 1, which is left out of the saved form.
    v(field("profile_amount", self.profile_amount).omit_default().range(0, 2, kBadProfileAmount));
    v(field("sharpening_radius", self.sharpening_radius)
          .range(0.5, 3, kBadSharpening)
          .panel(P::kDetail));
    v(field("sharpening_detail", self.sharpening_detail)
          .range(0, 1, kBadSharpening)
          .panel(P::kDetail));
    v(field("sharpening_masking", self.sharpening_masking)
          .range(0, 1, kBadSharpening)
          .panel(P::kDetail));
    v(field("exposure", self.exposure).range(-8, 8, kBadExposure));
    v(field("camera_exposure", self.camera_exposure).range(-5, 5, kBadExposure));
    v(field("temperature", self.temperature).range(2000, 50000, kBadWhiteBalance));
    v(field("tint", self.tint).range(-150, 150, kBadWhiteBalance));
    v(field("incremental_temperature", self.incremental_temperature)
          .omit_default()
          .range(-100, 100, kBadRelativeWhiteBalance));
    v(field("incremental_tint", self.incremental_tint)
          .omit_default()
          .range(-100, 100, kBadRelativeWhiteBalance));
    // The limit is the float 0.01f, about 0.0099999998, which is slightly less than the double
    // 0.01. A gain stored as exactly 0.01f would fall just below a limit written as a double.
    v(field("wb", self.wb).range(0.01f, 100, kBadWhiteBalanceGains));
    // AutoWhiteBalance has no record shape, and its private constructor rules out building it
    // field by field. The reader and writer are therefore named here, and they use the two-number
    // array form.
    v(field("auto_white_balance", self.auto_white_balance)
          .omit_default()
          .read(read_auto_white_balance)
          .write(write_auto_white_balance));
    v(field("contrast", self.contrast).range(-1, 1, kBadAdjustment));
    v(field("highlights", self.highlights).range(-1, 1, kBadAdjustment));
    v(field("shadows", self.shadows).range(-1, 1, kBadAdjustment));
    v(field("whites", self.whites).range(-1, 1, kBadAdjustment));
    v(field("blacks", self.blacks).range(-1, 1, kBadAdjustment));
    // Each end point is checked on its outer side only: black_point from below and white_point
    // from above. A rule that relates the two to each other is not part of these field checks.
    v(field("black_point", self.black_point).at_least(0, kBadLevels));
    v(field("white_point", self.white_point).at_most(1, kBadLevels));
    v(field("midtone", self.midtone).range(0.1f, 4, kBadLevels));
    v(field("curve", self.curve).panel(P::kToneCurve));
    v(field("curve_saturation", self.curve_saturation)
          .omit_default()
          .range(0, 2, kBadRefineSaturation)
          .panel(P::kToneCurve));
    v(field("saturation", self.saturation).range(-1, 1, kBadAdjustment));
    v(field("vibrance", self.vibrance).range(-1, 1, kBadAdjustment));
    v(field("hsl", self.hsl).range(-1, 1, kBadColorAdjustment).panel(P::kColorMixer));
    v(field("point_colors", self.point_colors)
          .omit_default()
          .read(deserialize_point_colors)
          .panel(P::kColorMixer));
    v(field("grading", self.grading).range(-1, 1, kBadColorAdjustment).panel(P::kColorGrading));
    // The panel entry gives its value explicitly, as it does for noise_chroma and sharpening. For
    // sharpening that matters: its member default is 0.35, not 0.
    v(field("noise_luma", self.noise_luma).range(0, 1, kBadDetail).panel(P::kDetail, 0.0f));
    v(field("noise_chroma", self.noise_chroma).range(0, 1, kBadDetail).panel(P::kDetail, 0.0f));
    v(field("ai_denoise", self.ai_denoise).omit_default().panel(P::kDetail));
    v(field("hdr", self.hdr).omit_default());
    v(field("sharpening", self.sharpening).range(0, 1, kBadDetail).panel(P::kDetail, 0.0f));
    // All four numbers may lie up to one unit outside 0 to 1, so code that uses the crop must not
    // assume that it stays inside the frame. The check treats each number alone and says nothing
    // about their order.
    v(field("crop", self.crop).range(-1, 2, kBadCrop));
    v(field("straighten", self.straighten).range(-45, 45, kBadRotation));
    // Like auto_white_balance, a value that only its factory functions can build, so it needs its
    // own reader and writer.
    v(field("straighten_auto", self.straighten_auto)
          .omit_default()
          .read(read_straighten_auto)
          .write(write_straighten_auto));
    v(field("constrain_crop", self.constrain_crop).omit_default().panel(P::kTransform));
    v(field("transform", self.transform).panel(P::kTransform));
    // Only reading is replaced; writing has no function of its own here. A recipe with no stored
    // Upright data leaves the key out.
    v(field("upright", self.upright).omit_default().read(read_upright).panel(P::kTransform));
    // A code from 0 to 3, separate from the free angle in straighten; the field is unsigned, so
    // the lower limit cannot fail in memory.
    v(field("rotation", self.rotation).range(0, 3, kBadRotation));
    v(field("flip_x", self.flip_x));
    v(field("flip_y", self.flip_y));
    v(field("retouch", self.retouch).omit_default().panel(P::kSpotRemoval, {}));
    v(field("red_eye", self.red_eye).custom().panel(P::kRedEye, {}));  // the kept entries stay
    v(field("red_eye_kept", self.red_eye_kept).other());
    v(field("masks", self.masks).omit_default().panel(P::kMasks, {}));
    // Left out while no panel is switched off.
    v(field("panels", self.panels).omit_default());
    v(field("unknown_entries", self.unknown_entries).other());
  }

  // Takes in the kept unknown entries, the unread red-eye entries and the panel switches, so two
  // recipes with the same develop settings can still be unequal. 0 and -0 count as equal.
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

// The number of setting codes (the Adjustment codes 0..59 of adjustments.h).
inline constexpr int kSettingCodeCount = 60;

// The f32 field that a setting code addresses (its row of adjustments.h); null for a code
// outside 0..59.
float* recipe_setting_field(int code, Recipe& recipe);
// The read-only twin, with the same codes and the same null result. The pointer leads into the
// recipe itself, so test it for null and do not use it after the recipe is gone.
const float* recipe_setting_field(int code, const Recipe& recipe);

// The relative temperature clamped to -100..100, and its absolute white balance in mireds.
std::pair<float, float> incremental_temperature_to_mired(float value);

}  // namespace trevanoke::model
