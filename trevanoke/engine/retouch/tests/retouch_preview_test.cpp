// The retouch layer in the render driver's preview: a spot moved between two renders of one
// preview renderer (the retouched photo updated over its changed cells, the preview pyramid over
// the changed rectangles) gives the pixels a fresh renderer gives.
#include <gtest/gtest.h>

#include <cstring>

#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/retouch/tests/retouch_test_support.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr uint32_t kW = 1600, kH = 1200;

// The tone photo and the developed photo describe the same pixels. Every size is the full 1600 ×
// 1200, the crop starts at 0, 0 and the orientation is 1, so neither a crop nor a turn shifts the
// spots.
RenderPhoto render_photo() {
  const auto developed = test::make_photo(kW, kH, test::textured);
  auto tone = std::make_shared<TonePhoto>();
  tone->pixels = *developed->image.pixels.shared_buffer();
  tone->crop = DefaultCropFacts{kW, kH, kW, kH, kW, kH, 0, 0};
  tone->developed_width = kW;
  tone->developed_height = kH;
  tone->orientation = 1;
  RenderPhoto photo;
  photo.tone = tone;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {kW, kH};
  photo.facts = facts;
  photo.developed = developed;
  return photo;
}

// On this photo the radius is 32 pixels and the source lies 80 pixels right and 120 down, about
// 144 away, so the source disc does not overlap the spot.
model::RetouchOp spot(float x) {
  model::RetouchOp op;
  op.shape = model::RetouchSpot{{x, 0.4f}, 0.02f};
  op.offset = {0.05f, 0.1f};
  op.feather = 0.5f;
  return op;
}

// The checks do not stop the test, since fatal assertions need a function returning void. A failed
// render gives an empty list, which the caller has to rule out.
std::vector<RgbF> pixels_of(const base::Result<RenderOutput>& out) {
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  if (!out) return {};
  const auto* p = std::get_if<OutputPixels>(&*out);
  EXPECT_NE(p, nullptr);
  return p ? p->image.pixels : std::vector<RgbF>{};
}

TEST(RetouchPreview, AMovedSpotRendersAsAFreshRendererWould) {
  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const RenderServices services = engine_render_services(profiles, assets);
  const PreviewSteps steps = engine_preview_steps(services);
  const RenderPhoto photo = render_photo();
  const PreviewView view{500, std::nullopt};
  model::Recipe recipe = model::default_recipe();
  recipe.retouch = {spot(0.2f), spot(0.5f), spot(0.8f)};

  PreviewRenderer kept;
  const auto first =
      pixels_of(render_preview(kept, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps));
  // Only the middle spot moves, by 80 photo pixels. The outer two stay as they were, so the kept
  // renderer can reuse state from the first render.
  recipe.retouch[1] = spot(0.55f);
  const auto moved =
      pixels_of(render_preview(kept, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps));
  PreviewRenderer fresh;
  const auto expected =
      pixels_of(render_preview(fresh, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps));
  ASSERT_EQ(moved.size(), expected.size());
  // Two failed renders would have equal sizes and compare as equal, so empty results are ruled out
  // first.
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(std::memcmp(moved.data(), expected.data(), moved.size() * sizeof(RgbF)), 0);
  // Without this check, a renderer that ignored the move in both cases would still pass.
  EXPECT_NE(std::memcmp(moved.data(), first.data(), moved.size() * sizeof(RgbF)), 0);
  // And a render without the spots shows the photo untouched by them.
  recipe.retouch.clear();
  const auto plain =
      pixels_of(render_preview(kept, photo, recipe, view, nullptr, nullptr, false, 1.0f, steps));
  EXPECT_NE(std::memcmp(plain.data(), moved.data(), moved.size() * sizeof(RgbF)), 0);
}

}  // namespace
}  // namespace trevanoke::engine
