// The camera's response to a blackbody white and the as-shot temperature: the kelvin model that
// keeps a raw photo's temperature and channel multipliers in step when no camera profile can.
#pragma once

#include <array>
#include <utility>

#include "trevanoke/model/photo_details.h"

namespace trevanoke::model {

using Vec3 = std::array<float, 3>;

// The camera's response (camera RGB) to the Planckian white of temperature T (clamped to
// 2000..15000 K): Kim et al.'s cubic chromaticity, XYZ to linear sRGB, the inverse of the
// photo's camera matrix, divided by its per-channel scale.
Vec3 kelvin_multipliers(float kelvin, const PhotoColorData& photo);

// The temperature (2000..15000 in steps of 50) whose response best matches the as-shot
// multipliers, with tint 0; of equal errors the lower temperature wins.
std::pair<float, float> as_shot_temperature(const PhotoColorData& photo);

}  // namespace trevanoke::model
