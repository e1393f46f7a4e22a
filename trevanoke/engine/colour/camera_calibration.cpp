/*
 * Turns six slider values into one colour matrix by interpolating measured coefficient sets. Each
 * slider picks the two sets around its value and adds its blend to six shared coefficients, from
 * which the matrix is assembled at the end.
 */
#include "trevanoke/engine/colour/camera_calibration.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

// For each primary (red, green, blue) and slider (hue, saturation): the coefficient sets
// measured at -1, -0.5, 0.5 and 1, six values c0..c5 each.
constexpr std::array<float, 144> kCalibrationResponses = {
    // red hue
    0.0257f, -0.1685f, 0.2119f, 0.0985f, -0.0398f, -0.2825f,  //
    0.0040f, -0.0857f, 0.1019f, 0.0506f, -0.0145f, -0.1443f,  //
    -0.0446f, 0.0866f, -0.1087f, -0.0354f, 0.0326f, 0.1309f,  //
    -0.0738f, 0.1752f, -0.2156f, -0.0786f, 0.0518f, 0.2664f,  //
    // red saturation
    -0.1960f, 0.2131f, 0.2123f, 0.0576f, 0.0569f, -0.3492f,    //
    -0.1063f, 0.1054f, 0.1039f, 0.0329f, 0.0339f, -0.1763f,    //
    0.0643f, -0.1029f, -0.1085f, -0.0169f, -0.0148f, 0.1614f,  //
    0.1455f, -0.2060f, -0.2114f, -0.0375f, -0.0406f, 0.3279f,  //
    // green hue
    -0.2924f, 0.0345f, -0.0296f, -0.1393f, 0.0177f, 0.3133f,  //
    -0.1550f, 0.0160f, -0.0179f, -0.0669f, 0.0150f, 0.1557f,  //
    0.1194f, -0.0144f, 0.0137f, 0.0810f, 0.0030f, -0.1671f,   //
    0.2611f, -0.0265f, 0.0288f, 0.1568f, -0.0050f, -0.3291f,  //
    // green saturation
    -0.3696f, 0.0381f, 0.0365f, 0.0095f, 0.0117f, -0.3949f,  //
    -0.1920f, 0.0186f, 0.0163f, 0.0087f, 0.0112f, -0.1985f,  //
    0.1531f, -0.0175f, -0.0208f, 0.0067f, 0.0082f, 0.1843f,  //
    0.3272f, -0.0335f, -0.0377f, 0.0124f, 0.0064f, 0.3774f,  //
    // blue hue
    0.3445f, -0.0652f, 0.0068f, -0.6632f, 0.3938f, -0.0512f,  //
    0.1616f, -0.0324f, 0.0038f, -0.3225f, 0.1996f, -0.0282f,  //
    -0.2003f, 0.0306f, -0.0067f, 0.3409f, -0.1808f, 0.0048f,  //
    -0.3802f, 0.0665f, -0.0078f, 0.6706f, -0.3789f, 0.0161f,  //
    // blue saturation
    -0.4030f, 0.0028f, 0.0029f, 0.3526f, 0.3545f, -0.0531f,    //
    -0.2086f, 0.0006f, 0.0000f, 0.1795f, 0.1817f, -0.0305f,    //
    0.1706f, 0.0007f, -0.0031f, -0.1633f, -0.1654f, 0.0116f,   //
    0.3629f, -0.0002f, -0.0044f, -0.3399f, -0.3308f, 0.0325f,  //
};

}  // namespace

Calibration calibration_matrix(const std::array<float, 6>& values, float shadow_tint) {
  // Slider contributions simply add up, so their order does not matter and all sliders at zero
  // leave the identity matrix.
  std::array<float, 6> acc{};
  for (std::size_t slider = 0; slider < 6; ++slider) {
    float v = values[slider];
    // Zero adds nothing; a value that is not a number would select no pair of sets.
    if (v == 0.0f || std::isnan(v)) continue;
    v = std::clamp(v, -1.0f, 1.0f);
    // Sets 0..3 sit at -1, -0.5, 0.5, 1; -1 stands for the implicit zero set at 0.
    int lower_set, upper_set;
    float lower_key, upper_key;
    // The four ranges meet at the measured points. For v = 0.75, sets 2 and 3 are mixed with t =
    // 0.5; for v = -0.25, set 1 is mixed half and half with the zero set.
    if (v >= 0.5f) {
      lower_set = 2, upper_set = 3, lower_key = 0.5f, upper_key = 1.0f;
    } else if (v >= 0.0f) {
      lower_set = -1, upper_set = 2, lower_key = 0.0f, upper_key = 0.5f;
    } else if (v >= -0.5f) {
      lower_set = 1, upper_set = -1, lower_key = -0.5f, upper_key = 0.0f;
    } else {
      lower_set = 0, upper_set = 1, lower_key = -1.0f, upper_key = -0.5f;
    }
    const float t = (v - lower_key) / (upper_key - lower_key);
    // A slider owns 4 sets of 6 values, so green hue, slider 2, starts at 48.
    const float* base = kCalibrationResponses.data() + slider * 24;
    for (int j = 0; j < 6; ++j) {
      const float lo = lower_set < 0 ? 0.0f : base[lower_set * 6 + j];
      const float hi = upper_set < 0 ? 0.0f : base[upper_set * 6 + j];
      // Red hue at 0.25 takes half of its 0.5 set, so c0 gains -0.0446 * 0.5 = -0.0223.
      acc[j] += lo + (hi - lo) * t;
    }
  }
  const auto& C = acc;
  Calibration out;
  // The middle column balances the other two: the first row is 1 + C[0] - (C[0] + C[3]) + C[3] =
  // 1. Equal red, green and blue therefore stay equal, and greys keep their value. A change to one
  // entry must be matched in its row.
  out.matrix = {1.0f + C[0], -(C[0] + C[3]), C[3],           C[1],       1.0f - (C[1] + C[4]),
                C[4],        C[2],           -(C[2] + C[5]), 1.0f + C[5]};
  out.shadow_tint = shadow_tint;
  return out;
}

}  // namespace trevanoke::engine
