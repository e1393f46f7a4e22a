/*
 * Checks the measurements behind the automatic adjustments against fixed numbers, from the size
 * and recipe to measure with to the white balance gains, tone values and gray mix. Each test hands
 * small made-up inputs straight to one function, and no state is shared between tests.
 */
#include "trevanoke/engine/tone/auto_measure.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

TEST(AutoMeasure, MeasurementLongEdge) {
  const std::array<float, 4> full{0, 0, 1, 1};
  EXPECT_EQ(measurement_long_edge(6000, 4000, full, 256), 384u);
  // Halving both sides of the crop doubles the edge from 384 to 768, while halving just one, as in
  // the next case, leaves it at 384.
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0.25f, 0.25f, 0.75f, 0.75f}, 256), 768u);
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0, 0, 0.5f, 1}, 256), 384u);
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0.45f, 0.45f, 0.55f, 0.55f}, 1024), 2048u);
  // A crop with a NaN edge measures like the full frame.
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0, 0, 1, std::nanf("")}, 256), 384u);
  // The result stays within the photo's own long edge, here 300, though 1024 was asked for.
  EXPECT_EQ(measurement_long_edge(300, 200, full, 1024), 300u);
}

TEST(AutoMeasure, NeutralRecipe) {
  model::Recipe r;
  r.exposure = 2.0f;
  r.contrast = 0.5f;
  r.vibrance = 0.3f;
  r.effects.dehaze = 0.4f;
  r.temperature = 4100.0f;
  r.crop = {0.1f, 0.2f, 0.9f, 0.8f};
  r.effects.calibration[0][0] = 0.3f;
  r.auto_white_balance = model::AutoWhiteBalance::make(4100.0f, 3.0f);
  r.hdr.enabled = true;
  r.hdr.sdr.brightness = 0.4f;
  const model::Recipe n = auto_measurement_recipe(r);
  EXPECT_EQ(n.exposure, 0.0f);
  EXPECT_EQ(n.contrast, 0.0f);
  EXPECT_EQ(n.vibrance, 0.0f);
  EXPECT_EQ(n.effects.dehaze, 0.0f);
  EXPECT_EQ(n.temperature, 4100.0f);
  EXPECT_EQ(n.crop, r.crop);
  EXPECT_EQ(n.effects.calibration[0][0], 0.3f);
  // The automatic white balance record is dropped, yet the temperature of 4100 it was made with
  // stays.
  EXPECT_FALSE(n.auto_white_balance);
  EXPECT_TRUE(n.hdr.enabled);
  EXPECT_EQ(n.hdr.sdr.brightness, 0.0f);
}

TEST(AutoMeasure, GreyWorldGains) {
  const Vec3 clip{1.0f, 1.0f, 1.0f};
  std::vector<Vec3> s(16, Vec3{0.2f, 0.4f, 0.5f});
  s.push_back({0.95f, 0.4f, 0.5f});  // near clipping: not usable
  const auto g = grey_world_gains(s, std::nullopt, false, clip);
  ASSERT_TRUE(g);
  // Each gain brings its channel to green: 0.4 / 0.2 = 2 and 0.4 / 0.5 = 0.8. Had the clipped
  // sample counted in a plain mean, red would average about 0.244 and its gain would be near 1.64.
  EXPECT_FLOAT_EQ((*g)[0], 2.0f);
  EXPECT_FLOAT_EQ((*g)[1], 1.0f);
  EXPECT_FLOAT_EQ((*g)[2], 0.8f);
  // Drops the clipped sample and one usable one; 16 usable samples were enough, 15 are not.
  s.resize(15);
  const auto few = grey_world_gains(s, std::nullopt, false, clip);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message, "No usable pixels for automatic white balance");
}

TEST(AutoMeasure, ToneValuesOfAUniformGray) {
  const std::vector<Vec3> gray(100, Vec3{0.5f, 0.5f, 0.5f});
  const auto v = auto_tone_values(gray);
  ASSERT_TRUE(v);
  const std::array<float, 8> want = {0.4f, 0.06f, -0.49f, 0.34f, 0.41f, -0.34f, 0.02f, 0.15f};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ((*v)[i], want[i]) << i;
  EXPECT_EQ(auto_tone_values({}).error().message, "Nothing to measure for Auto");
  // A darker render asks for more exposure, a brighter one for less.
  const auto dark = auto_tone_values(std::vector<Vec3>(50, Vec3{0.2f, 0.2f, 0.2f}));
  const auto bright = auto_tone_values(std::vector<Vec3>(50, Vec3{0.8f, 0.8f, 0.8f}));
  EXPECT_GT((*dark)[0], (*v)[0]);
  EXPECT_LT((*bright)[0], (*v)[0]);
  // Channels that are not numbers count as 0.
  EXPECT_EQ(*auto_tone_values(std::vector<Vec3>(10, Vec3{std::nanf(""), 0, 0})),
            *auto_tone_values(std::vector<Vec3>(10, Vec3{0, 0, 0})));
}

TEST(AutoMeasure, GrayMixFromPrincipalAxis) {
  ColorStatistics flat;
  const std::array<float, 8> flat_mix = {-0.07f, -0.17f, -0.21f, -0.26f,
                                         -0.18f, 0.10f,  0.17f,  0.05f};
  // With no spread the neutral axis (1, 1, 1)/√3 is used: (26.96 − 20.48 − 24.99)/√3 + 3.48 ≈
  // −7.2, which rounds to −0.07 for the first value.
  EXPECT_EQ(gray_mix_from_statistics(flat), flat_mix);
  ColorStatistics red;
  // All variance lies in red, so the axis is (1, 0, 0) and the first value is 26.96 + 3.48 =
  // 30.44, giving 0.30.
  red.covariance[0] = 0.04;
  const std::array<float, 8> red_mix = {0.30f, 0.10f, -0.04f, -0.23f, -0.39f, -0.12f, 0.22f, 0.33f};
  EXPECT_EQ(gray_mix_from_statistics(red), red_mix);
  // An axis found pointing down is turned up: (-0.6, -0.6, -0.5) acts as (0.6, 0.6, 0.5).
  ColorStatistics diag;
  const double v[3] = {0.6, 0.6, 0.5};
  for (int i = 0; i < 3; ++i) {
    // Adding 0.01 on the diagonal raises every eigenvalue equally, so v stays the principal axis.
    for (int j = 0; j < 3; ++j) diag.covariance[3 * i + j] = v[i] * v[j] + (i == j ? 0.01 : 0.0);
  }
  const auto mix = gray_mix_from_statistics(diag);
  const double n = std::sqrt(0.36 + 0.36 + 0.25);
  // Works out to about −5.26, so −0.05; the axis left pointing down would give 0.12.
  const double want = std::round((26.96 * 0.6 - 20.48 * 0.6 - 24.99 * 0.5) / n + 3.48) / 100;
  EXPECT_FLOAT_EQ(mix[0], static_cast<float>(want));
  // Equal largest eigenvalues: the lower index wins.
  ColorStatistics tie;
  tie.covariance[0] = 0.04;
  tie.covariance[4] = 0.04;
  tie.covariance[8] = 0.01;
  EXPECT_EQ(gray_mix_from_statistics(tie), red_mix);
  // NaN statistics fall back to the neutral axis.
  ColorStatistics bad;
  bad.covariance[0] = std::nan("");
  EXPECT_EQ(gray_mix_from_statistics(bad), flat_mix);
}

}  // namespace
}  // namespace trevanoke::engine
