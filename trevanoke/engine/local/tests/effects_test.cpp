/*
 * Checks the vignette, the tone response, the grain and the finishing passes that apply them,
 * mostly against values worked out by hand. A test fills a recipe, derives PostCropVignette or
 * GrainField from it with from_recipe and probes that object, or runs a finishing pass in place
 * over an image and looks at single pixels. The images start almost uniform, so a difference
 * between pixels comes from the effects and not from the picture. The four numbers after the
 * recipe are the buffer's offset in the output and the output's full size.
 */
#include "trevanoke/engine/local/effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace trevanoke::engine {
namespace {

using effects::GrainField;
using effects::PostCropVignette;

base::Image3F filled(std::size_t w, std::size_t h, float v) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c) img.plane(c).fill(v);
  return img;
}

TEST(VignetteShape, RoundnessMidpointAndCentre) {
  model::Recipe r;
  r.effects.vignette = -0.5f;
  r.effects.vignette_roundness = 0.0f;
  // The mask checks at the end of the test use this object, taken at roundness 0 before the recipe
  // is changed.
  PostCropVignette v = *PostCropVignette::from_recipe(r, 3000, 2000);
  EXPECT_FLOAT_EQ(v.scale_x, 1.0f);
  EXPECT_FLOAT_EQ(v.scale_y, 1.0f);
  EXPECT_NEAR(v.midpoint, 0.0f, 1e-6f);  // midpoint 0.5
  r.effects.vignette_roundness = -1.0f;
  EXPECT_NEAR(PostCropVignette::from_recipe(r, 3000, 2000)->power, 40.0f, 1e-4f);
  r.effects.vignette = 0.0f;
  // An amount of 0 gives an empty optional, so a caller has to test the result before reading it.
  EXPECT_FALSE(PostCropVignette::from_recipe(r, 3000, 2000).has_value());

  // Odd output: the centre pixel has q held at 1e-6, so its mask is all but 0; at q = 0.5 the
  // mask is 0.5 (nx² = 1 on the horizontal axis at the edge of a circle of radius 1).
  const float centre = v.mask(50, 50, 101, 101);
  EXPECT_LT(centre, 1e-4f);
  EXPECT_GT(centre, 0.0f);
  // Pixel whose centre lies at nx = 1 (the right border) and ny = 0: q = 0.5.
  EXPECT_NEAR(v.mask(99.5f, 50, 100, 101), 0.5f, 1e-5f);
  // The corner pixel has nx = ny = 2 × 0.5 / 101 - 1 = -0.990, so q is about (0.980 + 0.980) / 2 =
  // 0.98, close to the far end of the mask.
  EXPECT_GT(v.mask(0, 0, 101, 101), 0.9f);
}

TEST(VignetteApply, DarkensCornersAndLightensWithPositiveAmount) {
  for (std::uint8_t style : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(int(style));
    model::Recipe r;
    r.effects.vignette_style = static_cast<model::VignetteStyle>(style);
    r.effects.vignette = -1.0f;
    base::Image3F img = filled(41, 31, 0.5f);
    effects::spatial_finish_scaled(img.view(), r, 0, 0, 41, 31, 1.0f, 0);
    EXPECT_LT(img.row(1, 0)[0], 0.3f);
    // With odd sides, column 20 of 41 and row 15 of 31 are the exact centre, where the mask is
    // almost 0 and the input must come through.
    EXPECT_NEAR(img.row(1, 15)[20], 0.5f, 2e-3f);
    r.effects.vignette = 1.0f;
    // The pass works in place, so the darkened image is refilled before the opposite sign is
    // tried.
    img = filled(41, 31, 0.5f);
    effects::spatial_finish_scaled(img.view(), r, 0, 0, 41, 31, 1.0f, 0);
    EXPECT_GT(img.row(1, 0)[0], 0.7f);
    EXPECT_NEAR(img.row(1, 15)[20], 0.5f, 2e-3f);
  }
}

TEST(ToneResponse, EndsAndRoundTrip) {
  EXPECT_NEAR(effects::tone(-8.0f), std::exp2(-11.9591f), 1e-8f);
  EXPECT_FLOAT_EQ(effects::tone(4.0f), 1.0f);
  EXPECT_FLOAT_EQ(effects::tone_ev(1.0f), 4.0f);
  // -9 lies below the -8 checked above, so the inverse has to hold beyond that point too.
  for (float ev : {-9.0f, -6.3f, -2.0f, 0.0f, 1.7f, 3.2f}) {
    EXPECT_NEAR(effects::tone_ev(effects::tone(ev)), ev, 1e-4f) << ev;
  }
}

