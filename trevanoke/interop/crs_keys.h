// The Camera Raw key table (each numeric key's scale and setting group), the reading context
// that remembers every key asked for, and the value readers and texts shared by the settings
// reader, the settings writer and the Lightroom import.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/crs_pair.h"
#include "trevanoke/model/adjustments.h"

namespace trevanoke::interop {

// Camera Raw properties by key, ordered by the bytes of the key.
using CrsProperties = std::map<std::string, std::string, std::less<>>;

// The setting group of a key (codes 13, 21, 25, 26, 30 and 32 are carried by no row).
enum class CrsGroup : std::uint8_t {
  kWhiteBalance = 0,
  kExposure = 1,
  kContrast = 2,
  kHighlights = 3,
  kShadows = 4,
  kWhites = 5,
  kBlacks = 6,
  kHdr = 7,
  kTexture = 8,
  kClarity = 9,
  kDehaze = 10,
  kVibrance = 11,
  kSaturation = 12,
  kParametric = 14,
  kColorAdjust = 15,
  kGrayMixer = 16,
  kColorGrading = 17,
  kSharpening = 18,
  kLumaNoise = 19,
  kColorNoise = 20,
  kLensAmounts = 22,
  kDefringe = 23,
  kLensVignette = 24,
  kTransform = 27,
  kPostCropVignette = 28,
  kGrain = 29,
  kCalibration = 31,
  kCrop = 33,
};

// One numeric Camera Raw key: file value = recipe value × scale.
struct CrsKey {
  std::string_view key;
  float scale = 100.0f;
  CrsGroup group = CrsGroup::kWhiteBalance;
  friend bool operator==(const CrsKey&, const CrsKey&) = default;
};

// The key of a develop setting of the settings table, with the setting's display scale.
constexpr CrsKey setting_key(model::Adjustment code, CrsGroup group) {
  const model::AdjustmentInfo& s = model::adjustment_info(code);
  return CrsKey{s.crs_key, s.display_scale, group};
}

namespace crs_keys {
using G = CrsGroup;
using A = model::Adjustment;
inline constexpr CrsKey kIncrementalTemperature =
    setting_key(A::IncrementalTemperature, G::kWhiteBalance);
inline constexpr CrsKey kIncrementalTint = setting_key(A::IncrementalTint, G::kWhiteBalance);
inline constexpr CrsKey kTemperature = setting_key(A::Temperature, G::kWhiteBalance);
inline constexpr CrsKey kTint = setting_key(A::Tint, G::kWhiteBalance);

inline constexpr CrsKey kExposure = setting_key(A::Exposure, G::kExposure);
inline constexpr CrsKey kContrast = setting_key(A::Contrast, G::kContrast);
inline constexpr CrsKey kHighlights = setting_key(A::Highlights, G::kHighlights);
inline constexpr CrsKey kShadows = setting_key(A::Shadows, G::kShadows);
inline constexpr CrsKey kWhites = setting_key(A::Whites, G::kWhites);
inline constexpr CrsKey kBlacks = setting_key(A::Blacks, G::kBlacks);
inline constexpr CrsKey kTexture = setting_key(A::Texture, G::kTexture);
inline constexpr CrsKey kClarity = setting_key(A::Clarity, G::kClarity);
inline constexpr CrsKey kDehaze = setting_key(A::Dehaze, G::kDehaze);
inline constexpr CrsKey kVibrance = setting_key(A::Vibrance, G::kVibrance);
inline constexpr CrsKey kSaturation = setting_key(A::Saturation, G::kSaturation);

inline constexpr CrsKey kHdrMaxValue{"HDRMaxValue", 1, G::kHdr};
// brightness, contrast, clarity, highlights, shadows, whites, blend
inline constexpr std::array<CrsKey, 7> kSdr{{{"SDRBrightness", 100, G::kHdr},
                                             {"SDRContrast", 100, G::kHdr},
                                             {"SDRClarity", 100, G::kHdr},
                                             {"SDRHighlights", 100, G::kHdr},
                                             {"SDRShadows", 100, G::kHdr},
                                             {"SDRWhites", 100, G::kHdr},
                                             {"SDRBlend", 100, G::kHdr}}};

// shadows, darks, lights, highlights
inline constexpr std::array<CrsKey, 4> kParametric{
    {setting_key(A::ParametricShadows, G::kParametric),
     setting_key(A::ParametricDarks, G::kParametric),
     setting_key(A::ParametricLights, G::kParametric),
     setting_key(A::ParametricHighlights, G::kParametric)}};
inline constexpr CrsKey kCurveRefineSaturation = setting_key(A::CurveSaturation, G::kParametric);
inline constexpr std::array<CrsKey, 3> kParametricSplits{
    {{"ParametricShadowSplit", 100, G::kParametric},
     {"ParametricMidtoneSplit", 100, G::kParametric},
     {"ParametricHighlightSplit", 100, G::kParametric}}};

// The eight colours of the mixers, Red to Magenta.
inline constexpr std::array<std::string_view, 8> kColourNames{
    "Red", "Orange", "Yellow", "Green", "Aqua", "Blue", "Purple", "Magenta"};

#define TREVANOKE_CRS_HSL(c)                                           \
  CrsKey{"HueAdjustment" c, 100, G::kColorAdjust},                     \
      CrsKey{"SaturationAdjustment" c, 100, G::kColorAdjust}, CrsKey { \
    "LuminanceAdjustment" c, 100, G::kColorAdjust                      \
  }
// [colour][hue, saturation, luminance]
inline constexpr std::array<std::array<CrsKey, 3>, 8> kHsl{{{TREVANOKE_CRS_HSL("Red")},
                                                            {TREVANOKE_CRS_HSL("Orange")},
                                                            {TREVANOKE_CRS_HSL("Yellow")},
                                                            {TREVANOKE_CRS_HSL("Green")},
                                                            {TREVANOKE_CRS_HSL("Aqua")},
                                                            {TREVANOKE_CRS_HSL("Blue")},
                                                            {TREVANOKE_CRS_HSL("Purple")},
                                                            {TREVANOKE_CRS_HSL("Magenta")}}};
#undef TREVANOKE_CRS_HSL

inline constexpr std::array<CrsKey, 8> kGrayMixer{{{"GrayMixerRed", 100, G::kGrayMixer},
                                                   {"GrayMixerOrange", 100, G::kGrayMixer},
                                                   {"GrayMixerYellow", 100, G::kGrayMixer},
                                                   {"GrayMixerGreen", 100, G::kGrayMixer},
                                                   {"GrayMixerAqua", 100, G::kGrayMixer},
                                                   {"GrayMixerBlue", 100, G::kGrayMixer},
                                                   {"GrayMixerPurple", 100, G::kGrayMixer},
                                                   {"GrayMixerMagenta", 100, G::kGrayMixer}}};

inline constexpr CrsKey kMidtoneHue{"ColorGradeMidtoneHue", 360, G::kColorGrading};
inline constexpr CrsKey kMidtoneSat{"ColorGradeMidtoneSat", 100, G::kColorGrading};
inline constexpr CrsKey kMidtoneLum{"ColorGradeMidtoneLum", 100, G::kColorGrading};
inline constexpr CrsKey kSplitBalance = setting_key(A::GradingBalance, G::kColorGrading);
inline constexpr CrsKey kGradeBlending = setting_key(A::GradingBlending, G::kColorGrading);
inline constexpr CrsKey kGlobalHue{"ColorGradeGlobalHue", 360, G::kColorGrading};
inline constexpr CrsKey kGlobalSat{"ColorGradeGlobalSat", 100, G::kColorGrading};
inline constexpr CrsKey kGlobalLum{"ColorGradeGlobalLum", 100, G::kColorGrading};
inline constexpr CrsKey kShadowHue{"SplitToningShadowHue", 360, G::kColorGrading};
inline constexpr CrsKey kHighlightHue{"SplitToningHighlightHue", 360, G::kColorGrading};
inline constexpr CrsKey kShadowSat{"SplitToningShadowSaturation", 100, G::kColorGrading};
inline constexpr CrsKey kHighlightSat{"SplitToningHighlightSaturation", 100, G::kColorGrading};
inline constexpr CrsKey kShadowLum{"ColorGradeShadowLum", 100, G::kColorGrading};
inline constexpr CrsKey kHighlightLum{"ColorGradeHighlightLum", 100, G::kColorGrading};

inline constexpr CrsKey kSharpness = setting_key(A::SharpeningAmount, G::kSharpening);
inline constexpr CrsKey kSharpenRadius = setting_key(A::SharpeningRadius, G::kSharpening);
inline constexpr CrsKey kSharpenDetail = setting_key(A::SharpeningDetail, G::kSharpening);
inline constexpr CrsKey kSharpenEdgeMasking = setting_key(A::SharpeningMasking, G::kSharpening);

inline constexpr CrsKey kLuminanceSmoothing = setting_key(A::LuminanceNoise, G::kLumaNoise);
inline constexpr CrsKey kLumaDetail = setting_key(A::LuminanceDetail, G::kLumaNoise);
inline constexpr CrsKey kLumaContrast = setting_key(A::LuminanceContrast, G::kLumaNoise);
inline constexpr CrsKey kColorNoiseReduction = setting_key(A::ColorNoise, G::kColorNoise);
inline constexpr CrsKey kChromaDetail = setting_key(A::ColorNoiseDetail, G::kColorNoise);
inline constexpr CrsKey kChromaSmoothness = setting_key(A::ColorNoiseSmoothness, G::kColorNoise);

inline constexpr CrsKey kLensDistortion = setting_key(A::LensDistortion, G::kLensAmounts);
inline constexpr CrsKey kLensVignetting = setting_key(A::LensVignetting, G::kLensAmounts);
inline constexpr CrsKey kLensManualDistortion = setting_key(A::ManualDistortion, G::kLensAmounts);

inline constexpr CrsKey kDefringePurpleAmount{"DefringePurpleAmount", 20, G::kDefringe};
inline constexpr CrsKey kDefringeGreenAmount{"DefringeGreenAmount", 20, G::kDefringe};
inline constexpr CrsKey kDefringePurpleHueLo{"DefringePurpleHueLo", 100, G::kDefringe};
inline constexpr CrsKey kDefringeGreenHueLo{"DefringeGreenHueLo", 100, G::kDefringe};
inline constexpr CrsKey kDefringePurpleHueHi{"DefringePurpleHueHi", 100, G::kDefringe};
inline constexpr CrsKey kDefringeGreenHueHi{"DefringeGreenHueHi", 100, G::kDefringe};

inline constexpr CrsKey kVignetteAmount = setting_key(A::LensVignetteAmount, G::kLensVignette);
inline constexpr CrsKey kVignetteMidpoint = setting_key(A::LensVignetteMidpoint, G::kLensVignette);

// vertical, horizontal, rotate, aspect, scale, offset x, offset y
inline constexpr std::array<CrsKey, 7> kPerspective{
    {setting_key(A::TransformVertical, G::kTransform),
     setting_key(A::TransformHorizontal, G::kTransform),
     setting_key(A::TransformRotate, G::kTransform), setting_key(A::TransformAspect, G::kTransform),
     setting_key(A::TransformScale, G::kTransform), setting_key(A::TransformOffsetX, G::kTransform),
     setting_key(A::TransformOffsetY, G::kTransform)}};

inline constexpr CrsKey kPostCropAmount = setting_key(A::VignetteAmount, G::kPostCropVignette);
inline constexpr CrsKey kPostCropMidpoint = setting_key(A::VignetteMidpoint, G::kPostCropVignette);
inline constexpr CrsKey kPostCropRoundness{"PostCropVignetteRoundness", 100, G::kPostCropVignette};
inline constexpr CrsKey kPostCropFeather = setting_key(A::VignetteFeather, G::kPostCropVignette);
inline constexpr CrsKey kPostCropHighlights{"PostCropVignetteHighlightContrast", 100,
                                            G::kPostCropVignette};

inline constexpr CrsKey kGrainAmount = setting_key(A::GrainAmount, G::kGrain);
inline constexpr CrsKey kGrainSize = setting_key(A::GrainSize, G::kGrain);
inline constexpr CrsKey kGrainFrequency = setting_key(A::GrainRoughness, G::kGrain);

// red hue, red saturation, green hue, green saturation, blue hue, blue saturation, shadow tint
inline constexpr std::array<CrsKey, 7> kCalibration{
    {setting_key(A::RedPrimaryHue, G::kCalibration),
     setting_key(A::RedPrimarySaturation, G::kCalibration),
     setting_key(A::GreenPrimaryHue, G::kCalibration),
     setting_key(A::GreenPrimarySaturation, G::kCalibration),
     setting_key(A::BluePrimaryHue, G::kCalibration),
     setting_key(A::BluePrimarySaturation, G::kCalibration),
     setting_key(A::ShadowTint, G::kCalibration)}};

// left, top, right, bottom, angle
inline constexpr std::array<CrsKey, 5> kCrop{{{"CropLeft", 1, G::kCrop},
                                              {"CropTop", 1, G::kCrop},
                                              {"CropRight", 1, G::kCrop},
                                              {"CropBottom", 1, G::kCrop},
                                              {"CropAngle", 1, G::kCrop}}};
}  // namespace crs_keys

// Every row of the table once (125 rows), built on first use.
std::span<const CrsKey> crs_key_table();
// The row of a key, or null.
const CrsKey* find_crs_key(std::string_view key);

// The 37 keys that carry no develop setting; an application of settings counts them as seen
// before it reads anything.
std::span<const std::string_view> no_setting_keys();

// The reading context of one application of settings: the properties and every key asked for.
struct CrsReader {
  const CrsProperties& settings;
  std::set<std::string, std::less<>> seen;

