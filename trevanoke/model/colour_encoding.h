// Output colour encodings of one linear sRGB colour (sRGB, Adobe RGB, ProPhoto RGB) and the
// shared Adobe Camera Raw 3 default tone curve.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/model/tone_curve.h"

namespace trevanoke::model {

// Output space codes as the export settings carry them: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto
// RGB; any other code is handled as Adobe RGB.
std::array<float, 3> convert_colour_value(std::uint8_t space,
                                          const std::array<float, 3>& linear_srgb);

// The 1025 points (i / 1024, y_i) of the ACR 3 default tone curve, built once and shared.
const std::vector<CurvePoint>& default_tone_curve();

}  // namespace trevanoke::model
