// The develop settings a slider moves, declared once: each setting's code, name, label, the
// recipe field it addresses, its range, how its value reads (display scale and decimals) and its
// Camera Raw key with the decimals Camera Raw writes. The facade's adjustment table, the recipe's
// setting codes, the Camera Raw key tables and the application's slider rows all read this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// The setting codes, in code order (the saved form and the bridge use the numbers).
enum class Adjustment : std::uint8_t {
  // Stored, shown and written at scale 1 with two decimals: 1.25 is written to Camera Raw as
  // +1.25. A new setting belongs at the end of the list, because inserting one here would renumber
  // every later code.
  Exposure,
  // Stored as a fraction of -1..1 and scaled by 100, so 0.25 reads 25 and is written as +25. Most
  // two-sided settings below follow this pattern.
  Contrast,
  Highlights,
  Shadows,
  Whites,
  Blacks,
  // Texture, Clarity and Dehaze live in the recipe's effects and have no auto tone role, though
  // the settings on both sides of them do. Ask has(kAutoTone) instead of testing a range of codes.
  Texture,
  Clarity,
  Dehaze,
  Vibrance,
  Saturation,
  // An absolute value of 2000..50000, written without a plus. It shares the label "Temp" with
  // IncrementalTemperature but has its own field, so a label does not identify a setting.
  Temperature,
  // Runs over -150..150, wider than the -100..100 of IncrementalTint, so a value cannot be moved
  // between the two without checking its range.
  Tint,
  // A relative value around 0 kept in a separate field from Temperature. Both pairs of temperature
  // and tint carry kWhiteBalance.
  IncrementalTemperature,
  IncrementalTint,
  // Has no Camera Raw key, so the 0 and false that follow the empty key in its row describe no
  // written value.
  Straighten,
  // The one setting scaled by 150: a stored 0.4 reads 60, and the full 1 reads 150. Code that
  // assumes 100 for every fraction would be wrong here.
  SharpeningAmount,
  // Starts at 0.5, so zero is out of range. It is written with a plus although it cannot be
  // negative: 1 becomes +1.0.
  SharpeningRadius,
  SharpeningDetail,
  SharpeningMasking,
  // The amount is a direct member of the recipe, while its detail and contrast are in effects.
  // Color noise is split in the same way.
  LuminanceNoise,
  LuminanceDetail,
  LuminanceContrast,
  ColorNoise,
  ColorNoiseDetail,
  ColorNoiseSmoothness,
  // Its field is in ai_denoise and it has no Camera Raw key, so it cannot be found by a search
  // over crs_key.
  AiDenoiseAmount,
  // Its key is PostCropVignetteAmount. The key "VignetteAmount" belongs to LensVignetteAmount, so
  // matching a key against the code's name would pick the wrong setting.
  VignetteAmount,
  VignetteMidpoint,
  VignetteFeather,
  GrainAmount,
  GrainSize,
  // The key is GrainFrequency, another case where it cannot be derived from the name.
  GrainRoughness,
  TransformVertical,
  TransformHorizontal,
  // Stored at scale 1 with one decimal, unlike its neighbours: 2.5 reads 2.5 and is written as
  // +2.5.
  TransformRotate,
  TransformAspect,
  // Neutral at a stored 1, which reads 100. The range of 0.5..1.5 keeps the factor away from zero.
  TransformScale,
  // Both offsets are shown without decimals but written with two: 0.123 reads 12 and is written as
  // +12.30. Rewriting the key from the shown text would lose the fraction.
  TransformOffsetX,
  TransformOffsetY,
  // Runs over 0..2, so a stored 1 reads 100 and the upper end reads 200. LensVignetting has the
  // same range.
  LensDistortion,
  LensVignetting,
  // Two-sided, unlike LensDistortion, and kept in a field of its own, so the two can be set
  // independently.
  ManualDistortion,
  LensVignetteAmount,
  LensVignetteMidpoint,
  ShadowTint,
  // The six primary settings share effects.calibration: the first index is red, green or blue as
  // 0, 1 or 2, and the second is 0 for hue and 1 for saturation. BluePrimarySaturation is
  // therefore [2][1].
  RedPrimaryHue,
  RedPrimarySaturation,
  GreenPrimaryHue,
  GreenPrimarySaturation,
  BluePrimaryHue,
  BluePrimarySaturation,
  // The four parametric settings are elements 0 to 3 of effects.parametric, in the order from
  // shadows to highlights. Highlights and Shadows near the top of this list stand the other way
  // round, so the two groups cannot be paired by offset.
  ParametricShadows,
  ParametricDarks,
  ParametricLights,
  ParametricHighlights,
  CurveSaturation,
  // Runs over 0.1..4 at scale 1 and so stays above zero. It has no Camera Raw key.
  Midtone,
  GradingBlending,
  // The last code, 59. Its key is SplitToningBalance, whereas GradingBlending before it uses a
  // ColorGrade key.
  GradingBalance,
};

