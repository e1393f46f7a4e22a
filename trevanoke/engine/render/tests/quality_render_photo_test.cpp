// A full quality render of the Canon EOS 30D raw of the rawtran-doc package: every pixel
// developed, none NaN, a region equal to the same region of the whole render, the whole render
// the clamped pixels of a region as large as the photo, and the export render (which keeps
// nothing for a later render) the very pixels of the render that keeps its intermediate results.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/quality_render_test_support.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// The photo, its size and the services each test renders with.
class QualityRenderPhoto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
    auto built = testing::raw_render_photo(kRaw);
    ASSERT_TRUE(built) << built.error();
    built_.emplace(std::move(*built));
    w = built_->tone->width();
    h = built_->tone->height();
  }

  std::optional<RenderPhoto> built_;
  uint32_t w = 0, h = 0;
  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const RenderServices services{profiles, assets};
};

TEST_F(QualityRenderPhoto, Canon30DDevelopsWithoutNan) {
  const RenderPhoto& photo = *built_;
  model::Recipe recipe = model::default_recipe();
  recipe.exposure = 0.5f;
  auto whole = render_pixels(photo, recipe, 0, std::nullopt, nullptr, services);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->width, w);
  EXPECT_EQ(whole->height, h);
  std::size_t nan = 0;
  double mean = 0;
  for (const RgbF& p : whole->pixels) {
    for (float v : p) {
      nan += std::isnan(v);
      mean += v;
    }
  }
  EXPECT_EQ(nan, 0u);
  mean /= 3.0 * static_cast<double>(whole->pixels.size());
  EXPECT_GT(mean, 0.05);
  EXPECT_LT(mean, 0.95);

  // The whole render's final resize clamps to 0..1; the region keeps its values.
  const RenderRegion r{w / 3, h / 4, 301, 203};
  auto part = render_pixels(photo, recipe, 0, r, nullptr, services);
  ASSERT_TRUE(part) << part.error().message;
  float worst = 0;
  for (uint32_t y = 0; y < r.height; ++y)
    for (uint32_t x = 0; x < r.width; ++x)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::fabs(std::clamp(part->pixels[y * r.width + x][c], 0.0f, 1.0f) -
                                          whole->pixels[(r.top + y) * w + r.left + x][c]));
  EXPECT_LE(worst, 1e-6f);
}

// The whole render clamps its pixels as it interleaves them after sharpening or effects (or in
// its last pass otherwise); a region render keeps them as they are, so the same pixels clamped
// afterwards are the whole render's, to the last bit, on each of those paths.
TEST_F(QualityRenderPhoto, WholeRenderIsTheClampedRegionOfThePhotosSize) {
  const RenderPhoto& photo = *built_;
  struct Case {
    const char* name;
    float sharpening, vignette, grain;
  };
  for (const Case& c : {Case{"sharpened", 0.35f, 0.0f, 0.0f}, Case{"effects", 0.0f, 0.5f, 0.3f},
                        Case{"neither", 0.0f, 0.0f, 0.0f}}) {
    SCOPED_TRACE(c.name);
    model::Recipe recipe = model::default_recipe();
    recipe.exposure = 1.0f;
    recipe.sharpening = c.sharpening;
    recipe.effects.vignette = c.vignette;
    recipe.effects.grain = c.grain;
    auto whole = render_pixels(photo, recipe, 0, std::nullopt, nullptr, services);
    ASSERT_TRUE(whole) << whole.error().message;
    auto region = render_pixels(photo, recipe, 0, RenderRegion{0, 0, w, h}, nullptr, services);
    ASSERT_TRUE(region) << region.error().message;
    ASSERT_EQ(region->pixels.size(), whole->pixels.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < whole->pixels.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        const float v = region->pixels[i][k];
        const float clamped = v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
        differing +=
            std::bit_cast<uint32_t>(clamped) != std::bit_cast<uint32_t>(whole->pixels[i][k]);
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

// The export render lets the noise-reduced photo and the measurement copy go before the finish
// and reduces noise without keeping the result; every pixel stays the quality render's, whether
// the geometry is the photo's own, cropped and straightened, or under a perspective (sampled a
// pixel at a time), and whether the finish sharpens, reads the masks' local noise or places
// effects.
TEST_F(QualityRenderPhoto, TheExportRenderIsTheRenderThatKeepsItsResults) {
  const RenderPhoto& photo = *built_;
  const RenderServices noise_reducing = engine_render_services(profiles, assets);
  struct Case {
    const char* name;
    model::Recipe recipe;
    uint32_t long_edge;
  };
  std::vector<Case> cases;
  model::Recipe r = model::default_recipe();
  r.noise_chroma = 0.4f;
  r.noise_luma = 0.2f;
  r.sharpening = 0.5f;
  cases.push_back({"noise reduced and sharpened, full size", model::clone_recipe(r), 0});
  r.crop = {0.1f, 0.05f, 0.8f, 0.9f};
  r.straighten = 4.5f;
  cases.push_back({"cropped and straightened", model::clone_recipe(r), 1400});
  r.transform.vertical = 0.3f;
  r.effects.vignette = -0.4f;
  cases.push_back({"under a perspective, with a vignette", model::clone_recipe(r), 1400});
  model::MaskGroup local = testing::group_of(
      {testing::component(model::MaskShape::Radial{{0.5f, 0.5f}, {0.3f, 0.3f}, 0.0f, 0.2f})});
  local.adjust.noise = 0.6f;
  local.adjust.exposure = 0.4f;
  r = model::default_recipe();
  r.masks = {local};
  cases.push_back({"a mask's local noise reduction", model::clone_recipe(r), 1400});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = render_pixels(photo, c.recipe, c.long_edge, std::nullopt, nullptr, noise_reducing);
    ASSERT_TRUE(kept) << kept.error().message;
    auto exported = render_pixels_with_masks(photo, c.recipe, nullptr, c.long_edge,
                                             OutputSpace::kSrgb, nullptr, noise_reducing);
    ASSERT_TRUE(exported) << exported.error().message;
    ASSERT_EQ(exported->width, kept->width);
    ASSERT_EQ(exported->height, kept->height);
    const auto* samples = std::get_if<std::vector<RgbF>>(&exported->samples);
    ASSERT_NE(samples, nullptr);
    ASSERT_EQ(samples->size(), kept->pixels.size());
    EXPECT_EQ(std::memcmp(samples->data(), kept->pixels.data(), samples->size() * sizeof(RgbF)), 0);
  }
}

}  // namespace
}  // namespace trevanoke::engine
