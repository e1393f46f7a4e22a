#include "trevanoke/engine/retouch/heal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

std::vector<float> disc_mask(float feather, bool tabulated, float radius = 10.0f) {
  return rasterize_spot_mask({{20.0f, 20.0f}}, {}, radius, feather, tabulated, {0, 0, 41, 41});
}
float at(const std::vector<float>& m, int x, int y) {
  return m[static_cast<std::size_t>(y * 41 + x)];
}

TEST(SpotMask, FeatherFollowsTheFalloffTable) {
  // Feather 0: a hard disc.
  const auto hard = disc_mask(0.0f, true);
  EXPECT_EQ(at(hard, 20, 20), 1.0f);
  EXPECT_EQ(at(hard, 30, 20), 1.0f);  // at the radius
  EXPECT_EQ(at(hard, 31, 20), 0.0f);
  // Feather 1: the last row; at d = 0.5 (5 pixels) it is 0.514 … 0.583 interpolated: 0.583 at 0.6.
  const auto soft = disc_mask(1.0f, true);
  EXPECT_FLOAT_EQ(at(soft, 26, 20), 0.583f);
  EXPECT_FLOAT_EQ(at(soft, 20, 20), 1.0f);
  EXPECT_EQ(at(soft, 30, 20), 0.0f);
  // Feather 0.6 blends the rows of 0.5 and 0.75 at 0.4 (d = 0.8: 0.818 and 0.467).
  const auto mid = disc_mask(0.6f, true);
  EXPECT_NEAR(at(mid, 28, 20), 0.818f + (0.467f - 0.818f) * 0.4f, 1e-6f);
  // Smoothstep edge: 1 inside (1 − feather) · r, 0 from r, (3 − 2t)t² between.
  const auto smooth = disc_mask(0.5f, false);
  EXPECT_EQ(at(smooth, 25, 20), 1.0f);
  EXPECT_EQ(at(smooth, 30, 20), 0.0f);
  EXPECT_FLOAT_EQ(at(smooth, 28, 20), (3.0f - 2.0f * 0.4f) * 0.16f);
}

TEST(SpotMask, StrokesAreSegmentsBetweenCuts) {
  const auto segs = ranges_between_cuts({{0, 0}, {1, 0}, {2, 0}, {5, 5}}, {3});
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[2].first, segs[2].second);  // a stroke of one point
  // Between two strokes of a cut list nothing is painted.
  const auto m =
      rasterize_spot_mask({{5, 5}, {35, 5}, {5, 35}}, {2}, 2.0f, 0.0f, true, {0, 0, 41, 41});
  EXPECT_EQ(at(m, 20, 5), 1.0f);
  EXPECT_EQ(at(m, 5, 35), 1.0f);
  EXPECT_EQ(at(m, 20, 20), 0.0f);
}

TEST(HealFromSource, MeetsTheTargetAtTheMaskEdge) {
  const std::size_t w = 40, h = 30, n = w * h;
  PlanarRgb target(3 * n), source(3 * n);
  std::vector<float> mask(n, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t x = k % w, y = k / w;
    for (std::size_t c = 0; c < 3; ++c) {
      target[c * n + k] = 0.2f + 0.01f * static_cast<float>(x) + 0.1f * static_cast<float>(c);
      source[c * n + k] = 2.0f * target[c * n + k];  // twice as bright everywhere
    }
    if (x > 10 && x < 30 && y > 8 && y < 22) mask[k] = 1.0f;
  }
  const PlanarRgb out = heal_from_source(target, source, mask, w, h);
  for (std::size_t k = 0; k < 3 * n; ++k) {
    if (mask[k % n] == 0.0f) {
      EXPECT_NEAR(out[k], target[k], 1e-5f);
    } else {
      // The ratio is constant, so the correction is too: the healed area is the target.
      EXPECT_NEAR(out[k], target[k], 2e-3f * target[k]);
    }
  }
  // Every pixel inside: no boundary, the correction stays 0, the result is the source.
  const std::vector<float> all(n, 1.0f);
  const PlanarRgb inside = heal_from_source(target, source, all, w, h);
  for (std::size_t k = 0; k < 3 * n; ++k) EXPECT_NEAR(inside[k], source[k], 1e-6f * source[k]);
}

