// The 13 sliders an editing profile predicts, in the one order every model, sample and
// prediction uses, with the fixed constants of each: the clamp range of a prediction, the scale
// and weight of the validation score, and the value that stands in for a non-finite prediction.
// Temperature is held in mireds (1,000,000 divided by the temperature in kelvin).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace pelquora::ai_adjust {

inline constexpr std::size_t kSliderCount = 13;
// Sliders 11 and 12 are the white balance: learned only from samples with a usable raw balance.
inline constexpr std::size_t kTemperatureSlider = 11;
inline constexpr std::size_t kTintSlider = 12;
// 1,000,000 / 5500 K as a 32-bit float.
inline constexpr float kNeutralTemperatureMired = 181.81818f;

struct SliderTarget {
  std::string_view name;
  float min;
  float max;
  float score_scale;
  double score_weight;
  float non_finite;
};

inline constexpr std::array<SliderTarget, kSliderCount> kSliderTargets{{
    {"exposure", -3.0f, 3.0f, 2.5f, 2.5, 0.0f},
    {"contrast", -85.0f, 85.0f, 100.0f, 1.0, 0.0f},
    {"highlights", -100.0f, 100.0f, 100.0f, 1.3, 0.0f},
    {"shadows", -100.0f, 100.0f, 100.0f, 1.3, 0.0f},
    {"whites", -100.0f, 100.0f, 100.0f, 1.0, 0.0f},
    {"blacks", -100.0f, 100.0f, 100.0f, 1.0, 0.0f},
    {"texture", -50.0f, 50.0f, 100.0f, 1.0, 0.0f},
    {"clarity", -50.0f, 50.0f, 100.0f, 1.0, 0.0f},
    {"dehaze", -40.0f, 40.0f, 100.0f, 1.0, 0.0f},
    {"vibrance", -60.0f, 60.0f, 100.0f, 1.0, 0.0f},
    {"saturation", -50.0f, 50.0f, 100.0f, 1.0, 0.0f},
    {"temperature", 66.7f, 454.5f, 120.0f, 2.0, kNeutralTemperatureMired},
    {"tint", -80.0f, 80.0f, 100.0f, 1.5, 0.0f},
}};

using SliderValues = std::array<float, kSliderCount>;

// The value clamped to the slider's range; a non-finite value becomes the slider's stand-in.
inline float clamp_slider(std::size_t slider, float value) {
  const SliderTarget& t = kSliderTargets[slider];
  if (!(value == value) || value - value != 0.0f) return t.non_finite;
  return value < t.min ? t.min : (value > t.max ? t.max : value);
}

}  // namespace pelquora::ai_adjust
