// CIELAB of linear sRGB (D65 white) and the CIEDE2000 colour difference, in double precision.
#pragma once

#include <array>

namespace trevanoke::colour {

using Lab = std::array<double, 3>;

// (L*, a*, b*) of a linear sRGB colour relative to the D65 white (0.95047, 1, 1.08883); no
// clamping inside.
Lab lab_from_linear_srgb(const std::array<double, 3>& rgb);

// The CIEDE2000 difference (CIE 142-2001, kL = kC = kH = 1), hue angles in degrees.
double delta_e_2000(const Lab& a, const Lab& b);

}  // namespace trevanoke::colour
