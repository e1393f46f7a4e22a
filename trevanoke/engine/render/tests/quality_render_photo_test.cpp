// A full quality render of the Canon EOS 30D raw of the rawtran-doc package: every pixel
// developed, none NaN, and a region equal to the same region of the whole render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/quality_render_test_support.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

TEST(QualityRenderPhoto, Canon30DDevelopsWithoutNan) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto built = testing::raw_render_photo(kRaw);
  ASSERT_TRUE(built) << built.error();
  const RenderPhoto& photo = *built;
  const uint32_t w = photo.tone->width(), h = photo.tone->height();

  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const RenderServices services{profiles, assets};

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

}  // namespace
}  // namespace trevanoke::engine
