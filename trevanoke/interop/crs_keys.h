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

namespace crs_keys {
using G = CrsGroup;
inline constexpr CrsKey kIncrementalTemperature{"IncrementalTemperature", 1, G::kWhiteBalance};
inline constexpr CrsKey kIncrementalTint{"IncrementalTint", 1, G::kWhiteBalance};
inline constexpr CrsKey kTemperature{"Temperature", 1, G::kWhiteBalance};
inline constexpr CrsKey kTint{"Tint", 1, G::kWhiteBalance};

inline constexpr CrsKey kExposure{"Exposure2012", 1, G::kExposure};
inline constexpr CrsKey kContrast{"Contrast2012", 100, G::kContrast};
inline constexpr CrsKey kHighlights{"Highlights2012", 100, G::kHighlights};
inline constexpr CrsKey kShadows{"Shadows2012", 100, G::kShadows};
inline constexpr CrsKey kWhites{"Whites2012", 100, G::kWhites};
inline constexpr CrsKey kBlacks{"Blacks2012", 100, G::kBlacks};
inline constexpr CrsKey kTexture{"Texture", 100, G::kTexture};
inline constexpr CrsKey kClarity{"Clarity2012", 100, G::kClarity};
inline constexpr CrsKey kDehaze{"Dehaze", 100, G::kDehaze};
inline constexpr CrsKey kVibrance{"Vibrance", 100, G::kVibrance};
inline constexpr CrsKey kSaturation{"Saturation", 100, G::kSaturation};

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
inline constexpr std::array<CrsKey, 4> kParametric{{{"ParametricShadows", 100, G::kParametric},
                                                    {"ParametricDarks", 100, G::kParametric},
                                                    {"ParametricLights", 100, G::kParametric},
                                                    {"ParametricHighlights", 100, G::kParametric}}};
inline constexpr CrsKey kCurveRefineSaturation{"CurveRefineSaturation", 100, G::kParametric};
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
inline constexpr CrsKey kSplitBalance{"SplitToningBalance", 100, G::kColorGrading};
inline constexpr CrsKey kGradeBlending{"ColorGradeBlending", 100, G::kColorGrading};
inline constexpr CrsKey kGlobalHue{"ColorGradeGlobalHue", 360, G::kColorGrading};
inline constexpr CrsKey kGlobalSat{"ColorGradeGlobalSat", 100, G::kColorGrading};
inline constexpr CrsKey kGlobalLum{"ColorGradeGlobalLum", 100, G::kColorGrading};
inline constexpr CrsKey kShadowHue{"SplitToningShadowHue", 360, G::kColorGrading};
inline constexpr CrsKey kHighlightHue{"SplitToningHighlightHue", 360, G::kColorGrading};
inline constexpr CrsKey kShadowSat{"SplitToningShadowSaturation", 100, G::kColorGrading};
inline constexpr CrsKey kHighlightSat{"SplitToningHighlightSaturation", 100, G::kColorGrading};
inline constexpr CrsKey kShadowLum{"ColorGradeShadowLum", 100, G::kColorGrading};
inline constexpr CrsKey kHighlightLum{"ColorGradeHighlightLum", 100, G::kColorGrading};

inline constexpr CrsKey kSharpness{"Sharpness", 150, G::kSharpening};
inline constexpr CrsKey kSharpenRadius{"SharpenRadius", 1, G::kSharpening};
inline constexpr CrsKey kSharpenDetail{"SharpenDetail", 100, G::kSharpening};
inline constexpr CrsKey kSharpenEdgeMasking{"SharpenEdgeMasking", 100, G::kSharpening};

inline constexpr CrsKey kLuminanceSmoothing{"LuminanceSmoothing", 100, G::kLumaNoise};
inline constexpr CrsKey kLumaDetail{"LuminanceNoiseReductionDetail", 100, G::kLumaNoise};
inline constexpr CrsKey kLumaContrast{"LuminanceNoiseReductionContrast", 100, G::kLumaNoise};
inline constexpr CrsKey kColorNoiseReduction{"ColorNoiseReduction", 100, G::kColorNoise};
inline constexpr CrsKey kChromaDetail{"ColorNoiseReductionDetail", 100, G::kColorNoise};
inline constexpr CrsKey kChromaSmoothness{"ColorNoiseReductionSmoothness", 100, G::kColorNoise};

inline constexpr CrsKey kLensDistortion{"LensProfileDistortionScale", 100, G::kLensAmounts};
inline constexpr CrsKey kLensVignetting{"LensProfileVignettingScale", 100, G::kLensAmounts};
inline constexpr CrsKey kLensManualDistortion{"LensManualDistortionAmount", 100, G::kLensAmounts};

inline constexpr CrsKey kDefringePurpleAmount{"DefringePurpleAmount", 20, G::kDefringe};
inline constexpr CrsKey kDefringeGreenAmount{"DefringeGreenAmount", 20, G::kDefringe};
inline constexpr CrsKey kDefringePurpleHueLo{"DefringePurpleHueLo", 100, G::kDefringe};
inline constexpr CrsKey kDefringeGreenHueLo{"DefringeGreenHueLo", 100, G::kDefringe};
inline constexpr CrsKey kDefringePurpleHueHi{"DefringePurpleHueHi", 100, G::kDefringe};
inline constexpr CrsKey kDefringeGreenHueHi{"DefringeGreenHueHi", 100, G::kDefringe};

inline constexpr CrsKey kVignetteAmount{"VignetteAmount", 100, G::kLensVignette};
inline constexpr CrsKey kVignetteMidpoint{"VignetteMidpoint", 100, G::kLensVignette};

// vertical, horizontal, rotate, aspect, scale, offset x, offset y
inline constexpr std::array<CrsKey, 7> kPerspective{{{"PerspectiveVertical", 100, G::kTransform},
                                                     {"PerspectiveHorizontal", 100, G::kTransform},
                                                     {"PerspectiveRotate", 1, G::kTransform},
                                                     {"PerspectiveAspect", 100, G::kTransform},
                                                     {"PerspectiveScale", 100, G::kTransform},
                                                     {"PerspectiveX", 100, G::kTransform},
                                                     {"PerspectiveY", 100, G::kTransform}}};

inline constexpr CrsKey kPostCropAmount{"PostCropVignetteAmount", 100, G::kPostCropVignette};
inline constexpr CrsKey kPostCropMidpoint{"PostCropVignetteMidpoint", 100, G::kPostCropVignette};
inline constexpr CrsKey kPostCropRoundness{"PostCropVignetteRoundness", 100, G::kPostCropVignette};
inline constexpr CrsKey kPostCropFeather{"PostCropVignetteFeather", 100, G::kPostCropVignette};
inline constexpr CrsKey kPostCropHighlights{"PostCropVignetteHighlightContrast", 100,
                                            G::kPostCropVignette};

inline constexpr CrsKey kGrainAmount{"GrainAmount", 100, G::kGrain};
inline constexpr CrsKey kGrainSize{"GrainSize", 100, G::kGrain};
inline constexpr CrsKey kGrainFrequency{"GrainFrequency", 100, G::kGrain};

// red hue, red saturation, green hue, green saturation, blue hue, blue saturation, shadow tint
inline constexpr std::array<CrsKey, 7> kCalibration{{{"RedHue", 100, G::kCalibration},
                                                     {"RedSaturation", 100, G::kCalibration},
                                                     {"GreenHue", 100, G::kCalibration},
                                                     {"GreenSaturation", 100, G::kCalibration},
                                                     {"BlueHue", 100, G::kCalibration},
                                                     {"BlueSaturation", 100, G::kCalibration},
                                                     {"ShadowTint", 100, G::kCalibration}}};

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