  explicit CrsReader(const CrsProperties& properties) : settings(properties) {}
  // A context whose seen set starts with no_setting_keys.
  static CrsReader for_application(const CrsProperties& properties);
  void mark(std::string_view key) { seen.emplace(key); }
  const std::string* find(std::string_view key) const;
};

// The pieces of a Camera Raw list text between separators, each trimmed of white space; empty
// pieces are kept (a text without separator is one piece).
std::vector<std::string_view> split_crs_list(std::string_view text, char separator = ',');

// Trimmed, parsed as a 32-bit float ("Invalid {key}: {reason}"), finite ("Non-finite {key}").
// Nothing when absent. Does not touch seen.
base::Result<std::optional<float>> read_crs_number(const CrsProperties& settings,
                                                   std::string_view key);
// 1/true or 0/false, ASCII case ignored, white space trimmed ("Invalid boolean {key}"); nothing
// when absent or blank.
base::Result<std::optional<bool>> read_crs_bool(const CrsProperties& settings,
                                                std::string_view key);
// Marks the key seen; a present value divided by the scale must lie within lo..hi (ends
// included; "{key} is outside supported range") and replaces the slot.
base::Status read_crs_scaled(CrsReader& reader, const CrsKey& row, float& slot, float lo, float hi);
// A signed slider: -1..1, or -8..8 stops for Exposure2012; the Auto Tone placeholder is marked
// seen and skipped.
base::Status read_crs_signed(CrsReader& reader, const CrsKey& row, float& slot);
// The key of one of the eight basic tone settings Auto tone measures.
bool is_auto_tone_key(std::string_view key);
// One of the eight basic tone keys holding -999999 while AutoTone is true.
base::Result<bool> is_auto_tone_placeholder(const CrsProperties& settings, std::string_view key);
// A present, finite value above zero ("Invalid {key}"). Subnormal values are refused: they are
// no real measure, and dividing by one overflows.
base::Result<float> read_crs_positive(const CrsProperties& settings, std::string_view key);

// The value as Camera Raw writes it: value × scale with exactly `decimals` digits after the
// point, a zero never signed, "+" before a positive value when `plus` is set.
std::string crs_number_text(const CrsKey& row, float value, std::uint16_t decimals, bool plus);
// Appends (row key, crs_number_text) to the list.
void format_crs_number(std::vector<CrsPair>& out, const CrsKey& row, float value,
                       std::uint16_t decimals, bool plus);
// "True" for 1 or true (ASCII case ignored, white space and double quotes stripped), else
// "False".
std::string_view crs_bool_text(std::optional<std::string_view> text);
// A profile or look amount, a fraction 0..2 ("Invalid Profile Amount {text}", "Profile Amount
// {text} is outside 0–200%").
base::Result<float> parse_profile_amount(std::string_view text);

// The recipe crop (left, top, right, bottom in the straightened image) and straighten angle.
struct RecipeCrop {
  std::array<float, 4> crop{0.0f, 0.0f, 1.0f, 1.0f};
  float straighten = 0.0f;
};

// Lightroom's crop keys (a rectangle of the unstraightened image turned by `angle`) to the
// recipe's crop, for an image of w × h; nothing when they describe no valid crop.
std::optional<RecipeCrop> recipe_crop_from_crs(const std::array<float, 4>& edges, float angle,
                                               float w, float h);
// Each side at least 0.0099 but shorter than 0.01 widened to just over 0.01.
std::array<float, 4> widen_narrow_crop(std::array<float, 4> crop);

}  // namespace trevanoke::interop
