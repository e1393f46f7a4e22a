// Output colour encodings of one linear sRGB colour: sRGB, Adobe RGB (1998) and ProPhoto RGB.
#pragma once

#include <array>
#include <cstdint>

namespace trevanoke::engine {

// Output space codes as the export settings carry them: 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto
// RGB; any other code is handled as Adobe RGB.
std::array<float, 3> convert_colour_value(std::uint8_t space,
                                          const std::array<float, 3>& linear_srgb);

}  // namespace trevanoke::engine
