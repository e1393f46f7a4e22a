// Previews through the engine's own render steps over a small synthetic photo: a preview of a
// region equals the same region of a full-quality render, a reduced preview renders from the
// pyramid level, and the threshold and judging renders come in their stages' space.
#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

struct Engine {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services{profiles, assets};
  PreviewSteps steps = engine_preview_steps(services);
};

// A ramp photo with an edge, so sharpening at the region's border matters.
RenderPhoto edge_photo(uint32_t w, uint32_t h) {
  return testing::ramp_render_photo(w, h, 0.05f, true);
}

model::Recipe profiled_recipe() {
  model::Recipe recipe = model::default_recipe();
  auto profile =
      std::make_shared<model::CameraProfile>(model::testing::named_profile("Test profile"));
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  recipe.sharpening = 0.8f;
  recipe.sharpening_radius = 1.5f;
  recipe.contrast = 0.3f;
  return recipe;
}

FloatRgbImage pixels_of(base::Result<RenderOutput> out) {
  EXPECT_TRUE(out) << out.error().message;
  if (!out || !std::holds_alternative<OutputPixels>(*out)) return {};
  return std::move(std::get<OutputPixels>(*out).image);
}

TEST(PreviewQuality, ARegionEqualsTheSameRegionOfTheFullRender) {
  Engine engine;
  const RenderPhoto photo = edge_photo(96, 64);
  const model::Recipe recipe = profiled_recipe();
  auto full = render_pixels(photo, recipe, 0, std::nullopt, nullptr, engine.services);
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->width, 96u);

  for (const RenderRegion r :
       {RenderRegion{0, 0, 20, 12}, RenderRegion{40, 20, 17, 23}, RenderRegion{70, 40, 26, 24}}) {
    PreviewRenderer renderer;
    const FloatRgbImage part = pixels_of(render_preview(renderer, photo, recipe, {300, r}, nullptr,
                                                        nullptr, false, 1.0f, engine.steps));
    ASSERT_EQ(part.width, r.width);
    ASSERT_EQ(part.height, r.height);
    float worst = 0.0f;
    for (uint32_t y = 0; y < r.height; ++y)
      for (uint32_t x = 0; x < r.width; ++x)
        for (int c = 0; c < 3; ++c) {
          const float a = full->pixels[(r.top + y) * full->width + r.left + x][c];
          const float b = part.pixels[y * part.width + x][c];
          worst = std::max(worst, std::fabs(a - b));
        }
    // The preview sharpens and develops the same pixels: equal within float rounding.
    EXPECT_LE(worst, 1e-6f) << r.left << " " << r.top;
  }
}

TEST(PreviewQuality, AReducedPreviewRendersFromThePyramidLevel) {
  Engine engine;
  const RenderPhoto photo = edge_photo(320, 200);
  const model::Recipe recipe = profiled_recipe();
  PreviewRenderer renderer;
  const FloatRgbImage small = pixels_of(render_preview(
      renderer, photo, recipe, {100, std::nullopt}, nullptr, nullptr, false, 1.0f, engine.steps));
  EXPECT_EQ(small.width, 100u);
  EXPECT_EQ(small.height, 63u);
  ASSERT_TRUE(renderer.pyramid);
  ASSERT_EQ(renderer.pyramid->levels.size(), 1u);  // 160 ≥ 100; 80 < 100
  const SharedPhoto level = renderer.pyramid->levels[0];
  // A second preview at that size reuses the level and renders the same pixels.
  const FloatRgbImage again = pixels_of(render_preview(
      renderer, photo, recipe, {100, std::nullopt}, nullptr, nullptr, false, 1.0f, engine.steps));
  EXPECT_EQ(renderer.pyramid->levels[0], level);
  ASSERT_EQ(again.pixels.size(), small.pixels.size());
  for (std::size_t i = 0; i < small.pixels.size(); ++i) ASSERT_EQ(again.pixels[i], small.pixels[i]);
  // The same picture as the full render resized (the level averages the photo's light before
  // the tone curve, where the full render averages after it, and the resize and sharpening
  // differ): each channel's mean within two hundredths, the smooth red ramp close pixel by pixel.
  auto full = render_pixels(photo, recipe, 100, std::nullopt, nullptr, engine.services);
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->pixels.size(), small.pixels.size());
  std::array<double, 3> mean_full{}, mean_small{};
  double red = 0;
  for (std::size_t i = 0; i < small.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      mean_full[c] += full->pixels[i][c];
      mean_small[c] += small.pixels[i][c];
    }
    red += std::fabs(full->pixels[i][0] - small.pixels[i][0]);
  }
  const double n = static_cast<double>(small.pixels.size());
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean_full[c] / n, mean_small[c] / n, 0.02) << c;
  EXPECT_LT(red / n, 0.02);
}

TEST(PreviewQuality, JudgedAndThresholdPreviewsRenderInProPhoto) {
  Engine engine;
  const RenderPhoto photo = edge_photo(48, 32);
  const model::Recipe recipe = profiled_recipe();
  PreviewRenderer shown;
  const FloatRgbImage srgb = pixels_of(
      render_preview(shown, photo, recipe, {}, nullptr, nullptr, false, 1.0f, engine.steps));
  PreviewRenderer judged;
  judged.judging = true;
  const FloatRgbImage prophoto = pixels_of(
      render_preview(judged, photo, recipe, {}, nullptr, nullptr, false, 1.0f, engine.steps));
  ASSERT_EQ(srgb.pixels.size(), prophoto.pixels.size());
  ASSERT_FALSE(srgb.pixels.empty());
  EXPECT_NE(srgb.pixels[100], prophoto.pixels[100]);
  PreviewRenderer threshold;
  threshold.threshold_side = ClipSide::kHighlights;
  const FloatRgbImage side = pixels_of(
      render_preview(threshold, photo, recipe, {}, nullptr, nullptr, false, 1.0f, engine.steps));
  ASSERT_EQ(side.pixels.size(), prophoto.pixels.size());
  EXPECT_EQ(side.pixels[100], prophoto.pixels[100]);
}

}  // namespace
}  // namespace trevanoke::engine