TEST(HealFromSource, AZeroSourceFillsFromTheSurroundingsInTheLogDomain) {
  // A one-pixel-wide line between 0.1 (left) and 0.9 (right) columns.
  const std::size_t w = 3, h = 5, n = w * h;
  PlanarRgb target(3 * n, 0.0f), source(3 * n, 0.0f);
  std::vector<float> mask(n, 0.0f);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t c = 0; c < 3; ++c) {
      target[c * n + y * w] = 0.1f;
      target[c * n + y * w + 2] = 0.9f;
      target[c * n + y * w + 1] = 5.0f;  // the blemish
    }
    mask[y * w + 1] = 1.0f;
  }
  const PlanarRgb out = heal_from_source(target, source, mask, w, h);
  const float expected =
      std::exp((std::log(0.101f) + std::log(0.901f)) / 2.0f) - 0.001f;  // harmonic in log
  for (std::size_t y = 0; y < h; ++y) EXPECT_NEAR(out[y * w + 1], expected, 1e-4f);
}

TEST(HealClonePatch, CloneCopiesTheSourceAndOpacityScales) {
  auto photo = test::make_photo(120, 80, test::textured);
  const auto original = test::make_photo(120, 80, test::textured);
  model::RetouchOp op;
  op.mode = model::RetouchMode::kClone;
  op.shape = model::RetouchSpot{{0.25f, 0.5f}, 0.05f};  // 6 pixels
  op.offset = {0.5f, 0.0f};                             // 60 pixels right
  op.feather = 0.0f;
  const RetouchFrame frame = test::full_frame(120, 80);
  const SpotStep step = spot_step(op, frame);
  heal_clone_patch(step, *photo);
  const Point2 c = step.points[0];
  for (int dy = -5; dy <= 5; ++dy) {
    for (int dx = -5; dx <= 5; ++dx) {
      if (dx * dx + dy * dy > 25) continue;
      const auto x = static_cast<std::size_t>(c[0] + dx), y = static_cast<std::size_t>(c[1] + dy);
      for (std::size_t ch = 0; ch < 3; ++ch)
        EXPECT_EQ(test::px(*photo, ch, x, y), test::px(*original, ch, x + 60, y));
    }
  }
  // Far from the spot nothing changed; opacity 0 changes nothing at all.
  EXPECT_EQ(test::px(*photo, 0, 100, 10), test::px(*original, 0, 100, 10));
  auto untouched = test::make_photo(120, 80, test::textured);
  op.opacity = 0.0f;
  heal_clone_patch(spot_step(op, frame), *untouched);
  EXPECT_TRUE(test::same_pixels(*untouched, *original));
  EXPECT_TRUE(untouched->image.pixels.is_shared());  // never made its own
}

TEST(HealClonePatch, ASourceOverTheEdgeRepeatsTheEdgePixels) {
  auto photo = test::make_photo(60, 40, test::textured);
  const auto original = test::make_photo(60, 40, test::textured);
  model::RetouchOp op;
  op.mode = model::RetouchMode::kClone;
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.05f};
  op.offset = {0.52f, 0.0f};  // the source centre lands just past the right edge
  heal_clone_patch(spot_step(op, test::full_frame(60, 40)), *photo);
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_EQ(test::px(*photo, c, 30, 20), test::px(*original, c, 59, 20));
}

TEST(HealClonePatch, AGenerateStepWithoutPatchHealsLikeHeal) {
  auto healed = test::make_photo(100, 100, test::textured);
  auto generated = test::make_photo(100, 100, test::textured);
  model::RetouchOp op;
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.1f};
  op.offset = {0.2f, 0.1f};
  op.feather = 0.5f;
  heal_clone_patch(spot_step(op, test::full_frame(100, 100)), *healed);
  op.mode = model::RetouchMode::kGenerate;
  heal_clone_patch(spot_step(op, test::full_frame(100, 100)), *generated);
  EXPECT_TRUE(test::same_pixels(*healed, *generated));
}

}  // namespace
}  // namespace trevanoke::engine
