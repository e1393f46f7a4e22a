/*
 * Encodes one linear sRGB colour for output by taking it through a matrix into the wider space's
 * primaries (not for code 0), then clamping each channel to the 0..1 that the tabled powers cover,
 * applying the curve and clamping again.
 */
#include "trevanoke/engine/pixel/colour_encoding.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/pixel/pixel_math.h"

namespace trevanoke::engine {
namespace {

// std::clamp would pass a NaN through, so it is caught first.
float unit(float v) {
  return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

// The encodings take values in 0..1; their powers are tabled over the binades they reach there.
float adobe_encode(float v) {
  static const FixedPower power(0.45470694f, -12, 13);
  return power(v);
}
float prophoto_encode(float v) {
  static const FixedPower power(1.0f / 1.8f, -9, 10);
  // The line and the power meet at 2^-9, where both give 0.03125.
  return v < 0.001953125f ? 16.0f * v : power(v);
}

}  // namespace

std::array<float, 3> convert_colour_value(std::uint8_t space, const std::array<float, 3>& c) {
  std::array<float, 3> out;
  if (space == 0) {
    for (int i = 0; i < 3; ++i) out[i] = unit(srgb_encode(unit(c[i])));
    return out;
  }
  const auto [r, g, b] = c;
  if (space == 2) {
    const std::array<float, 3> lin = {0.5292804f * r + 0.330153f * g + 0.14056662f * b,
                                      0.09836622f * r + 0.8734639f * g + 0.028169824f * b,
                                      0.016875342f * r + 0.11765941f * g + 0.8654652f * b};
    for (int i = 0; i < 3; ++i) out[i] = unit(prophoto_encode(unit(lin[i])));
    return out;
  }
  // As in the matrix above, the rows sum to 1, so white stays white.
  const std::array<float, 3> lin = {0.7151256f * r + 0.2848744f * g, g,
                                    0.04116195f * g + 0.958838f * b};
  for (int i = 0; i < 3; ++i) out[i] = unit(adobe_encode(unit(lin[i])));
  return out;
}

}  // namespace trevanoke::engine
