// A mask for preview tests and benchmarks: a linear gradient over the top half of the photo
// with its own exposure.
#pragma once

#include <utility>

#include "trevanoke/model/mask.h"

namespace trevanoke::engine::testing {

inline model::MaskGroup sky_mask(float exposure) {
  model::MaskComponent gradient;
  gradient.shape = model::MaskShape::Linear{{0.5f, 0.0f}, {0.5f, 0.5f}};
  model::MaskGroup group;
  group.components.push_back(std::move(gradient));
  group.adjust.exposure = exposure;
  return group;
}

}  // namespace trevanoke::engine::testing
