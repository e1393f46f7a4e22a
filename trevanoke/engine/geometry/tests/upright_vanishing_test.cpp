#include "trevanoke/engine/geometry/upright_vanishing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace trevanoke::engine {
namespace {

using colour::Vec3;

constexpr float kF = 0.8f;
constexpr float kDeg = 57.29578f;

Vec3 unit(Vec3 v) {
  const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}
float dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
float angle_between(const Vec3& a, const Vec3& b) {
  return std::acos(std::min(1.0f, std::fabs(dot(unit(a), unit(b))))) * kDeg;
}

// The image of the 3-D segment from p to p + d through the camera of focal length kF.
LineSegment imaged(const Vec3& p, const Vec3& d) {
  const Vec3 q{p[0] + d[0], p[1] + d[1], p[2] + d[2]};
  return {kF * p[0] / p[2], kF * p[1] / p[2], kF * q[0] / q[2], kF * q[1] / q[2]};
}

// Lines of direction d through a row of points across the scene, each of length `length`.
void add_lines(std::vector<LineSegment>& out, const Vec3& d, float length, float y0, int count) {
  for (int i = 0; i < count; ++i) {
    const float x = -2.0f + 4.0f * static_cast<float>(i) / static_cast<float>(count - 1);
    const float z = 5.0f + 0.7f * static_cast<float>(i % 3);
    const Vec3 start{x - d[0] * length / 2, y0 - d[1] * length / 2, z - d[2] * length / 2};
    out.push_back(imaged(start, {d[0] * length, d[1] * length, d[2] * length}));
  }
}

TEST(VanishingDirections, RecoversTheScenesVerticalAndHorizontal) {
  const Vec3 v = unit({0.05f, 1.0f, 0.15f});
  Vec3 h = unit({1.0f, 0.0f, -0.3f});
  const float along = dot(h, v);
  h = unit({h[0] - along * v[0], h[1] - along * v[1], h[2] - along * v[2]});
  std::vector<LineSegment> segments;
  add_lines(segments, v, 2.5f, 0.0f, 9);
  add_lines(segments, h, 1.2f, -1.0f, 7);
  add_lines(segments, h, 1.2f, 1.0f, 7);
  const VanishingDirections d = estimate_vanishing_directions(segments, kF);
  ASSERT_TRUE(d.vertical_found);
  EXPECT_LT(angle_between(d.vertical, v), 0.05f);
  EXPECT_GT(d.vertical[1], 0.0f);
  ASSERT_TRUE(d.horizontal_found);
  EXPECT_LT(angle_between(d.horizontal, h), 0.1f);
  EXPECT_NEAR(dot(d.horizontal, d.vertical), 0.0f, 1e-6f);
  EXPECT_GE(d.horizontal[0], 0.0f);
}

TEST(VanishingDirections, NothingIsFoundWithoutEnoughLines) {
  const VanishingDirections none = estimate_vanishing_directions({}, kF);
  EXPECT_FALSE(none.vertical_found);
  EXPECT_FALSE(none.horizontal_found);
  EXPECT_FALSE(none.level_found);
  EXPECT_TRUE(std::isnan(none.level_angle));

  // One vertical segment: a vertical needs a pair, and without it no horizontal is searched.
  std::vector<LineSegment> one{{0.0f, -0.3f, 0.01f, 0.3f}};
  add_lines(one, {1.0f, 0.0f, 0.0f}, 1.0f, 0.5f, 5);
  const VanishingDirections single = estimate_vanishing_directions(one, kF);
  EXPECT_FALSE(single.vertical_found);
  EXPECT_FALSE(single.horizontal_found);
  EXPECT_TRUE(single.level_found);

  // Degenerate segments (zero length, not numbers) are skipped without harm.
  const float nan = std::nanf("");
  const std::vector<LineSegment> odd{{0, 0, 0, 0}, {nan, 0, 1, 1}, {0, nan, nan, 0}};
  const VanishingDirections skipped = estimate_vanishing_directions(odd, kF);
  EXPECT_FALSE(skipped.vertical_found);
  EXPECT_FALSE(skipped.level_found);
}

TEST(VanishingDirections, SteeplyConvergingVerticalsAreNotAccepted) {
  std::vector<LineSegment> segments;
  add_lines(segments, unit({0.0f, 1.0f, 1.5f}), 1.0f, 0.0f, 9);  // a pitch of about 56°
  EXPECT_FALSE(estimate_vanishing_directions(segments, kF).vertical_found);
}

TEST(VanishingDirections, NearlyLevelLinesGiveTheirMeanTilt) {
  const float a = 2.0f / kDeg;
  std::vector<LineSegment> segments;
  for (int i = 0; i < 4; ++i) {
    const float y = -0.3f + 0.2f * static_cast<float>(i);
    segments.push_back({-0.3f, y, -0.3f + 0.6f * std::cos(a), y + 0.6f * std::sin(a)});
  }
  // A steeper line is not level and does not count.
  segments.push_back({-0.3f, 0.0f, 0.3f, 0.2f});
  const VanishingDirections d = estimate_vanishing_directions(segments, kF);
  EXPECT_TRUE(d.level_found);
  EXPECT_NEAR(d.level_angle, a, 1e-5f);
  EXPECT_FALSE(d.vertical_found);
}

}  // namespace
}  // namespace trevanoke::engine