// A new setting needs an enumerator, a table row, this count and kSettingCodeCount changed
// together. The assertion below ties the two counts, and the one after the table catches a missing
// row.
inline constexpr int kAdjustmentCount = 60;
static_assert(kAdjustmentCount == kSettingCodeCount);

// What a setting takes part in besides its own slider.
enum AdjustmentRole : std::uint8_t {
  // Has no bit set, so has(kNoRole) is false for every row; compare roles with 0 to find settings
  // without a role.
  kNoRole = 0,
  // The roles are separate bits and can be combined in one row, so a further role would take the
  // value 4, not 3.
  kAutoTone = 1,      // Auto tone measures it (Camera Raw's AutoTone covers its key)
  kWhiteBalance = 2,  // part of the white balance: moving it re-resolves the multipliers
};

// The rows are filled by position, so the order of these members is the order of the table's
// columns. Swapping two members of the same type, such as min and max, would still compile and
// silently exchange their values.
struct AdjustmentInfo {
  Adjustment code{};
  std::string_view name;   // the code's name, "Exposure"
  std::string_view label;  // the slider's label, "Exposure"
  // Returns a reference into the recipe it is given. A function is used because a pointer to
  // member cannot name a nested member or an array element such as effects.parametric[2]. It is
  // null in a default-made row, on which value() must not be called.
  float& (*field)(Recipe&) = nullptr;
  // Both bounds are in stored units, before display_scale: SharpeningAmount has max 1 although it
  // reads up to 150. The accessors below do not clamp to them.
  float min = 0;
  float max = 0;
  // The shown value is value × display_scale with `decimals` digits; Camera Raw stores the same
  // scaled value.
  float display_scale = 1;
  int decimals = 0;
  // True in exactly the rows whose min is negative, so keep the two in step when a range changes.
  bool is_signed = false;
  std::string_view crs_key;  // empty: no Camera Raw key of its own
  // Kept apart from decimals because the two can differ, as they do for TransformOffsetX with 0
  // shown and 2 written.
  std::uint16_t crs_decimals = 0;
  bool crs_plus = false;  // Camera Raw writes "+" before a positive value
  // A set of AdjustmentRole bits, held as a plain integer so that several can be joined with |.
  // Test it through has().
  std::uint8_t roles = kNoRole;

  // The reference stays tied to the recipe passed in: writing through it changes that recipe, and
  // it must not be kept longer than the recipe lives.
  float& value(Recipe& r) const { return field(r); }
  // field takes a mutable recipe, hence the cast. This is sound because the table's functions only
  // form a reference and write nothing, and the result is const again; a field function that
  // modified the recipe would break it.
  const float& value(const Recipe& r) const { return field(const_cast<Recipe&>(r)); }
  // Given several bits at once, it would answer true if any of them is set, not only if all are.
  bool has(AdjustmentRole role) const { return (roles & role) != 0; }
};

