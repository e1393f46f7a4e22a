// Smoothing a batch's predictions: photos taken close together that look alike (the same flash
// fact, at most 45 seconds apart, similar tone and colour) form runs, and each member's sliders
// move part of the way toward the run's median, more for white balance than for exposure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "extensions/ai_adjust/photo_features.h"
#include "extensions/ai_adjust/slider_targets.h"

namespace pelquora::ai_adjust {

struct SmoothingEntry {
  std::span<const float> features;
  std::optional<int64_t> capture_unix;
  FlashFact flash = FlashFact::kUnknown;
  SliderValues predicted{};
};

// The strength the auto-adjust run passes.
inline constexpr float kDefaultSmoothingStrength = 0.55f;

// One list of 13 values per entry, in the entries' order.
std::vector<SliderValues> smooth_predictions(std::span<const SmoothingEntry> entries,
                                             float strength);

}  // namespace pelquora::ai_adjust
