// The edit page's sliders, one declaration per field of `EditSliders`: its default, range, step
// and panel, and the label and value text the page shows.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace pelquora::app {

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
  std::string_view key;    // the `EditSliders` field the slider moves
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
    SliderDeclaration{.key = "straighten",
                      .label = "Straighten",
                      .control_id = "sl-straighten",
                      .panel = SliderPanel::kCrop,
                      .raw = {-15, 15, 0.1, SliderText::kDegrees}},
    SliderDeclaration{.key = "exposure",
                      .label = "Exposure",
                      .control_id = "sl-exposure",
                      .raw = {-3, 3, 0.05, SliderText::kSigned}},
    SliderDeclaration{
        .key = "contrast", .label = "Contrast", .control_id = "sl-contrast", .raw = kPercentScale},
    SliderDeclaration{.key = "highlights",
                      .label = "Highlights",
                      .control_id = "sl-highlights",
                      .raw = kPercentScale},
    SliderDeclaration{
        .key = "shadows", .label = "Shadows", .control_id = "sl-shadows", .raw = kPercentScale},
    SliderDeclaration{
        .key = "whites", .label = "Whites", .control_id = "sl-whites", .raw = kPercentScale},
    SliderDeclaration{
        .key = "blacks", .label = "Blacks", .control_id = "sl-blacks", .raw = kPercentScale},
    SliderDeclaration{.key = "temperature",
                      .label = "Temp",
                      .control_id = "sl-temp",
                      .panel = SliderPanel::kColor,
                      .default_from = "asShotTemperature",
                      .raw = {2400, 12000, 50, SliderText::kKelvin},
                      .rendered = kPercentScale,
                      .track = SliderTrack::kTemperature},
    SliderDeclaration{.key = "tint",
                      .label = "Tint",
                      .control_id = "sl-tint",
                      .panel = SliderPanel::kColor,
                      .default_from = "asShotTint",
                      .raw = {-120, 120, 1, SliderText::kSigned},
                      .rendered = kPercentScale,
                      .track = SliderTrack::kTint},
    SliderDeclaration{.key = "vibrance",
                      .label = "Vibrance",
                      .control_id = "sl-vibrance",
                      .panel = SliderPanel::kColor,
                      .raw = kPercentScale},
    SliderDeclaration{.key = "saturation",
                      .label = "Saturation",
                      .control_id = "sl-saturation",
                      .panel = SliderPanel::kColor,
                      .raw = kPercentScale},
};

}  // namespace pelquora::app
