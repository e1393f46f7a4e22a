/*
 * Checks the parametric tone curve from its stored region curves up to the finished lookup table.
 * Region curves are offsets sampled at 65 points; locate_knot and evaluate_parametric_curve pick
 * and blend them by split position, and build_parametric_lut turns four slider amounts and three
 * splits into 1025 output values. compose_parametric_luts then chains two settings.
 */
#include "trevanoke/engine/pixel/parametric_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace trevanoke::engine {
namespace {

TEST(ParametricRegions, TellingRowsEndsAndRange) {
  const std::map<int, std::array<float, 9>> telling = {
      {0, {0, -0.0994f, -0.1021f, -0.0777f, -0.0514f, -0.0290f, -0.0126f, -0.0023f, 0}},
      {4, {0, -0.1249f, -0.2495f, -0.3449f, -0.4084f, -0.3945f, -0.2720f, -0.0804f, 0}},
      {77, {0, 0.0312f, 0.1089f, 0.2023f, 0.2745f, 0.2884f, 0.2297f, 0.1235f, 0}},
      {132, {0, 0.0813f, 0.1602f, 0.2109f, 0.1996f, 0.1348f, 0.0657f, 0.0175f, 0}},
      {139, {0, -0.0042f, -0.0352f, -0.1028f, -0.1756f, -0.2173f, -0.2155f, -0.1586f, 0}},
      {192, {0, -0.1249f, -0.2492f, -0.3404f, -0.3842f, -0.3766f, -0.3203f, -0.2036f, 0}},
      {227, {0, 0.0920f, 0.2388f, 0.4104f, 0.4572f, 0.3708f, 0.2497f, 0.1250f, 0}},
  };
  const auto& t = parametric_region_table();
  for (const auto& [row, values] : telling) {
    // Nine values cover a row at every eighth sample, from 0 to 64. Equality is exact, so a change
    // in the last stored digit is noticed.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(t[row][8 * k], values[k]) << row << " " << k;
  }
  for (const RegionCurve& r : t) {
    // Both ends are zero offsets, so no region can move pure black or pure white.
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[64], 0.0f);
    for (float v : r) {
      EXPECT_GE(v, -0.414f);
      EXPECT_LE(v, 0.527f);
    }
  }
}

TEST(ParametricCurve, KnotLocation) {
  const std::array<float, 3> k = {0, 0.5f, 1};
  EXPECT_EQ(locate_knot(k, -3).j, 0u);
  EXPECT_EQ(locate_knot(k, -3).t, 0.0f);
  // A position on an inner knot belongs to the segment that ends there, as j = 0 and t = 1, not to
  // the next one at t = 0. Inside a segment t is the fraction covered: (0.75 - 0.5) / 0.5 = 0.5.
  EXPECT_EQ(locate_knot(k, 0.5f).j, 0u);
  EXPECT_EQ(locate_knot(k, 0.5f).t, 1.0f);
  EXPECT_EQ(locate_knot(k, 0.75f).j, 1u);
  EXPECT_EQ(locate_knot(k, 0.75f).t, 0.5f);
}

TEST(ParametricCurve, RegionCurvesOnKnots) {
  const auto& t = parametric_region_table();
  // On a knot at full amount the blend must return the table row bit for bit, with no rounding
  // from a neighbouring row.
  EXPECT_EQ(evaluate_parametric_curve(kDarksBlock, kMidSplitKnots, 1, 0.5f), t[132]);
  // A split beyond the knots acts as the last knot.
  EXPECT_EQ(evaluate_parametric_curve(kDarksBlock, kMidSplitKnots, 1, 0.9f),
            evaluate_parametric_curve(kDarksBlock, kMidSplitKnots, 1, 0.8f));
  const RegionCurve zero = parametric_curve_difference(kDarksBlock, 0.7f, 0.5f);
  for (float v : zero) EXPECT_EQ(v, 0.0f);
}

TEST(ParametricCurve, NoneCompositionAndMonotone) {
  // All amounts at zero give no table rather than an identity one, and composing only such
  // settings gives none either.
  EXPECT_FALSE(build_parametric_lut({0, 0, 0, 0}, {0.25f, 0.5f, 0.75f}));
  const ParametricSettings none;
  ParametricSettings darks;
  darks.amounts = {0, 1, 0, 0};
  EXPECT_FALSE(compose_parametric_luts(none, std::nullopt));
  const auto only = compose_parametric_luts(none, darks).value();
  EXPECT_EQ(only, build_parametric_lut(darks.amounts, darks.splits).value());
  const auto twice = compose_parametric_luts(darks, darks).value();
  // The second table is applied to the output of the first, so at input 300/1024 the Darks lift
  // counts twice.
  EXPECT_GT(twice[300], only[300]);
  for (const auto& amounts :
       {std::array<float, 4>{-1, -1, -1, -1}, std::array<float, 4>{1, 1, 1, 1},
        std::array<float, 4>{-1, 1, -1, 1}}) {
    // Extreme sliders pulling together or against each other must still not make the table fall or
    // leave 0..1. Its 1025 entries span 1024 steps, so entry i stands for input i / 1024.
    const auto lut = build_parametric_lut(amounts, {0.25f, 0.5f, 0.75f}).value();
    ASSERT_EQ(lut.size(), 1025u);
    for (std::size_t i = 1; i < lut.size(); ++i) EXPECT_GE(lut[i], lut[i - 1]);
    EXPECT_GE(lut.front(), 0.0f);
    EXPECT_LE(lut.back(), 1.0f);
  }
}

// Each region slider moves its own tones in the direction of its sign and leaves the rest.
TEST(ParametricCurve, SliderDirections) {
  const std::array<float, 3> splits = {0.25f, 0.5f, 0.75f};
  // Encoded inputs whose gamma-2.2 value lies in each region.
  const auto input_at = [](float gamma_value) {
    // From gamma 2.2 to linear light, then through the sRGB encoding to a table index: 0.35 gives
    // about 0.0993 linear, 0.348 encoded and index 356.
    const float linear = std::pow(gamma_value, 2.2f);
    const float enc =
        linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
    return static_cast<std::size_t>(std::lround(enc * 1024));
  };
  const std::size_t low = input_at(0.15f), mid_low = input_at(0.35f), mid_high = input_at(0.65f),
                    high = input_at(0.88f);
  struct Case {
    int index;
    std::size_t where;
  };
  for (const Case c : {Case{0, low}, Case{1, mid_low}, Case{2, mid_high}, Case{3, high}}) {
    std::array<float, 4> up{}, down{};
    up[c.index] = 1;
    down[c.index] = -1;
    const float identity = static_cast<float>(c.where) / 1024;
    // The margin of 0.01 is about ten table steps, far more than rounding could produce.
    EXPECT_GT(build_parametric_lut(up, splits).value()[c.where], identity + 0.01f) << c.index;
    EXPECT_LT(build_parametric_lut(down, splits).value()[c.where], identity - 0.01f) << c.index;
  }
  // Shadows leaves inputs at or above the midtone split alone; highlights those below it.
  const auto shadows = build_parametric_lut({1, 0, 0, 0}, splits).value();
  const auto highlights = build_parametric_lut({0, 0, 0, 1}, splits).value();
  EXPECT_NEAR(shadows[high], static_cast<float>(high) / 1024, 2e-6f);
  EXPECT_NEAR(highlights[low], static_cast<float>(low) / 1024, 2e-6f);
}

}  // namespace
}  // namespace trevanoke::engine
