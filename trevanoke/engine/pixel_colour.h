// The colour constants and small conversions the per-pixel develop is built from: the working
// matrices, luminances, the sRGB transfer functions and Oklab.
#pragma once

#include <array>

#include "trevanoke/colour/matrix3.h"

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

// IEC 61966-2-1 encoding; a NaN encodes to -0.055.
float srgb_encode(float v);
float srgb_decode(float v);

// Oklab of linear sRGB (the cube root keeps the sign) and back.
Vec3 oklab_from_linear_srgb(const Vec3& c);
Vec3 linear_srgb_from_oklab(const Vec3& lab);

}  // namespace trevanoke::engine
