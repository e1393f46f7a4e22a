/*
 * Checks how preview levels are chosen, built, cached and updated after a retouch, and how a
 * denoised copy is blended with its photo, all on small synthetic images. The tests go from the
 * pure size rule to building levels by repeated halving, then to the cache that picks a level and
 * keeps it for its source. Results are mostly compared exactly: shared pointers show whether an
 * object was reused or replaced, and samples must match to the last bit. Expected values therefore
 * repeat the order of the float operations under test.
 */
#include "trevanoke/engine/render/preview_pyramid.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/local/texture_pass.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"

namespace trevanoke::engine {
namespace {

using testing::ramp_photo;

// The sizes are checked first so that the loops cannot read past the smaller image. An ASSERT here
// ends only this helper, not the test that called it, and a NaN sample fails even against another
// NaN.
void expect_same_pixels(const TonePhoto& a, const TonePhoto& b) {
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < a.height(); ++y)
      for (std::size_t x = 0; x < a.width(); ++x)
        ASSERT_EQ(a.pixels->row(c, y)[x], b.pixels->row(c, y)[x]) << c << " " << x << " " << y;
}

// The rule behind the table: take the deepest level whose long side, halved with rounding up, is
// still at least 64 and at least the needed edge. Level 0 is the source itself, and an exact fit
// such as 1752 for 1752 counts.
TEST(PreviewPyramidLevel, ChoiceFollowsTheUsableLevels) {
  struct Case {
    uint32_t long_side;
    float needed;
    uint32_t level;
  };
  const Case cases[] = {
      {130, 60.0f, 1},     // 65 ≥ 64 and ≥ 60; 33 < 64
      {130, 66.0f, 0},     // the needed edge is above ceil(130 / 2)
      {126, 10.0f, 0},     // ceil(126 / 2) = 63 is below 64
      {3504, 1800.0f, 0},  // 1752 < 1800: the source itself
      {3504, 1752.0f, 1},
      {3504, 400.0f, 3},  // 1752, 876, 438, then 219 < 400
      {3504, 0.0f, 5},    // 1752 876 438 219 110, then 55 < 64
      {3504, std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview_pyramid_level(c.long_side, c.needed), c.level)
        << c.long_side << " " << c.needed;
  }
  // Sides round up at fractions: 131 / 2 = 65.5 gives 66 and 131 / 4 = 32.75 gives 33. A side of 1
  // stays 1 at any depth and never reaches zero.
  EXPECT_EQ(pyramid_level_side(131, 1), 66u);
  EXPECT_EQ(pyramid_level_side(131, 2), 33u);
  EXPECT_EQ(pyramid_level_side(1, 5), 1u);
}

TEST(PreviewPyramidLevel, DeeperLevelsAreMadeFromTheDeepestPresent) {
  const SharedPhoto source = ramp_photo(301, 200);
  PreviewPyramid pyramid;
  const SharedPhoto level1 = pyramid_level(pyramid, source, 1, nullptr).value();
  EXPECT_EQ(level1->width(), 151u);
  EXPECT_EQ(level1->height(), 100u);
  ASSERT_EQ(pyramid.levels.size(), 1u);
  const SharedPhoto level3 = pyramid_level(pyramid, source, 3, nullptr).value();
  ASSERT_EQ(pyramid.levels.size(), 3u);
  EXPECT_EQ(pyramid.levels[0], level1);  // kept, not rebuilt
  // Going from level 1 to level 3 also stores the level 2 made on the way. The widths run 301,
  // 151, 76, 38 and the heights 200, 100, 50, 25.
  ASSERT_NE(pyramid.levels[1], nullptr);
  EXPECT_EQ(pyramid.levels[2], level3);
  EXPECT_EQ(level3->width(), 38u);
  EXPECT_EQ(level3->height(), 25u);
  // Level 3 is level 1 halved twice; the description goes along.
  const SharedPhoto expect = halve_camera_image(*halve_camera_image(*level1).value()).value();
  expect_same_pixels(*level3, *expect);
  // The description still gives the source's dimensions, not the 38 pixels of this level.
  EXPECT_EQ(level3->crop.full_width, 301u);
  EXPECT_EQ(level3->developed_width, 301u);
  // Asking again gives the stored level.
  EXPECT_EQ(pyramid_level(pyramid, source, 3, nullptr).value(), level3);

  // The flag is set before the call, so the build has to stop with an error instead of returning a
  // level.
  base::CancelFlag cancel;
  cancel.cancel();
  PreviewPyramid other;
  const auto cancelled = pyramid_level(other, source, 2, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Render superseded");
}

TEST(PreviewPyramidLevel, NegativeChannelsAreRepairedBeforeAveraging) {
  base::Image3F img = base::Image3F::create(2, 2).value();
  const float px[4][3] = {
      {-0.2f, 0.3f, 0.8f}, {0.5f, 0.5f, 0.5f}, {-1.0f, -1.0f, 0.2f}, {0.1f, 0.2f, 0.3f}};
  // Index i runs row by row: pixels 0 and 1 are the top row, 2 and 3 the bottom row.
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) img.row(c, i / 2)[i % 2] = px[i][c];
  TonePhoto d;
  d.crop = {2, 2, 2, 2, 2, 2, 0, 0};
  const SharedPhoto half = halve_camera_image(*photo_with_pixels(d, std::move(img))).value();
  ASSERT_EQ(half->width(), 1u);
  // (−1, −1, 0.2) has luminance (r + 2g + b) / 4 below 0: a grey of the clamped channels'
  // luminance, 0.05.
  const Vec3 grey = texture::clip_at_black({-1.0f, -1.0f, 0.2f});
  // The clamped channels are (0, 0, 0.2), and (0 + 2 × 0 + 0.2) / 4 = 0.05.
  EXPECT_EQ(grey, (Vec3{0.05f, 0.05f, 0.05f}));
  // This pixel has one negative channel but a positive luminance, (-0.2 + 0.6 + 0.8) / 4 = 0.3, so
  // it is not the grey case above.
  const Vec3 a = texture::clip_at_black({-0.2f, 0.3f, 0.8f});
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(half->pixels->row(c, 0)[0], 0.0f);
    EXPECT_EQ(half->pixels->row(c, 0)[0], (((a[c] + 0.5f) + grey[c]) + px[3][c]) * 0.25f);
  }
}

