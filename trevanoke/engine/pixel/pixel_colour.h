// The colour constants and small conversions the per-pixel develop is built from: the working
// matrices, luminances, the sRGB transfer functions and Oklab.
#pragma once

#include <array>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/pixel/pixel_math.h"

namespace trevanoke::engine {

using colour::Matrix3;
using colour::Vec3;

// Linear sRGB to linear Rec.2020 and back.
inline constexpr Matrix3 kTo2020 = {0.627404f, 0.329283f, 0.043313f, 0.069097f, 0.919540f,
                                    0.011362f, 0.016391f, 0.088013f, 0.895595f};
inline constexpr Matrix3 kFrom2020 = {1.660491f,  -0.587641f, -0.072850f, -0.124550f, 1.132900f,
                                      -0.008349f, -0.018151f, -0.100579f, 1.118730f};
// Linear sRGB to linear ProPhoto and back.
inline constexpr Matrix3 kRgbToPro = {0.529345f, 0.330072f, 0.140583f, 0.098374f, 0.873462f,
                                      0.028164f, 0.016883f, 0.117673f, 0.865444f};
inline constexpr Matrix3 kProToRgb = {2.034075f,  -0.727334f, -0.306742f, -0.228813f, 1.231731f,
                                      -0.002918f, -0.008570f, -0.153286f, 1.161856f};

inline Vec3 mul(const Matrix3& m, const Vec3& v) {
  return colour::mat3_mul_vec(m, v);
}

// ProPhoto luminance of linear ProPhoto RGB.
inline float prophoto_luminance(const Vec3& c) {
  return 0.2880402f * c[0] + 0.7118741f * c[1] + 0.0000857f * c[2];
}
// Rec.709 luminance of linear sRGB.
inline float rec709_luminance(const Vec3& c) {
  return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

namespace pixel_colour_detail {

// The two powers of the sRGB transfer functions over the binades their arguments take from
// 0..1 (encode 0.0031308..1, decode (0.04045 + 0.055) / 1.055..1); anything else goes to
// std::pow.
inline const FixedPower& encode_power() {
  static const FixedPower power(0.41666666f, -9, 10);
  return power;
}
inline const FixedPower& decode_power() {
  static const FixedPower power(2.4f, -4, 5);
  return power;
}

}  // namespace pixel_colour_detail

// IEC 61966-2-1 encoding; a NaN encodes to -0.055. Inline, as the pixel loop calls it often.
inline float srgb_encode(float v) {
  if (v <= 0.0031308f) return 12.92f * v;
  // std::max(NaN, 0) keeps the NaN's place as the first operand: max(v, 0) with v NaN is 0.
  const float m = v > 0.0f ? v : 0.0f;
  return 1.055f * pixel_colour_detail::encode_power()(m) - 0.055f;
}
inline float srgb_decode(float v) {
  if (v <= 0.04045f) return v / 12.92f;
  return pixel_colour_detail::decode_power()((v + 0.055f) / 1.055f);
}

// Oklab of linear sRGB (the cube root keeps the sign) and back; inline for the pixel loop.
inline Vec3 oklab_from_linear_srgb(const Vec3& c) {
  const float l = 0.4122214708f * c[0] + 0.5363325363f * c[1] + 0.0514459929f * c[2];
  const float m = 0.2119034982f * c[0] + 0.6806995451f * c[1] + 0.1073969566f * c[2];
  const float s = 0.0883024619f * c[0] + 0.2817188376f * c[1] + 0.6299787005f * c[2];
  const float l_ = cube_root(l), m_ = cube_root(m), s_ = cube_root(s);
  return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
          1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
          0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

inline Vec3 linear_srgb_from_oklab(const Vec3& lab) {
  const float l_ = lab[0] + 0.3963377774f * lab[1] + 0.2158037573f * lab[2];
  const float m_ = lab[0] - 0.1055613458f * lab[1] - 0.0638541728f * lab[2];
  const float s_ = lab[0] - 0.0894841775f * lab[1] - 1.2914855480f * lab[2];
  const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
  return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
          -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
          -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

}  // namespace trevanoke::engine
