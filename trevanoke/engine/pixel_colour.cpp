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

Vec3 oklab_from_linear_srgb(const Vec3& c) {
  const float l = 0.4122214708f * c[0] + 0.5363325363f * c[1] + 0.0514459929f * c[2];
  const float m = 0.2119034982f * c[0] + 0.6806995451f * c[1] + 0.1073969566f * c[2];
  const float s = 0.0883024619f * c[0] + 0.2817188376f * c[1] + 0.6299787005f * c[2];
  const float l_ = cube_root(l), m_ = cube_root(m), s_ = cube_root(s);
  return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
          1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
          0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

Vec3 linear_srgb_from_oklab(const Vec3& lab) {
  const float l_ = lab[0] + 0.3963377774f * lab[1] + 0.2158037573f * lab[2];
  const float m_ = lab[0] - 0.1055613458f * lab[1] - 0.0638541728f * lab[2];
  const float s_ = lab[0] - 0.0894841775f * lab[1] - 1.2914855480f * lab[2];
  const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
          -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
          -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

}  // namespace trevanoke::engine