// The path is pasted in as text, so it can name nested members and indices:
// effects.calibration[0][1] becomes r.effects.calibration[0][1]. The lambda captures nothing,
// which lets it convert to the plain function pointer in field.
#define TREVANOKE_SETTING(path) [](Recipe& r) -> float& { return r.path; }

// Every setting once, in code order.
inline constexpr std::array<AdjustmentInfo, kAdjustmentCount> kAdjustments = {{
    // clang-format off
    //  code                        name                      label         field                                min    max      scale dec signed Camera Raw key                  dec plus  roles
    {Adjustment::Exposure,          "Exposure",               "Exposure",   TREVANOKE_SETTING(exposure),          -8,    8,       1,   2, true,  "Exposure2012",                   2, true,  kAutoTone},
    {Adjustment::Contrast,          "Contrast",               "Contrast",   TREVANOKE_SETTING(contrast),          -1,    1,     100,   0, true,  "Contrast2012",                   0, true,  kAutoTone},
    {Adjustment::Highlights,        "Highlights",             "Highlights", TREVANOKE_SETTING(highlights),        -1,    1,     100,   0, true,  "Highlights2012",                 0, true,  kAutoTone},
    {Adjustment::Shadows,           "Shadows",                "Shadows",    TREVANOKE_SETTING(shadows),           -1,    1,     100,   0, true,  "Shadows2012",                    0, true,  kAutoTone},
    {Adjustment::Whites,            "Whites",                 "Whites",     TREVANOKE_SETTING(whites),            -1,    1,     100,   0, true,  "Whites2012",                     0, true,  kAutoTone},
    {Adjustment::Blacks,            "Blacks",                 "Blacks",     TREVANOKE_SETTING(blacks),            -1,    1,     100,   0, true,  "Blacks2012",                     0, true,  kAutoTone},
    {Adjustment::Texture,           "Texture",                "Texture",    TREVANOKE_SETTING(effects.texture),   -1,    1,     100,   0, true,  "Texture",                        0, true,  kNoRole},
    {Adjustment::Clarity,           "Clarity",                "Clarity",    TREVANOKE_SETTING(effects.clarity),   -1,    1,     100,   0, true,  "Clarity2012",                    0, true,  kNoRole},
    {Adjustment::Dehaze,            "Dehaze",                 "Dehaze",     TREVANOKE_SETTING(effects.dehaze),    -1,    1,     100,   0, true,  "Dehaze",                         0, true,  kNoRole},
    {Adjustment::Vibrance,          "Vibrance",               "Vibrance",   TREVANOKE_SETTING(vibrance),          -1,    1,     100,   0, true,  "Vibrance",                       0, true,  kAutoTone},
    {Adjustment::Saturation,        "Saturation",             "Saturation", TREVANOKE_SETTING(saturation),        -1,    1,     100,   0, true,  "Saturation",                     0, true,  kAutoTone},
    {Adjustment::Temperature,       "Temperature",            "Temp",       TREVANOKE_SETTING(temperature),     2000, 50000,     1,   0, false, "Temperature",                    0, false, kWhiteBalance},
    {Adjustment::Tint,              "Tint",                   "Tint",       TREVANOKE_SETTING(tint),            -150,  150,      1,   0, true,  "Tint",                           0, true,  kWhiteBalance},
    {Adjustment::IncrementalTemperature, "IncrementalTemperature", "Temp", TREVANOKE_SETTING(incremental_temperature), -100, 100, 1, 0, true, "IncrementalTemperature",        0, true,  kWhiteBalance},
    {Adjustment::IncrementalTint,   "IncrementalTint",        "Tint",       TREVANOKE_SETTING(incremental_tint),  -100,  100,      1,   0, true,  "IncrementalTint",                0, true,  kWhiteBalance},
    {Adjustment::Straighten,        "Straighten",             "Angle",      TREVANOKE_SETTING(straighten),         -45,   45,      1,   2, true,  "",                               0, false, kNoRole},
    {Adjustment::SharpeningAmount,  "SharpeningAmount",       "Amount",     TREVANOKE_SETTING(sharpening),           0,    1,    150,   0, false, "Sharpness",                      0, false, kNoRole},
    {Adjustment::SharpeningRadius,  "SharpeningRadius",       "Radius",     TREVANOKE_SETTING(sharpening_radius), 0.5f,    3,      1,   1, false, "SharpenRadius",                  1, true,  kNoRole},
    {Adjustment::SharpeningDetail,  "SharpeningDetail",       "Detail",     TREVANOKE_SETTING(sharpening_detail),    0,    1,    100,   0, false, "SharpenDetail",                  0, false, kNoRole},
    {Adjustment::SharpeningMasking, "SharpeningMasking",      "Masking",    TREVANOKE_SETTING(sharpening_masking),   0,    1,    100,   0, false, "SharpenEdgeMasking",             0, false, kNoRole},
    {Adjustment::LuminanceNoise,    "LuminanceNoise",         "Luminance",  TREVANOKE_SETTING(noise_luma),           0,    1,    100,   0, false, "LuminanceSmoothing",             0, false, kNoRole},
    {Adjustment::LuminanceDetail,   "LuminanceDetail",        "Detail",     TREVANOKE_SETTING(effects.luma_detail),  0,    1,    100,   0, false, "LuminanceNoiseReductionDetail",  0, false, kNoRole},
    {Adjustment::LuminanceContrast, "LuminanceContrast",      "Contrast",   TREVANOKE_SETTING(effects.luma_contrast), 0,   1,    100,   0, false, "LuminanceNoiseReductionContrast", 0, false, kNoRole},
    {Adjustment::ColorNoise,        "ColorNoise",             "Color",      TREVANOKE_SETTING(noise_chroma),         0,    1,    100,   0, false, "ColorNoiseReduction",            0, false, kNoRole},
    {Adjustment::ColorNoiseDetail,  "ColorNoiseDetail",       "Detail",     TREVANOKE_SETTING(effects.chroma_detail), 0,   1,    100,   0, false, "ColorNoiseReductionDetail",      0, false, kNoRole},
    {Adjustment::ColorNoiseSmoothness, "ColorNoiseSmoothness", "Smoothness", TREVANOKE_SETTING(effects.chroma_smoothness), 0, 1, 100,  0, false, "ColorNoiseReductionSmoothness",  0, false, kNoRole},
    {Adjustment::AiDenoiseAmount,   "AiDenoiseAmount",        "Amount",     TREVANOKE_SETTING(ai_denoise.amount),    0,    1,    100,   0, false, "",                               0, false, kNoRole},
    {Adjustment::VignetteAmount,    "VignetteAmount",         "Amount",     TREVANOKE_SETTING(effects.vignette),    -1,    1,    100,   0, true,  "PostCropVignetteAmount",         0, true,  kNoRole},
    {Adjustment::VignetteMidpoint,  "VignetteMidpoint",       "Midpoint",   TREVANOKE_SETTING(effects.vignette_midpoint), 0, 1,  100,   0, false, "PostCropVignetteMidpoint",       0, false, kNoRole},
    {Adjustment::VignetteFeather,   "VignetteFeather",        "Feather",    TREVANOKE_SETTING(effects.vignette_feather), 0, 1,   100,   0, false, "PostCropVignetteFeather",        0, false, kNoRole},
    {Adjustment::GrainAmount,       "GrainAmount",            "Amount",     TREVANOKE_SETTING(effects.grain),        0,    1,    100,   0, false, "GrainAmount",                    0, false, kNoRole},
    {Adjustment::GrainSize,         "GrainSize",              "Size",       TREVANOKE_SETTING(effects.grain_size),   0,    1,    100,   0, false, "GrainSize",                      0, false, kNoRole},
    {Adjustment::GrainRoughness,    "GrainRoughness",         "Roughness",  TREVANOKE_SETTING(effects.grain_roughness), 0, 1,    100,   0, false, "GrainFrequency",                 0, false, kNoRole},
    {Adjustment::TransformVertical, "TransformVertical",      "Vertical",   TREVANOKE_SETTING(transform.vertical),  -1,    1,    100,   0, true,  "PerspectiveVertical",            0, true,  kNoRole},
    {Adjustment::TransformHorizontal, "TransformHorizontal",  "Horizontal", TREVANOKE_SETTING(transform.horizontal), -1,   1,    100,   0, true,  "PerspectiveHorizontal",          0, true,  kNoRole},
    {Adjustment::TransformRotate,   "TransformRotate",        "Rotate",     TREVANOKE_SETTING(transform.rotate),   -10,   10,      1,   1, true,  "PerspectiveRotate",              1, true,  kNoRole},
    {Adjustment::TransformAspect,   "TransformAspect",        "Aspect",     TREVANOKE_SETTING(transform.aspect),    -1,    1,    100,   0, true,  "PerspectiveAspect",              0, true,  kNoRole},
    {Adjustment::TransformScale,    "TransformScale",         "Scale",      TREVANOKE_SETTING(transform.scale),   0.5f, 1.5f,    100,   0, false, "PerspectiveScale",               0, false, kNoRole},
    {Adjustment::TransformOffsetX,  "TransformOffsetX",       "Offset X",   TREVANOKE_SETTING(transform.offset_x),  -1,    1,    100,   0, true,  "PerspectiveX",                   2, true,  kNoRole},
    {Adjustment::TransformOffsetY,  "TransformOffsetY",       "Offset Y",   TREVANOKE_SETTING(transform.offset_y),  -1,    1,    100,   0, true,  "PerspectiveY",                   2, true,  kNoRole},
    {Adjustment::LensDistortion,    "LensDistortion",         "Distortion", TREVANOKE_SETTING(lens_distortion),      0,    2,    100,   0, false, "LensProfileDistortionScale",     0, false, kNoRole},
    {Adjustment::LensVignetting,    "LensVignetting",         "Vignetting", TREVANOKE_SETTING(lens_vignetting),      0,    2,    100,   0, false, "LensProfileVignettingScale",     0, false, kNoRole},
    {Adjustment::ManualDistortion,  "ManualDistortion",       "Amount",     TREVANOKE_SETTING(lens_manual_distortion), -1, 1,    100,   0, true,  "LensManualDistortionAmount",     0, true,  kNoRole},
    {Adjustment::LensVignetteAmount, "LensVignetteAmount",    "Amount",     TREVANOKE_SETTING(effects.lens_vignette), -1,  1,    100,   0, true,  "VignetteAmount",                 0, true,  kNoRole},
    {Adjustment::LensVignetteMidpoint, "LensVignetteMidpoint", "Midpoint",  TREVANOKE_SETTING(effects.lens_vignette_midpoint), 0, 1, 100, 0, false, "VignetteMidpoint",             0, false, kNoRole},
    {Adjustment::ShadowTint,        "ShadowTint",             "Tint",       TREVANOKE_SETTING(effects.shadow_tint), -1,    1,    100,   0, true,  "ShadowTint",                     0, true,  kNoRole},
    {Adjustment::RedPrimaryHue,     "RedPrimaryHue",          "Hue",        TREVANOKE_SETTING(effects.calibration[0][0]), -1, 1, 100,   0, true,  "RedHue",                         0, true,  kNoRole},
    {Adjustment::RedPrimarySaturation, "RedPrimarySaturation", "Saturation", TREVANOKE_SETTING(effects.calibration[0][1]), -1, 1, 100, 0, true,  "RedSaturation",                  0, true,  kNoRole},
    {Adjustment::GreenPrimaryHue,   "GreenPrimaryHue",        "Hue",        TREVANOKE_SETTING(effects.calibration[1][0]), -1, 1, 100,   0, true,  "GreenHue",                       0, true,  kNoRole},
    {Adjustment::GreenPrimarySaturation, "GreenPrimarySaturation", "Saturation", TREVANOKE_SETTING(effects.calibration[1][1]), -1, 1, 100, 0, true, "GreenSaturation",           0, true,  kNoRole},
    {Adjustment::BluePrimaryHue,    "BluePrimaryHue",         "Hue",        TREVANOKE_SETTING(effects.calibration[2][0]), -1, 1, 100,   0, true,  "BlueHue",                        0, true,  kNoRole},
    {Adjustment::BluePrimarySaturation, "BluePrimarySaturation", "Saturation", TREVANOKE_SETTING(effects.calibration[2][1]), -1, 1, 100, 0, true, "BlueSaturation",              0, true,  kNoRole},
    {Adjustment::ParametricShadows, "ParametricShadows",      "Shadows",    TREVANOKE_SETTING(effects.parametric[0]), -1,  1,    100,   0, true,  "ParametricShadows",              0, true,  kNoRole},
    {Adjustment::ParametricDarks,   "ParametricDarks",        "Darks",      TREVANOKE_SETTING(effects.parametric[1]), -1,  1,    100,   0, true,  "ParametricDarks",                0, true,  kNoRole},
    {Adjustment::ParametricLights,  "ParametricLights",       "Lights",     TREVANOKE_SETTING(effects.parametric[2]), -1,  1,    100,   0, true,  "ParametricLights",               0, true,  kNoRole},
    {Adjustment::ParametricHighlights, "ParametricHighlights", "Highlights", TREVANOKE_SETTING(effects.parametric[3]), -1, 1,    100,   0, true,  "ParametricHighlights",           0, true,  kNoRole},
    {Adjustment::CurveSaturation,   "CurveSaturation",        "Saturation", TREVANOKE_SETTING(curve_saturation),     0,    2,    100,   0, false, "CurveRefineSaturation",          0, false, kNoRole},
    {Adjustment::Midtone,           "Midtone",                "Midtone",    TREVANOKE_SETTING(midtone),           0.1f,    4,      1,   2, false, "",                               0, false, kNoRole},
    {Adjustment::GradingBlending,   "GradingBlending",        "Blending",   TREVANOKE_SETTING(effects.blending),     0,    1,    100,   0, false, "ColorGradeBlending",             0, false, kNoRole},
    {Adjustment::GradingBalance,    "GradingBalance",         "Balance",    TREVANOKE_SETTING(effects.balance),     -1,    1,    100,   0, true,  "SplitToningBalance",             0, true,  kNoRole},
    // clang-format on
}};