TEST(CpuPyramid, ReusesTheLevelOfTheSameSourceAndReplacesAnother) {
  const SharedPhoto photo = ramp_photo(400, 300);
  std::optional<PreviewPyramid> cache;
  const SharedPhoto first =
      cpu_pyramid_level(cache, photo, photo, nullptr, 150.0f, nullptr).value();
  EXPECT_EQ(first->width(), 200u);  // 200 ≥ 150; 100 < 150
  const SharedPhoto again =
      cpu_pyramid_level(cache, photo, photo, nullptr, 150.0f, nullptr).value();
  EXPECT_EQ(again, first);
  // No usable level: the retouched photo itself, the cache untouched.
  EXPECT_EQ(cpu_pyramid_level(cache, photo, photo, nullptr, 390.0f, nullptr).value(), photo);
  // A request that no level can serve must not throw away the levels already built for smaller
  // previews.
  EXPECT_EQ(cache->levels[0], first);

  // Another retouched photo without a delta from the cached source starts a new pyramid, which
  // holds its source while the photo lives.
  const SharedPhoto retouched = ramp_photo(400, 300, 0.5f);
  const SharedPhoto other =
      cpu_pyramid_level(cache, photo, retouched, nullptr, 150.0f, nullptr).value();
  EXPECT_NE(other, first);
  EXPECT_TRUE(cache->made_from(retouched.get()));
  EXPECT_EQ(cache->held_source, retouched);
  EXPECT_FALSE(cache->dead());
}

