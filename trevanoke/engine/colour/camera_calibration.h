// The Calibration panel's colour matrix: the hue and saturation shifts of the camera's red,
// green and blue primaries turned into one 3 × 3 matrix from measured coefficients, carried
// with the recipe's shadow tint.
#pragma once

#include <array>

#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {

struct Calibration {
  Matrix3 matrix = colour::kIdentity3;  // row-major; every row sums to 1
  float shadow_tint = 0.0f;
};

// The six values in the order red hue, red saturation, green hue, green saturation, blue hue,
// blue saturation (each clamped to -1..1). A value that is not a number adds nothing.
Calibration calibration_matrix(const std::array<float, 6>& values, float shadow_tint);

}  // namespace trevanoke::engine
