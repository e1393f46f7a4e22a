// The photo's slider edits that an editing profile's first eleven sliders predict, in the
// profile's own order (the order of `kSliderTargets`, which every model, sample and prediction
// keeps); the twelfth and thirteenth are the white balance. Reading a sample's targets and
// writing a prediction back both walk this list.
#pragma once

#include <array>
#include <cstddef>

#include "app/payloads.h"
#include "extensions/ai_adjust/slider_targets.h"

namespace pelquora::app::ai_adjust {

inline constexpr std::size_t kAiToneSliderCount = 11;
static_assert(kAiToneSliderCount == pelquora::ai_adjust::kTemperatureSlider);

inline constexpr std::array<float EditSliders::*, kAiToneSliderCount> kAiToneSliderFields = {
    &EditSliders::exposure, &EditSliders::contrast, &EditSliders::highlights, &EditSliders::shadows,
    &EditSliders::whites,   &EditSliders::blacks,   &EditSliders::texture,    &EditSliders::clarity,
    &EditSliders::dehaze,   &EditSliders::vibrance, &EditSliders::saturation};

}  // namespace pelquora::app::ai_adjust
