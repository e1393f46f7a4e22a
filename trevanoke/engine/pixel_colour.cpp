#include "trevanoke/engine/pixel_colour.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel_math.h"

namespace trevanoke::engine {
namespace {

// The two powers of the sRGB transfer functions over the binades their arguments take from
// 0..1 (encode 0.0031308..1, decode (0.04045 + 0.055) / 1.055..1); anything else goes to
// std::pow.
const FixedPower& encode_power() {
  static const FixedPower power(0.41666666f, -9, 10);
  return power;
}
const FixedPower& decode_power() {
  static const FixedPower power(2.4f, -4, 5);
  return power;
}

}  // namespace

float srgb_encode(float v) {
  if (v <= 0.0031308f) return 12.92f * v;
  // std::max(NaN, 0) keeps the NaN's place as the first operand: max(v, 0) with v NaN is 0.
  const float m = v > 0.0f ? v : 0.0f;
  return 1.055f * encode_power()(m) - 0.055f;
}

float srgb_decode(float v) {
  if (v <= 0.04045f) return v / 12.92f;
  return decode_power()((v + 0.055f) / 1.055f);
}

}  // namespace trevanoke::engine
