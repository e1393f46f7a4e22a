/*
 * Paints red-eye steps onto small synthetic photos and compares single pixels with values worked
 * out from the same colours. A step is given in pixel coordinates and repair_red_eye changes the
 * photo in place, so each repair that is judged starts from a newly built photo. The tests take a
 * common step and override one or two of its fields, which ties a changed pixel to that field.
 */
#include "trevanoke/engine/retouch/red_eye.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/retouch/heal.h"
#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

constexpr std::array<float, 3> kRedPupil = {0.6f, 0.05f, 0.04f};
constexpr std::array<float, 3> kSkin = {0.5f, 0.35f, 0.3f};

std::shared_ptr<decode::DevelopedPhoto> eye_photo() {
  return test::make_photo(80, 80, [](std::size_t x, std::size_t y) {
    const float dx = static_cast<float>(x) - 40.0f, dy = static_cast<float>(y) - 40.0f;
    // A disc of radius 6, edge included, smaller than the step's radius of 8, so the step reaches
    // past the red into the skin.
    return dx * dx + dy * dy <= 36.0f ? kRedPupil : kSkin;
  });
}

RedEyeStep step_of(model::RedEyeKind kind, float darken) {
  RedEyeStep s;
  s.kind = std::move(kind);
  s.center = {40.0f, 40.0f};
  s.radius = {8.0f, 8.0f};
  // Comes to 1.0725.
  s.pupil_scale = 0.975f * 0.5f + 0.585f;
  s.darken = darken;
  return s;
}

// Three points fix a parabola: 1.28 − 0.63 d − 0.26 d² gives 1.28, 0.9 and 0.39 at d = 0, 0.5 and
// 1.
TEST(RedEye, DarknessParabolaPassesItsAnchors) {
  EXPECT_NEAR(red_eye_darkness(0.0f), 1.28f, 1e-6f);
  EXPECT_NEAR(red_eye_darkness(0.5f), 0.9f, 1e-6f);
  EXPECT_NEAR(red_eye_darkness(1.0f), 0.39f, 1e-6f);
}

TEST(RedEye, ARedPupilTurnsDarkAndNearlyNeutral) {
  auto photo = eye_photo();
  repair_red_eye(step_of(model::RedEyeKind::Red{}, 0.5f), *photo);
  // The core takes the target: Y = ((m − 0.11 (g_R − m)) · 0.9)^2.4 with its faint hue.
  const float g[3] = {std::pow(kRedPupil[0], 1 / 2.4f), std::pow(kRedPupil[1], 1 / 2.4f),
                      std::pow(kRedPupil[2], 1 / 2.4f)};
  const float m = (g[1] + g[2]) / 2;
  // With kRedPupil, g is about 0.808, 0.287 and 0.262, so m is 0.274 and y about 0.0195. The
  // factor 0.9 is the darkness for the step's darken of 0.5.
  const float y = std::pow(std::max(0.0f, m - 0.11f * (g[0] - m)) * 0.9f, 2.4f);
  const float mean_log =
      (std::log(kRedPupil[0]) + std::log(kRedPupil[1]) + std::log(kRedPupil[2])) / 3;
  for (std::size_t c = 0; c < 3; ++c) {
    // The hue factor is tiny: red becomes about 1.04 times y, or 0.0203.
    const float expected = y * std::exp(0.022f * (std::log(kRedPupil[c]) - mean_log));
    EXPECT_NEAR(test::px(*photo, c, 40, 40), expected, 1e-5f);
  }
  EXPECT_LT(test::px(*photo, 0, 40, 40), 0.05f);
  // Far outside the pupil weight nothing changes.
  EXPECT_EQ(test::px(*photo, 0, 5, 5), kSkin[0]);
  // A pure red pixel becomes black.
  auto pure = test::make_photo(80, 80, [](std::size_t, std::size_t) {
    // With green and blue at zero m is 0, and subtracting the red excess goes negative, so the
    // target is clamped to 0.
    return std::array<float, 3>{0.8f, 0.0f, 0.0f};
  });
  repair_red_eye(step_of(model::RedEyeKind::Red{}, 0.2f), *pure);
  EXPECT_EQ(test::px(*pure, 0, 40, 40), 0.0f);
}

TEST(RedEye, APetPupilTurnsBlackAndKeepsItsCatchlight) {
  auto pet = eye_photo();
  repair_red_eye(step_of(model::RedEyeKind::Pet{}, 0.1f), *pet);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(test::px(*pet, c, 40, 40), 0.0f);
  // Darken has no effect on a pet eye.
  auto other = eye_photo();
  repair_red_eye(step_of(model::RedEyeKind::Pet{}, 0.9f), *other);
  EXPECT_TRUE(test::same_pixels(*pet, *other));
  // With a catchlight its centre becomes linear 0.5 on every channel.
  auto lit = eye_photo();
  RedEyeStep s = step_of(model::RedEyeKind::Pet{model::MaskPoint{0.1f, 0.1f}}, 0.5f);
  s.catchlight = Point2{42.0f, 41.0f};
  repair_red_eye(s, *lit);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(test::px(*lit, c, 42, 41), 0.5f, 1e-5f);
  // The highlight is local: the pupil at (38, 38) stays black.
  EXPECT_EQ(test::px(*lit, 0, 38, 38), 0.0f);
  // A catchlight outside the pupil weight changes nothing.
  auto outside = eye_photo();
  RedEyeStep far = step_of(model::RedEyeKind::Pet{}, 0.5f);
  far.center = {10.0f, 10.0f};
  far.catchlight = Point2{70.0f, 70.0f};
  repair_red_eye(far, *outside);
  EXPECT_EQ(test::px(*outside, 0, 70, 70), kSkin[0]);
}

TEST(RedEye, CorrelationTiltsThePupil) {
  // With a strong positive correlation the ellipse runs along the diagonal x = y.
  auto photo = test::make_photo(80, 80, [](std::size_t, std::size_t) { return kRedPupil; });
  // The radii are equal, and (44, 44) and (44, 36) lie equally far from the centre, so only the
  // tilt can tell them apart.
  RedEyeStep s = step_of(model::RedEyeKind::Pet{}, 0.5f);
  s.correlation = 0.9f;
  repair_red_eye(s, *photo);
  EXPECT_EQ(test::px(*photo, 0, 44, 44), 0.0f);
  EXPECT_EQ(test::px(*photo, 0, 44, 36), kRedPupil[0]);
}

}  // namespace
}  // namespace trevanoke::engine
