// The facade's recipe operations: a photo's starting recipe, a saved recipe read back, and one
// slider set by its Adjustment code, with the adjustment table (labels, ranges, value texts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/facade_error.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/photo_facts.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core {

enum class Adjustment : std::uint8_t {
  Exposure,
  Contrast,
  Highlights,
  Shadows,
  Whites,
  Blacks,
  Texture,
  Clarity,
  Dehaze,
  Vibrance,
  Saturation,
  Temperature,
  Tint,
  IncrementalTemperature,
  IncrementalTint,
  Straighten,
  SharpeningAmount,
  SharpeningRadius,
  SharpeningDetail,
  SharpeningMasking,
  LuminanceNoise,
  LuminanceDetail,
  LuminanceContrast,
  ColorNoise,
  ColorNoiseDetail,
  ColorNoiseSmoothness,
  AiDenoiseAmount,
  VignetteAmount,
  VignetteMidpoint,
  VignetteFeather,
  GrainAmount,
  GrainSize,
  GrainRoughness,
  TransformVertical,
  TransformHorizontal,
  TransformRotate,
  TransformAspect,
  TransformScale,
  TransformOffsetX,
  TransformOffsetY,
  LensDistortion,
  LensVignetting,
  ManualDistortion,
  LensVignetteAmount,
  LensVignetteMidpoint,
  ShadowTint,
  RedPrimaryHue,
  RedPrimarySaturation,
  GreenPrimaryHue,
  GreenPrimarySaturation,
  BluePrimaryHue,
  BluePrimarySaturation,
  ParametricShadows,
  ParametricDarks,
  ParametricLights,
  ParametricHighlights,
  CurveSaturation,
  Midtone,
  GradingBlending,
  GradingBalance,
};

struct AdjustmentInfo {
  std::string_view name;   // the variant's name, "Exposure"
  std::string_view label;  // "Exposure"
  float min = 0;
  float max = 0;
  float display_scale = 1;
  int decimals = 0;
  bool is_signed = false;
};

inline constexpr int kAdjustmentCount = 60;
const AdjustmentInfo& adjustment_info(Adjustment code);

// "Contrast must be between -100 and +100".
std::string adjustment_range_message(Adjustment code);

struct DefaultRecipe {
  model::Recipe recipe;
  std::optional<std::string> note;
};

// What the develop settings model reads of the photo.
model::PhotoFacts model_facts_of(const OpenedPhoto& photo);

Result<DefaultRecipe> default_recipe_for_photo(const OpenedPhoto& photo,
                                               const RawDefaults& defaults);
Result<model::Recipe> load_saved_recipe(std::string_view json);
struct XmpRecipe {
  model::Recipe recipe;
  // The white-balance note of the settings, when there is one.
  std::vector<std::string> notes;
};

// Applies the Camera Raw settings of the photo's XMP to a copy of the recipe, for the photo and
// its camera profiles. With a decoded photo of it, settings given as Auto (Auto tone, Auto
// white balance, the automatic black-and-white mix) are measured on it through the context's
// measurement services; without one they follow the settings reader's own rules. A refusal
// leaves the caller's recipe as it was.
Result<XmpRecipe> apply_xmp_settings(const OpenedPhoto& photo, const model::Recipe& recipe,
                                     const interop::CrsSettings& settings,
                                     const DecodedPhoto* decoded = nullptr);

// The camera-profile services of the recipe operations (this build reads no profile files).
const model::ProfileServices& facade_profile_services();

// Changes the recipe in place; a refused value leaves it unchanged. A change confined to a
// switched-off panel switches that panel back on.
Status set_adjustment(const OpenedPhoto& photo, model::Recipe& recipe, Adjustment code,
                      float value);

}  // namespace trevanoke::core