TEST(CpuPyramid, RetouchUpdatesOnlyTheChangedRectangles) {
  const SharedPhoto before = ramp_photo(203, 150);
  std::optional<PreviewPyramid> cache;
  const SharedPhoto photo = before;
  const SharedPhoto old_level2 =
      cpu_pyramid_level(cache, photo, before, nullptr, 64.0f, nullptr).value();
  ASSERT_EQ(cache->levels.size(), 1u);  // 102, then 51 < 64
  // The size rule alone would stop at level 1, so level 2 is built explicitly to make the retouch
  // update pass through two levels.
  ASSERT_TRUE(pyramid_level(*cache, before, 2, nullptr));
  const SharedPhoto old_level1 = cache->levels[0];

  // The retouch changed an odd-edged rectangle, with one pixel that repairs to a non-finite
  // value (an infinite channel beside a negative one).
  base::Image3F changed = before->pixels->copy().value();
  // Left, top, right and bottom, with the last two exclusive. Columns 37 to 202 and rows 11 to 53
  // touch level 1 columns 18 to 101 and rows 5 to 26, so the changed area must grow outwards when
  // halved. The right edge is also the photo's odd edge, where the last column has no partner.
  const RetouchRect rect{{37, 11, 203, 54}};
  for (int y = rect[1]; y < rect[3]; ++y)
    for (int x = rect[0]; x < rect[2]; ++x)
      for (int c = 0; c < 3; ++c) changed.row(c, y)[x] = 0.25f * c - 0.1f;
  // Source pixel (40, 20) falls into level 1 pixel (20, 10) and level 2 pixel (10, 5), the two
  // positions left out of the comparison below.
  changed.row(0, 20)[40] = std::numeric_limits<float>::infinity();
  changed.row(1, 20)[40] = -0.5f;
  const SharedPhoto after = photo_with_pixels(*before, std::move(changed));
  // The delta names the photo that the cached pyramid was made from; that link lets the cache
  // patch its levels instead of starting again.
  RetouchDelta delta{before, {rect}};
  const SharedPhoto level1 = cpu_pyramid_level(cache, photo, after, &delta, 64.0f, nullptr).value();
  EXPECT_TRUE(cache->made_from(after.get()));
  ASSERT_EQ(cache->levels.size(), 2u);
  // The update goes into a new object, since a render may still hold the old level.
  EXPECT_NE(level1, old_level1);
  EXPECT_NE(cache->levels[1], nullptr);

  // Every updated level equals a fresh build from the retouched photo, except where the
  // non-finite repair fell back to the clamped channels; the old levels stay as they were.
  PreviewPyramid fresh;
  const SharedPhoto fresh1 = pyramid_level(fresh, after, 1, nullptr).value();
  const SharedPhoto fresh2 = pyramid_level(fresh, after, 2, nullptr).value();
  const auto expect_fresh = [](const TonePhoto& got, const TonePhoto& want, std::size_t skip_x,
                               std::size_t skip_y) {
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < got.height(); ++y)
        for (std::size_t x = 0; x < got.width(); ++x)
          if (x != skip_x || y != skip_y) {
            ASSERT_EQ(got.pixels->row(c, y)[x], want.pixels->row(c, y)[x]) << x << " " << y;
          }
  };
  expect_fresh(*level1, *fresh1, 20, 10);
  expect_fresh(*cache->levels[1], *fresh2, 10, 5);
  // The fallback pixel: the infinite channel stays infinite, the others finite.
  EXPECT_TRUE(std::isinf(level1->pixels->row(0, 10)[20]));
  EXPECT_TRUE(std::isfinite(level1->pixels->row(1, 10)[20]));
  EXPECT_TRUE(std::isfinite(level1->pixels->row(2, 10)[20]));
  // The old level object is unchanged for those who still hold it.
  PreviewPyramid original;
  expect_same_pixels(*old_level1, *pyramid_level(original, before, 1, nullptr).value());
  EXPECT_NE(old_level2, nullptr);
}

