/*
 * Pins the stored grading tables by size and sample values, then checks the curves that
 * color_grade_curves builds from them. The curve tests go through one_wheel, which leaves the
 * other wheels neutral so that an effect belongs to a single wheel. Equality is exact where two
 * inputs must give identical curves, and a tolerance is used where arithmetic comes between.
 */
#include "trevanoke/engine/colour/colour_grading.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

// Every seventh bin, with both ends included.
constexpr int kTellBins[10] = {0, 7, 14, 21, 28, 35, 42, 49, 56, 63};

TEST(GradingTables, LayoutAndTellingValues) {
  const auto gains = grade_luminance_gains();
  // 2048 is 4 wheels × 8 luminance knots × 64 bins. The tonal weights cover the three ranged
  // wheels only: 3 × 85 blending and balance pairs × 64 bins × 2. The matrices are 4 × 12 sectors
  // × 4 knots × 9.
  ASSERT_EQ(gains.size(), 2048u);
  ASSERT_EQ(grade_tonal_weights().size(), 32640u);
  ASSERT_EQ(grade_global_weights().size(), 192u);
  ASSERT_EQ(grade_colour_matrices().size(), 1728u);
  for (float g : gains) {
    EXPECT_GE(g, 0.001f);
    EXPECT_LE(g, 50.43f);
  }
  const float shadows_up[10] = {50.4241f, 3.8651f, 1.9249f, 1.3566f, 1.1318f,
                                1.0665f,  1.0362f, 1.0151f, 1.0039f, 1.0000f};
  const float global_down[10] = {0.6041f, 0.6146f, 0.6218f, 0.6353f, 0.6563f,
                                 0.6868f, 0.7296f, 0.7887f, 0.8755f, 0.9979f};
  for (int i = 0; i < 10; ++i) {
    // The index is (wheel * 8 + knot) * 64 + bin, so shadows at the top knot and bin 14 sit at
    // 462. Knot 0 is the lowest luminance, knot 7 the highest.
    EXPECT_EQ(gains[(0 * 8 + 7) * 64 + kTellBins[i]], shadows_up[i]);
    EXPECT_EQ(gains[(3 * 8 + 0) * 64 + kTellBins[i]], global_down[i]);
  }
  // Shadows tonal weights at blending 0.5, balance 0.
  const auto w = grade_wheel_weights(0, 0.5f, 0.0f);
  EXPECT_EQ(w[0][0], -0.9290f);
  EXPECT_EQ(w[0][1], -2.8378f);
  EXPECT_EQ(w[14][1], 1.0015f);
  EXPECT_EQ(w[63][0], 0.0f);
  const auto m = grade_wheel_weights(1, 0.5f, 0.0f);
  EXPECT_EQ(m[28][0], -0.9722f);
  EXPECT_EQ(m[42][1], -0.9312f);
  const auto g = grade_wheel_weights(3, 0.1f, 0.7f);
  EXPECT_EQ(g[1][2], 1.0f);
  EXPECT_EQ(g[31][1], 0.4042f);
  EXPECT_EQ(g[63][0], -0.0031f);
  // Colour matrices, sector 0 at saturation 1; the ranged wheels' third column is zero.
  const auto mats = grade_colour_matrices();
  // The index is (wheel * 12 + sector) * 4 * 9 + knot * 9 + element; knot 3 is saturation 1, which
  // puts this value at 27.
  EXPECT_EQ(mats[(0 * 12 + 0) * 4 * 9 + 3 * 9 + 0], -1.5189f);
  EXPECT_EQ(mats[(3 * 12 + 0) * 4 * 9 + 3 * 9 + 2], -0.0192f);
  for (int wheel = 0; wheel < 3; ++wheel) {
    // s walks the 48 sector and knot pairs of one wheel.
    for (int s = 0; s < 12 * 4; ++s) {
      for (int r = 0; r < 3; ++r) EXPECT_EQ(mats[(wheel * 48 + s) * 9 + 3 * r + 2], 0.0f);
    }
  }
}

std::array<GradeWheel, 4> one_wheel(int w, GradeWheel wheel) {
  std::array<GradeWheel, 4> all{};
  all[static_cast<std::size_t>(w)] = wheel;
  return all;
}

