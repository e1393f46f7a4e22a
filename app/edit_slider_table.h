// The photo's slider edits: the rows that tie each field of `EditSliders` to the develop setting
// it moves (its code in the model's settings table), and the edit page's sliders, one declaration
// per shown slider: its setting, default, range, step and panel, and the label and value text the
// page shows.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "app/payloads.h"
#include "trevanoke/model/adjustments.h"

namespace pelquora::app {

using trevanoke::model::Adjustment;

// A range of slider values (the setting's value × its display scale).
struct SliderLimits {
  float lo = 0;
  float hi = 0;
};

// One field of `EditSliders` and the develop setting it holds, in the setting's display units
// (the units Camera Raw stores).
struct SliderRow {
  float EditSliders::*field = nullptr;
  Adjustment code{};  // on a raw photo
  // On a rendered photo, when it differs: white balance there is a relative shift.
  std::optional<Adjustment> rendered_code;
  // Lightroom's range of the value where it is narrower than the setting's own; values are held
  // to it so that Lightroom never reads a value it would refuse.
  std::optional<SliderLimits> lightroom;
  // The distance from neutral beyond which the value counts as an edit.
  float edited_above = 0.4f;

  Adjustment code_for(bool rendered) const {
    return rendered && rendered_code ? *rendered_code : code;
  }
  // The range values are held to: Lightroom's, or the setting's own range in slider units.
  SliderLimits limits(bool rendered) const {
    if (lightroom) return *lightroom;
    const auto& s = trevanoke::model::adjustment_info(code_for(rendered));
    return {s.min * s.display_scale, s.max * s.display_scale};
  }
};

// The tone and presence sliders, set one by one in this order and kept under their settings'
// Camera Raw keys.
inline constexpr std::array kToneSliderRows = {
    SliderRow{.field = &EditSliders::exposure,
              .code = Adjustment::Exposure,
              .lightroom = SliderLimits{-5, 5},
              .edited_above = 0.005f},
    SliderRow{.field = &EditSliders::contrast, .code = Adjustment::Contrast},
    SliderRow{.field = &EditSliders::highlights, .code = Adjustment::Highlights},
    SliderRow{.field = &EditSliders::shadows, .code = Adjustment::Shadows},
    SliderRow{.field = &EditSliders::whites, .code = Adjustment::Whites},
    SliderRow{.field = &EditSliders::blacks, .code = Adjustment::Blacks},
    SliderRow{.field = &EditSliders::vibrance, .code = Adjustment::Vibrance},
    SliderRow{.field = &EditSliders::saturation, .code = Adjustment::Saturation},
    SliderRow{.field = &EditSliders::texture, .code = Adjustment::Texture},
    SliderRow{.field = &EditSliders::clarity, .code = Adjustment::Clarity},
    SliderRow{.field = &EditSliders::dehaze, .code = Adjustment::Dehaze},
};

// The white balance: kelvin and tint on a raw photo, relative shifts on a rendered one.
inline constexpr std::array kWhiteBalanceSliderRows = {
    SliderRow{.field = &EditSliders::temperature,
              .code = Adjustment::Temperature,
              .rendered_code = Adjustment::IncrementalTemperature},
    SliderRow{.field = &EditSliders::tint,
              .code = Adjustment::Tint,
              .rendered_code = Adjustment::IncrementalTint},
};

// The straighten angle, which travels with the crop.
inline constexpr SliderRow kStraightenSliderRow{.field = &EditSliders::straighten,
                                                .code = Adjustment::Straighten};

// The row of a setting among all the rows above (by its raw or rendered code), or null.
inline const SliderRow* find_slider_row(Adjustment code) {
  auto matches = [code](const SliderRow& r) { return r.code == code || r.rendered_code == code; };
  for (const SliderRow& r : kToneSliderRows) {
    if (matches(r)) return &r;
  }
  for (const SliderRow& r : kWhiteBalanceSliderRows) {
    if (matches(r)) return &r;
  }
  return matches(kStraightenSliderRow) ? &kStraightenSliderRow : nullptr;
}

// The panel of the edit page a slider sits in, in the order the page shows them.
enum class SliderPanel { kCrop, kLight, kColor };

// How a slider's value reads beside its label.
enum class SliderText {
  kSigned,   // "+12", "-0.35": two decimals for a step below 1, whole numbers else
  kKelvin,   // "5600 K"
  kDegrees,  // "+1.5°"
};

// The colour of a slider's track.
enum class SliderTrack { kPlain, kTemperature, kTint };

// The range a slider moves in, its step and the text of its value.
struct SliderScale {
  double min = 0;
  double max = 0;
  double step = 1;
  SliderText text = SliderText::kSigned;
};

struct SliderDeclaration {
  Adjustment code{};       // the setting the slider moves (its row gives the `EditSliders` field)
  std::string_view label;  // the text beside it
  std::string_view control_id;
  SliderPanel panel = SliderPanel::kLight;
  // The value a reset goes back to: `default_value`, or the photo's own value of the field
  // `default_from` when there is one (white balance resets to the camera's as-shot values).
  double default_value = 0;
  std::optional<std::string_view> default_from;
  SliderScale raw;  // on a raw photo
  // On a rendered photo (JPEG, TIFF, ...), when it differs: white balance there is a relative
  // shift, not a colour temperature.
  std::optional<SliderScale> rendered;
  SliderTrack track = SliderTrack::kPlain;
};

inline constexpr SliderScale kPercentScale{-100, 100, 1, SliderText::kSigned};

inline constexpr std::array kEditSliderDeclarations = {
    SliderDeclaration{.code = Adjustment::Straighten,
                      .label = "Straighten",
                      .control_id = "sl-straighten",
                      .panel = SliderPanel::kCrop,
                      .raw = {-15, 15, 0.1, SliderText::kDegrees}},
    SliderDeclaration{.code = Adjustment::Exposure,
                      .label = "Exposure",
                      .control_id = "sl-exposure",
                      .raw = {-3, 3, 0.05, SliderText::kSigned}},
    SliderDeclaration{.code = Adjustment::Contrast,
                      .label = "Contrast",
                      .control_id = "sl-contrast",
                      .raw = kPercentScale},
    SliderDeclaration{.code = Adjustment::Highlights,
                      .label = "Highlights",
                      .control_id = "sl-highlights",
                      .raw = kPercentScale},
    SliderDeclaration{.code = Adjustment::Shadows,
                      .label = "Shadows",
                      .control_id = "sl-shadows",
                      .raw = kPercentScale},
    SliderDeclaration{.code = Adjustment::Whites,
                      .label = "Whites",
                      .control_id = "sl-whites",
                      .raw = kPercentScale},
    SliderDeclaration{.code = Adjustment::Blacks,
                      .label = "Blacks",
                      .control_id = "sl-blacks",
                      .raw = kPercentScale},
    SliderDeclaration{.code = Adjustment::Temperature,
                      .label = "Temp",
                      .control_id = "sl-temp",
                      .panel = SliderPanel::kColor,
                      .default_from = "asShotTemperature",
                      .raw = {2400, 12000, 50, SliderText::kKelvin},
                      .rendered = kPercentScale,
                      .track = SliderTrack::kTemperature},
    SliderDeclaration{.code = Adjustment::Tint,
                      .label = "Tint",
                      .control_id = "sl-tint",
                      .panel = SliderPanel::kColor,
                      .default_from = "asShotTint",
                      .raw = {-120, 120, 1, SliderText::kSigned},
                      .rendered = kPercentScale,
                      .track = SliderTrack::kTint},
    SliderDeclaration{.code = Adjustment::Vibrance,
                      .label = "Vibrance",
                      .control_id = "sl-vibrance",
                      .panel = SliderPanel::kColor,
                      .raw = kPercentScale},
    SliderDeclaration{.code = Adjustment::Saturation,
                      .label = "Saturation",
                      .control_id = "sl-saturation",
                      .panel = SliderPanel::kColor,
                      .raw = kPercentScale},
};

}  // namespace pelquora::app
