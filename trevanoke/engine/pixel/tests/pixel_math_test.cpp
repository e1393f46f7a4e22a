#include "trevanoke/engine/pixel/pixel_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {
namespace {

// The distance in units in the last place between two finite floats of the same sign.
std::int64_t ulps(float a, float b) {
  const auto ia = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a));
  const auto ib = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(b));
  return ia > ib ? ia - ib : ib - ia;
}

// Every `stride`-th float from lo up to (not including) hi; the stride is odd, so the tested
// floats take every pattern of the low mantissa bits.
template <class F>
void for_floats(float lo, float hi, std::uint32_t stride, F&& f) {
  for (std::uint32_t b = std::bit_cast<std::uint32_t>(lo); b < std::bit_cast<std::uint32_t>(hi);
       b += stride) {
    f(std::bit_cast<float>(b));
  }
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The sRGB encode and decode powers over their whole tabled range (a little below and above it,
// too), and the linear segment's ends: within one unit of libm's powf everywhere.
TEST(PixelMath, FixedPowersStayWithinOneUlpOfLibm) {
  struct Case {
    float e;
    int lowest, binades;
  };
  // sRGB encode and decode, the grading bins, Adobe RGB and ProPhoto RGB output.
  for (const Case c : {Case{0.41666666f, -9, 10}, Case{2.4f, -4, 5}, Case{1.0f / 2.2f, -12, 13},
                       Case{0.45470694f, -12, 13}, Case{1.0f / 1.8f, -9, 10}}) {
    const FixedPower power(c.e, c.lowest, c.binades);
    const float lo = std::ldexp(1.0f, c.lowest - 1),
                hi = std::ldexp(1.0f, c.lowest + c.binades + 1);
    std::int64_t worst = 0;
    double worst_relative = 0.0;
    float worst_at = 0.0f;
    for_floats(lo, hi, 29, [&](float x) {
      const float ours = power(x), libm = std::pow(x, c.e);
      const std::int64_t u = ulps(ours, libm);
      if (u > worst) {
        worst = u;
        worst_at = x;
      }
      worst_relative = std::max(worst_relative, std::fabs(double{ours} / double{libm} - 1.0));
    });
    EXPECT_LE(worst, 1) << "exponent " << c.e << " at " << worst_at;
    EXPECT_LT(worst_relative, 2.4e-7) << "exponent " << c.e;
  }
}

// Arguments the table does not hold give exactly what std::pow gives.
TEST(PixelMath, FixedPowerLeavesOtherArgumentsToStdPow) {
  const FixedPower power(2.4f, -4, 5);
  for (const float x : {0.0f, -0.0f, -0.5f, -1.0f, 1e-40f, 0.0625f * 0.999f, 2.0f, 3.5f, 1e30f,
                        kInf, -kInf, kNaN}) {
    EXPECT_TRUE(same_bits(power(x), std::pow(x, 2.4f))) << x;
  }
}

// The develop takes cube roots of LMS values of any sign and size: every binade of both signs
// from the smallest subnormal to the largest float, and the special values as std::cbrt.
TEST(PixelMath, CubeRootStaysWithinOneUlpOfLibm) {
  std::int64_t worst = 0;
  float worst_at = 0.0f;
  const auto check = [&](float x) {
    const float ours = cube_root(x), libm = std::cbrt(x);
    const std::int64_t u = ulps(ours, libm);
    if (u > worst) {
      worst = u;
      worst_at = x;
    }
  };
  // All floats of 2^-3 .. 2^3 (where Oklab's LMS values mostly lie) at a small stride, the rest
  // of the range at a coarser one.
  for_floats(0.125f, 8.0f, 7, [&](float x) {
    check(x);
    check(-x);
  });
  for_floats(std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), 997,
             [&](float x) {
               check(x);
               check(-x);
             });
  EXPECT_LE(worst, 1) << "at " << worst_at;
  for (const float x : {0.0f, -0.0f, kInf, -kInf, kNaN, std::numeric_limits<float>::max(),
                        -std::numeric_limits<float>::denorm_min(), 1.0f, 8.0f, 27.0f, -0.125f}) {
    EXPECT_LE(ulps(cube_root(x), std::cbrt(x)), std::isfinite(x) ? 1 : 0) << x;
    EXPECT_TRUE(std::isfinite(x) || same_bits(cube_root(x), std::cbrt(x))) << x;
  }
  EXPECT_EQ(cube_root(27.0f), 3.0f);
  EXPECT_EQ(cube_root(-8.0f), -2.0f);
}

// The transfer functions built on the powers, over all of 0..1 (both segments and the join):
// decode is the power itself, within one unit of libm; encode's "- 0.055" can spread the power's
// one unit over a few units of a smaller result, so it is held to its relative change. NaN and
// out-of-range arguments keep what they gave before.
TEST(PixelMath, SrgbTransferFunctionsMatchTheLibmFormulas) {
  const auto encode_libm = [](float v) {
    if (v <= 0.0031308f) return 12.92f * v;
    return 1.055f * std::pow(v > 0.0f ? v : 0.0f, 0.41666666f) - 0.055f;
  };
  const auto decode_libm = [](float v) {
    if (v <= 0.04045f) return v / 12.92f;
    return std::pow((v + 0.055f) / 1.055f, 2.4f);
  };
  const auto relative = [](float a, float b) {
    return a == b ? 0.0 : std::fabs(double{a} - double{b}) / std::fabs(double{b});
  };
  double worst_encode = 0.0;
  std::int64_t worst_decode = 0;
  const auto check = [&](float v) {
    worst_encode = std::max(worst_encode, relative(srgb_encode(v), encode_libm(v)));
    worst_decode = std::max(worst_decode, ulps(srgb_decode(v), decode_libm(v)));
  };
  for_floats(1e-6f, 1.0f, 11, check);
  for (const float v : {0.0f, 1.0f, 0.0031308f, 0.0031309f, 0.04045f, 0.04046f, 1.5f, 40.0f}) {
    check(v);
  }
  EXPECT_LT(worst_encode, 5e-7);
  EXPECT_LE(worst_decode, 1);
  for (const float v : {-0.2f, kInf}) {
    EXPECT_TRUE(same_bits(srgb_encode(v), encode_libm(v))) << v;
    EXPECT_TRUE(same_bits(srgb_decode(v), decode_libm(v))) << v;
  }
  EXPECT_EQ(srgb_encode(1.0f), encode_libm(1.0f));
  EXPECT_EQ(srgb_encode(kNaN), -0.055f);
  EXPECT_TRUE(std::isnan(srgb_decode(kNaN)));
}

// The develop skips neutral Levels (black 0, white 1, midtone 1) as a plain clamp to 0..1: the
// full mapping gives exactly that value for every float, including the tiny ones whose 1 - x
// rounds and the values just around 0.5.
TEST(PixelMath, NeutralLevelsAreExactlyTheClamp) {
  const auto check = [](float x) {
    const float clamped = std::clamp(x, 0.0f, 1.0f);
    ASSERT_TRUE(same_bits(levels_value(x, 0.0f, 1.0f, 1.0f), clamped)) << x;
  };
  for_floats(std::numeric_limits<float>::denorm_min(), 1.0f, 101, check);
  for_floats(0.4999f, 0.5001f, 1, check);
  for_floats(0.9999f, 1.0f, 1, check);
  for (const float x : {0.0f, -0.0f, 1.0f, -0.5f, 1.5f, 3e-8f, 6e-8f, kInf, -kInf}) check(x);
}

}  // namespace
}  // namespace trevanoke::engine