TEST(Grain, HashAndLuminanceGain) {
  EXPECT_EQ(effects::grain_hash(0, 0, 0), -1.0f);
  // The value depends on the arguments alone. Rendering a region by itself relies on this to meet
  // the same grain as the full render.
  const float a = effects::grain_hash(12, 7, 42);
  EXPECT_EQ(a, effects::grain_hash(12, 7, 42));
  EXPECT_NE(a, effects::grain_hash(13, 7, 42));
  EXPECT_GE(a, -1.0f);
  EXPECT_LE(a, 1.0f);
  // The gain is 0 at black, reaches 1 at 0.62 and is back to 0.3 at white.
  EXPECT_EQ(GrainField::strength(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(GrainField::strength(1.0f), 0.3f);
  EXPECT_FLOAT_EQ(GrainField::strength(0.62f), 1.0f);
}

TEST(SpatialFinish, NothingToDoKeepsValuesOtherwiseClamped) {
  model::Recipe r;
  base::Image3F img = filled(8, 8, 1.5f);
  // One sample below 0 beside samples above 1 shows a clamp at either end.
  img.row(0, 3)[3] = -0.25f;
  effects::spatial_finish_scaled(img.view(), r, 0, 0, 8, 8, 1.0f, 0);
  EXPECT_EQ(img.row(0, 0)[0], 1.5f);
  EXPECT_EQ(img.row(0, 3)[3], -0.25f);
  // With grain on, the same out-of-range samples must end up within 0 to 1.
  r.effects.grain = 0.5f;
  effects::spatial_finish_scaled(img.view(), r, 0, 0, 8, 8, 1.0f, 0);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 8; ++y)
      for (std::size_t x = 0; x < 8; ++x) {
        EXPECT_GE(img.row(c, y)[x], 0.0f);
        EXPECT_LE(img.row(c, y)[x], 1.0f);
      }
}

TEST(SpatialFinish, RegionShowsTheSameGrainAndBlackStaysBlack) {
  model::Recipe r;
  r.effects.grain = 0.8f;
  r.effects.grain_seed = 7;
  r.effects.vignette = -0.4f;
  base::Image3F full = filled(64, 48, 0.4f);
  effects::spatial_finish_scaled(full.view(), r, 0, 0, 64, 48, 1.0f, 0);
  base::Image3F region = filled(20, 10, 0.4f);
  // Grain and vignette follow the position in the output, not in the buffer: region pixel (0, 0)
  // has to equal full pixel (30, 25) exactly.
  effects::spatial_finish_scaled(region.view(), r, 30, 25, 64, 48, 1.0f, 0);
  for (std::size_t y = 0; y < 10; ++y)
    for (std::size_t x = 0; x < 20; ++x)
      EXPECT_EQ(region.row(0, y)[x], full.row(0, y + 25)[x + 30]);
  // The grain differs from pixel to pixel.
  EXPECT_NE(full.row(0, 20)[20], full.row(0, 20)[21]);

  // Without the vignette only grain is left, and its gain of 0 at black must keep the samples at
  // exactly 0.
  r.effects.vignette = 0.0f;
  base::Image3F black = filled(16, 16, 0.0f);
  effects::spatial_finish_scaled(black.view(), r, 0, 0, 16, 16, 1.0f, 0);
  for (std::size_t x = 0; x < 16; ++x) EXPECT_EQ(black.row(1, 5)[x], 0.0f);
}

TEST(SpatialFinish, ReducedCopySamplesTheSameCoarseNoise) {
  model::Recipe r;
  r.effects.grain = 1.0f;
  r.effects.grain_size = 1.0f;  // cells of several pixels, so the coarse part dominates
  const GrainField full = GrainField::from_recipe(r, 4000, 3000, 1.0f);
  const GrainField half = GrainField::from_recipe(r, 2000, 1500, 0.5f);
  EXPECT_FLOAT_EQ(full.cell, half.cell);  // laid on the unreduced render's grid
  GrainField coarse_only = full;
  coarse_only.fine = 0.0f;
  // The position used below comes from the pixel centre: (10 + 0.5) / 0.5 - 0.5 = 20.5.
  GrainField half_coarse = half;
  half_coarse.fine = 0.0f;
  // Output pixel 10 of the half-size copy sits at grain position 20.5 of the full grid.
  EXPECT_FLOAT_EQ(half_coarse.raw(20.5f, 20.5f, 0.5f), coarse_only.raw(20.5f, 20.5f, 1.0f));
  // The fine part is halved.
  GrainField fine_only = full;
  fine_only.coarse = 0.0f;
  GrainField half_fine = half;
  half_fine.coarse = 0.0f;
  EXPECT_FLOAT_EQ(half_fine.raw(21.0f, 9.0f, 0.5f), 0.5f * fine_only.raw(21.0f, 9.0f, 1.0f));
}

TEST(HdrMasterFinish, KeepsValuesAboveOne) {
  model::Recipe r;
  r.effects.grain = 1.0f;
  r.effects.vignette = -0.6f;
  std::vector<float> table(481);
  // An identity table from -20 to 10 in steps of 1/16: entry 320 holds 320 / 16 - 20 = 0.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = (static_cast<float>(i) / 16.0f - 20.0f);
  const auto vig = PostCropVignette::from_recipe(r, 32, 32);
  const GrainField grain = GrainField::from_recipe(r, 32, 32, 1.0f);
  base::Image3F img = filled(32, 32, 2.0f);
  effects::hdr_master_finish(img.view(), r, 0, 0, 32, 32, 1.0f, vig, grain, table);
  // The input of 2.0 may be changed by grain but must not be cut at 1, unlike in the ordinary
  // finish.
  EXPECT_GT(img.row(0, 16)[16], 1.0f);
  EXPECT_LT(img.row(0, 0)[0], img.row(0, 16)[16]);  // the corner darkened
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 0; x < 32; ++x) EXPECT_GE(img.row(2, y)[x], 0.0f);
}

}  // namespace
}  // namespace trevanoke::engine
