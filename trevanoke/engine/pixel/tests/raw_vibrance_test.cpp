#include "trevanoke/engine/pixel/raw_vibrance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/pixel/colour_hsv.h"

namespace trevanoke::engine {
namespace {

float saturation_of(const Vec3& q) {
  const float v = std::max({q[0], q[1], q[2]});
  return hsv_of(q, v).saturation;
}

TEST(RawVibrance, AxisSegment) {
  const AxisSegment mid = axis_segment(kRawVibranceSaturations, 0.5f);
  EXPECT_EQ(mid.lower, 6u);
  EXPECT_EQ(mid.upper, 7u);
  EXPECT_NEAR(mid.fraction, 0.3846f, 1e-4f);
  // At or below the first entry and above the last the ends are read.
  EXPECT_EQ(axis_segment(kRawVibranceValues, -1.0f), (AxisSegment{0, 1, 0.0f}));
  EXPECT_EQ(axis_segment(kRawVibranceValues, 3.0f), (AxisSegment{9, 10, 1.0f}));
  EXPECT_EQ(axis_segment(kRawVibranceValues, std::nanf("")), (AxisSegment{0, 1, 0.0f}));
}

TEST(RawVibrance, GridsAndCache) {
  EXPECT_EQ(raw_vibrance_grid(std::nanf("")), nullptr);
  const auto one = raw_vibrance_grid(1.0f);
  ASSERT_EQ(one->cells.size(), 2u * kRawVibranceCells);
  // Values beyond 1 are clamped, and the cache hands out the same grid.
  EXPECT_EQ(raw_vibrance_grid(2.0f), one);
  const auto a = raw_vibrance_grid(0.3f);
  EXPECT_EQ(raw_vibrance_grid(0.3f), a);
  const auto b = raw_vibrance_grid(std::nextafter(0.3f, 1.0f));
  EXPECT_NE(b, a);
  // The stop blend near zero: +0.1 raises each +0.25 factor to the power 0.4, -0.1 moves it
  // 0.4 of the way from 1.
  const auto quarter = raw_vibrance_grid(0.25f);
  const auto small = raw_vibrance_grid(0.1f);
  const auto minus_quarter = raw_vibrance_grid(-0.25f);
  const auto minus_small = raw_vibrance_grid(-0.1f);
  for (std::size_t i = 0; i < quarter->cells.size(); i += 97) {
    EXPECT_NEAR(small->cells[i], std::pow(std::max(quarter->cells[i], 0.0001f), 0.4f), 1e-6f);
    EXPECT_NEAR(minus_small->cells[i], (minus_quarter->cells[i] - 1.0f) * 0.4f + 1.0f, 1e-6f);
  }
}

TEST(RawVibrance, ApplyMovesSaturationByItsSign) {
  EXPECT_EQ(apply_raw_vibrance(nullptr, Vec3{0.2f, 0.1f, 0.05f}), (Vec3{0.2f, 0.1f, 0.05f}));
  const auto up = raw_vibrance_grid(0.8f);
  const auto down = raw_vibrance_grid(-0.8f);
  // Black and colours negative in every channel pass unchanged.
  EXPECT_EQ(apply_raw_vibrance(up.get(), Vec3{-0.1f, -0.2f, -0.3f}), (Vec3{-0.1f, -0.2f, -0.3f}));
  const Vec3 gray = {0.3f, 0.3f, 0.3f};
  const Vec3 g = apply_raw_vibrance(up.get(), gray);
  EXPECT_NEAR(g[0], 0.3f, 1e-6f);
  EXPECT_NEAR(g[2], 0.3f, 1e-6f);
  // A muted blue gains more saturation than a vivid one; negative Vibrance mutes.
  const Vec3 muted = {0.20f, 0.24f, 0.30f};
  const Vec3 vivid = {0.03f, 0.08f, 0.30f};
  const float m = saturation_of(apply_raw_vibrance(up.get(), muted)) / saturation_of(muted);
  const float v = saturation_of(apply_raw_vibrance(up.get(), vivid)) / saturation_of(vivid);
  EXPECT_GT(m, 1.3f);
  EXPECT_GT(m, v);
  EXPECT_LT(saturation_of(apply_raw_vibrance(down.get(), muted)), saturation_of(muted) * 0.7f);
  // Skin hues are raised less than blue at the same saturation and value.
  const Vec3 skin = {0.30f, 0.24f, 0.20f};
  const float s = saturation_of(apply_raw_vibrance(up.get(), skin)) / saturation_of(skin);
  EXPECT_LT(s, m);
  // The value of a colour is kept (value factors are 1).
  EXPECT_NEAR(
      std::max({apply_raw_vibrance(up.get(), muted)[0], apply_raw_vibrance(up.get(), muted)[1],
                apply_raw_vibrance(up.get(), muted)[2]}),
      0.30f, 1e-5f);
}

}  // namespace
}  // namespace trevanoke::engine