TEST(CpuPyramid, DiesWithItsPhoto) {
  std::optional<PreviewPyramid> cache;
  {
    const SharedPhoto photo = ramp_photo(200, 200);
    ASSERT_TRUE(cpu_pyramid_level(cache, photo, photo, nullptr, 64.0f, nullptr));
    EXPECT_FALSE(cache->dead());
  }
  // The photo is its own source here, so a cache that owned its source would keep the photo alive
  // and could never be dead.
  EXPECT_TRUE(cache->dead());
}

TEST(DenoiseBlend, WeightKnots) {
  EXPECT_EQ(denoise_blend_weight(0.0f), 0.0f);
  EXPECT_EQ(denoise_blend_weight(-2.0f), 0.0f);
  EXPECT_FLOAT_EQ(denoise_blend_weight(0.25f), 0.4375f);
  EXPECT_FLOAT_EQ(denoise_blend_weight(0.5f), 0.7f);
  EXPECT_FLOAT_EQ(denoise_blend_weight(0.75f), 0.85f);
  EXPECT_EQ(denoise_blend_weight(1.0f), 1.0f);
  // A NaN amount counts as full strength, whereas a negative one counts as none.
  EXPECT_EQ(denoise_blend_weight(std::numeric_limits<float>::quiet_NaN()), 1.0f);
}

TEST(DenoiseBlend, MixesBrightnessAndKeepsTheCopysColour) {
  const SharedPhoto photo = ramp_photo(3, 1, 0.2f);
  base::Image3F copy_pixels = base::Image3F::create(3, 1).value();
  const float copy[3][3] = {{0.1f, 0.4f, 0.2f}, {0.0f, 0.0f, 0.0f}, {0.3f, 0.3f, 0.3f}};
  for (int x = 0; x < 3; ++x)
    for (int c = 0; c < 3; ++c) copy_pixels.row(c, 0)[x] = copy[x][c];
  const SharedPhoto denoised = photo_with_pixels(*photo, std::move(copy_pixels));
  const std::array<float, 3> weights{0.9f, 1.5f, 0.6f};

  // At full strength or above nothing is mixed, and the denoised object itself comes back.
  EXPECT_EQ(blend_denoised_photo(denoised, 1.5f, photo, weights).value(), denoised);
  const SharedPhoto out = blend_denoised_photo(denoised, 0.25f, photo, weights).value();
  ASSERT_NE(out, photo);
  const float w = 0.4375f;
  // Pixel 0: the copy's colour scaled to the mixed luminance.
  const float r = photo->pixels->row(0, 0)[0], g = photo->pixels->row(1, 0)[0],
              b = photo->pixels->row(2, 0)[0];
  const float y2 = (0.9f * 0.1f + 1.5f * 0.4f + 0.6f * 0.2f) / 3.0f;
  const float y1 = (0.9f * r + 1.5f * g + 0.6f * b) / 3.0f;
  // Scaling all three channels by one factor keeps the copy's ratios of 0.1 : 0.4 : 0.2. The
  // copy's luminance y2 is (0.09 + 0.6 + 0.12) / 3 = 0.27.
  const float v = std::max((1.0f - w) * y1 + w * y2, 0.0f) / y2;
  EXPECT_EQ(out->pixels->row(0, 0)[0], 0.1f * v);
  EXPECT_EQ(out->pixels->row(1, 0)[0], 0.4f * v);
  // Pixel 1: a black copy mixes each channel linearly.
  const float r1 = photo->pixels->row(0, 0)[1];
  // The black copy has zero luminance, so the scaling used for pixel 0 would divide by zero. The
  // mix leaves 1 - 0.4375 = 0.5625 of the photo's red.
  EXPECT_EQ(out->pixels->row(0, 0)[1], r1 + w * (0.0f - r1));
}

}  // namespace
}  // namespace trevanoke::engine