TEST(ColorGradeCurves, NoneHueWrapAndSaturationScale) {
  EXPECT_FALSE(color_grade_curves({}, 0.5f, 0.0f));
  // Hue alone does not make a wheel active.
  EXPECT_FALSE(color_grade_curves(one_wheel(0, {0.3f, 0, 0}), 0.2f, 0.7f));
  const auto h0 = color_grade_curves(one_wheel(0, {0.0f, 0.6f, 0}), 0.5f, 0).value();
  // Hue wraps by whole turns, and the curves must match exactly.
  EXPECT_EQ(color_grade_curves(one_wheel(0, {1.0f, 0.6f, 0}), 0.5f, 0).value(), h0);
  EXPECT_EQ(color_grade_curves(one_wheel(0, {-1.0f, 0.6f, 0}), 0.5f, 0).value(), h0);
  const auto s25 = color_grade_curves(one_wheel(1, {0.4f, 0.25f, 0}), 0.5f, 0).value();
  const auto s10 = color_grade_curves(one_wheel(1, {0.4f, 0.1f, 0}), 0.5f, 0).value();
  for (int k = 0; k < 64; ++k) {
    // Up to saturation 0.25 the distance of a gain from 1 grows in proportion, and 0.1 / 0.25 is
    // 0.4: a gain of 1.5 at 0.25 would be 1.2 at 0.1.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(s10[k][c] - 1, 0.4f * (s25[k][c] - 1), 2e-4f);
  }
}

TEST(ColorGradeCurves, NeutralLuminanceIsTheRowAndGlobalIgnoresShape) {
  const auto up = color_grade_curves(one_wheel(0, {0, 0, 1}), 0.5f, 0).value();
  const auto gains = grade_luminance_gains();
  for (int k = 0; k < 64; ++k) {
    // With no saturation all three channels follow the shadows row of knot 7. The tolerance is
    // relative because that row runs from about 50 down to 1.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(up[k][c], gains[7 * 64 + k], 1e-5f * gains[7 * 64 + k]);
  }
  // A balance this close to zero must give the same curves as zero, bit for bit.
  EXPECT_EQ(color_grade_curves(one_wheel(0, {0, 0, 1}), 0.5f, 0.00005f).value(), up);
  const GradeWheel global{0.3f, 0.5f, -0.6f};
  EXPECT_EQ(color_grade_curves(one_wheel(3, global), 0.1f, 0.8f).value(),
            color_grade_curves(one_wheel(3, global), 0.5f, 0.0f).value());
}

// Every wheel's luminance moves its own range in the direction of its sign; a hue tints it.
TEST(ColorGradeCurves, SliderDirectionsAndNonNegative) {
  struct Case {
    int wheel;
    int bin;
  };
  // Each wheel is probed at a bin inside the range it acts on.
  for (const Case c : {Case{0, 7}, Case{1, 28}, Case{2, 49}, Case{3, 28}}) {
    for (float blending : {0.5f, 0.2f}) {
      const auto up = color_grade_curves(one_wheel(c.wheel, {0, 0, 1}), blending, 0.3f).value();
      const auto down = color_grade_curves(one_wheel(c.wheel, {0, 0, -1}), blending, 0.3f).value();
      EXPECT_GT(up[c.bin][1], 1.0f) << c.wheel;
      EXPECT_LT(down[c.bin][1], 1.0f) << c.wheel;
      // Lowering is the direction that could push a gain below zero, so the whole curve is checked
      // here.
      for (int k = 0; k < 64; ++k) {
        for (int ch = 0; ch < 3; ++ch) EXPECT_GE(down[k][ch], 0.0f);
      }
    }
    const auto red = color_grade_curves(one_wheel(c.wheel, {0.0f, 1, 0}), 0.5f, 0).value();
    EXPECT_GT(red[c.bin][0], red[c.bin][1]) << c.wheel;
    // Two thirds of a turn is blue, as 0 is red.
    const auto blue = color_grade_curves(one_wheel(c.wheel, {0.6667f, 1, 0}), 0.5f, 0).value();
    EXPECT_GT(blue[c.bin][2], blue[c.bin][0]) << c.wheel;
  }
}

}  // namespace
}  // namespace trevanoke::engine