#undef TREVANOKE_SETTING

// The table is indexed by code: each row sits at its own code's place.
static_assert([] {
  // Runs while compiling, so a swapped, repeated or missing row stops the build. If the last row
  // were left out, the array would fill place 59 with a default row of code 0, which fails the
  // comparison. Names, labels and fields are not compared, so a row pointing at the wrong field
  // would pass.
  for (std::size_t i = 0; i < kAdjustments.size(); ++i) {
    if (static_cast<std::size_t>(kAdjustments[i].code) != i) return false;
  }
  return true;
}());

// A plain index that relies on the row order asserted above and does no range check. A number read
// from outside has to go through find_adjustment instead of being cast to Adjustment.
constexpr const AdjustmentInfo& adjustment_info(Adjustment code) {
  return kAdjustments[static_cast<std::size_t>(code)];
}

// The row of a numeric code, or null for a code outside 0..59.
constexpr const AdjustmentInfo* find_adjustment(int code) {
  // Both ends are tested before the cast, since -1 as a size_t would become a huge index. Code 59
  // gives the GradingBalance row and 60 gives null.
  if (code < 0 || code >= kAdjustmentCount) return nullptr;
  // Points into the constant table, so the caller never frees it and it stays valid for the whole
  // run.
  return &kAdjustments[static_cast<std::size_t>(code)];
}

}  // namespace trevanoke::model
