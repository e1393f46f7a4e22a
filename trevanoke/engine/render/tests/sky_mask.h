// Masks for preview tests and benchmarks: linear gradients with their own exposure, such as one
// over the top half of the photo.
#pragma once

#include <utility>

#include "trevanoke/model/mask.h"

namespace trevanoke::engine::testing {

// A linear gradient down the photo from full weight at height `from_y` to none at `to_y`
// (fractions of the height), with its own exposure.
inline model::MaskGroup gradient_mask(float from_y, float to_y, float exposure) {
  model::MaskComponent gradient;
  gradient.shape = model::MaskShape::Linear{{0.5f, from_y}, {0.5f, to_y}};
  model::MaskGroup group;
  group.components.push_back(std::move(gradient));
  group.adjust.exposure = exposure;
  return group;
}

inline model::MaskGroup sky_mask(float exposure) {
  return gradient_mask(0.0f, 0.5f, exposure);
}

}  // namespace trevanoke::engine::testing
