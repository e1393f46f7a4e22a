#include "trevanoke/engine/render/mask_weights_cache.h"

#include <gtest/gtest.h>

#include <functional>

#include "trevanoke/engine/masks/tests/mask_test_support.h"

namespace trevanoke::engine {
namespace {

using testing::component;
using testing::group_of;
using testing::SmallPhoto;

model::MaskShape linear(float from_x, float to_x) {
  model::MaskShape::Linear l;
  l.from = {from_x, 0.5f};
  l.to = {to_x, 0.5f};
  return model::MaskShape{l};
}

model::MaskShape luminance_range() {
  model::MaskShape::LuminanceRange r;
  r.low = 0.2f;
  r.high = 0.8f;
  return model::MaskShape{r};
}

struct Fixture {
  SmallPhoto small{16, 8};
  std::shared_ptr<int> identity = std::make_shared<int>(0);
  RegionSamples sampled{std::vector<float>(16 * 8 * 3, 0.5f), std::vector<float>(16 * 8 * 2, 0.5f),
                        16, 8};
  mutable int developed = 0;
  MaskCache cache;

  MaskWeightsRequest request(bool with_samples = true) const {
    MaskWeightsRequest r;
    r.photo = identity;
    r.mask_photo = &small.photo;
    r.render = small.render();
    r.crop = {0, 0, 1, 1};
    r.region = small.whole();
    r.sampled = with_samples ? &sampled : nullptr;
    return r;
  }
  DevelopRegionColours develop() const {
    return [this](const model::Recipe& without,
                  const RegionSamples& s) -> base::Result<std::vector<Vec3>> {
      EXPECT_TRUE(without.masks.empty());
      ++developed;
      return std::vector<Vec3>(std::size_t{s.width} * s.height, Vec3{0.5f, 0.5f, 0.5f});
    };
  }
  base::Result<std::shared_ptr<const MaskWeights>> weights(const model::Recipe& recipe,
                                                           const MaskWeightsRequest& r) {
    return cached_mask_weights(r, recipe, &cache, testing::empty_store(), develop(), nullptr);
  }
};

TEST(ActiveMasks, InactiveGroupsGiveNone) {
  Fixture f;
  const std::vector<std::function<void(model::MaskGroup&)>> inactive = {
      [](model::MaskGroup& g) { g.hidden = true; },
      [](model::MaskGroup& g) { g.amount = 0; },
      [](model::MaskGroup& g) { g.components.clear(); },
      [](model::MaskGroup& g) { g.adjust.exposure = 0; },
      [](model::MaskGroup& g) {
        g.adjust.exposure = 0;
        g.adjust.color[0] = 0.3f;  // the tint's hue alone
      },
  };
  for (const auto& edit : inactive) {
    model::Recipe recipe = model::default_recipe();
    recipe.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
    edit(recipe.masks.back());
    auto w = f.weights(recipe, f.request());
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, nullptr);
  }
  EXPECT_EQ(f.cache.weights.size(), 0u);
}

TEST(CachedMaskWeights, SliderEditsReuseShapeEditsRecompute) {
  Fixture f;
  model::Recipe recipe = model::default_recipe();
  recipe.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
  auto first = f.weights(recipe, f.request());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->weights()->size(), 16u * 8u);

  // Exposure and amount: the same weights, fresh vectors.
  recipe.masks[0].adjust.exposure = 3.0f;
  recipe.masks[0].amount = 0.5f;
  auto slider = f.weights(recipe, f.request());
  ASSERT_TRUE(slider && *slider);
  EXPECT_EQ((*slider)->weights(), (*first)->weights());
  EXPECT_NE((*slider)->adjustments(), (*first)->adjustments());
  // Unchanged vectors hand back the cached record itself (its packed cell with it).
  auto same = f.weights(recipe, f.request());
  EXPECT_EQ(*same, *f.weights(recipe, f.request()));

  // A global tone slider changes no fingerprint the key holds.
  recipe.exposure = 1.0f;
  EXPECT_EQ((*f.weights(recipe, f.request()))->weights(), (*first)->weights());

  struct Edit {
    const char* name;
    std::function<void(model::Recipe&, MaskWeightsRequest&)> apply;
  };
  const Edit edits[] = {
      {"gradient",
       [](model::Recipe& r, MaskWeightsRequest&) {
         r.masks[0].components[0].shape = linear(0.1f, 0.8f);
       }},
      {"opacity",
       [](model::Recipe& r, MaskWeightsRequest&) { r.masks[0].components[0].opacity = 0.5f; }},
      {"inversion", [](model::Recipe& r, MaskWeightsRequest&) { r.masks[0].invert = true; }},
      {"sigma -0", [](model::Recipe&, MaskWeightsRequest& q) { q.sigma = -0.0f; }},
      {"crop",
       [](model::Recipe& r, MaskWeightsRequest&) {
         r.crop = {0.1f, 0, 1, 1};
       }},
      {"region", [](model::Recipe&, MaskWeightsRequest& q) { q.region.width = 8; }},
  };
  for (const Edit& e : edits) {
    model::Recipe edited = model::clone_recipe(recipe);
    MaskWeightsRequest q = f.request();
    e.apply(edited, q);
    auto w = f.weights(edited, q);
    ASSERT_TRUE(w && *w) << e.name;
    EXPECT_NE((*w)->weights(), (*first)->weights()) << e.name;
  }
  EXPECT_LE(f.cache.weights.size(), 4u);
}

TEST(CachedMaskWeights, RangeMasksCarryTheRecipe) {
  Fixture f;
  model::Recipe recipe = model::default_recipe();
  recipe.masks.push_back(group_of({component(luminance_range())}));
  // Without a sampled region there are no colours to judge: none.
  auto none = f.weights(recipe, f.request(false));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto first = f.weights(recipe, f.request());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(f.developed, 1);
  recipe.temperature = 4000;
  auto warmer = f.weights(recipe, f.request());
  ASSERT_TRUE(warmer && *warmer);
  EXPECT_EQ(f.developed, 2);
  EXPECT_NE((*warmer)->weights(), (*first)->weights());

  // A gradient mask alone does not carry the recipe: white balance keeps its weights.
  Fixture g;
  model::Recipe plain = model::default_recipe();
  plain.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
  auto a = g.weights(plain, g.request());
  plain.temperature = 4000;
  auto b = g.weights(plain, g.request());
  EXPECT_EQ((*a)->weights(), (*b)->weights());
  EXPECT_EQ(g.developed, 0);
}

TEST(CachedMaskWeights, CancelledBeforeEvaluation) {
  Fixture f;
  model::Recipe recipe = model::default_recipe();
  recipe.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
  base::CancelFlag cancel;
  cancel.cancel();
  auto w = cached_mask_weights(f.request(), recipe, &f.cache, testing::empty_store(), f.develop(),
                               &cancel);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "Render superseded");
  EXPECT_EQ(f.cache.weights.size(), 0u);
}

TEST(MaskWeightsBytes, EntrySize) {
  // Three masks over 100 pixels: 300 + 216 + 4 × 100.
  EXPECT_EQ(mask_weights_bytes(3, 300), 916u);
  EXPECT_EQ(mask_weights_bytes(5, 500), 500u + 360u + 8u * 100u);
}

TEST(TextureStrength, Knots) {
  EXPECT_FLOAT_EQ(texture_strength(0.25f), 0.334f);
  EXPECT_FLOAT_EQ(texture_strength(0.75f), 0.699f);
  EXPECT_FLOAT_EQ(texture_strength(1.0f), 0.852f);
  EXPECT_FLOAT_EQ(texture_strength(3.0f), 0.852f);
  EXPECT_FLOAT_EQ(texture_strength(-0.75f), (-0.752f - 0.499f) / 2);
  EXPECT_EQ(texture_strength(0.0f), 0.0f);
}

class NoTexture : public TextureServices {
 public:
  mutable int pyramids = 0;
  base::Result<std::shared_ptr<const TexturePyramid>> texture_pyramid_photo(
      const TonePhoto&, float, const base::CancelFlag*) const override {
    ++pyramids;
    return std::shared_ptr<const TexturePyramid>(std::make_shared<TexturePyramid>());
  }
  base::Result<SharedPhoto> texture_photo(const TonePhoto&, const TexturePyramid&, float, float,
                                          const base::CancelFlag*) const override {
    return base::fail(base::ErrorKind::kOther, "unused");
  }
};

class AddTexture : public LocalTextureServices {
 public:
  void texture_mask_rows_worker(std::span<float> samples, uint32_t, const model::Recipe&,
                                float strength, const TexturePyramid&, const MaskWeights&, uint32_t,
                                uint32_t, const RegionSamples&) const override {
    for (float& s : samples) s += strength;
  }
};

TEST(CachedTextureStage, OnlyForLocalTexture) {
  const NoTexture texture;
  const AddTexture local;
  StageCache cache;
  auto photo = std::make_shared<TonePhoto>();
  auto sampled = std::make_shared<const RegionSamples>(
      RegionSamples{std::vector<float>(12, 0.5f), std::vector<float>(8, 0.25f), 2, 2});
  model::Recipe recipe = model::default_recipe();
  recipe.effects.texture = 0.25f;
  LocalVector none{}, some{};
  some[8] = 0.4f;
  const MaskWeights plain({none}, 1, std::make_shared<std::vector<uint8_t>>(4, 255));
  auto same =
      cached_texture_stage(photo, 1.0f, recipe, sampled, &plain, &cache, texture, local, nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, sampled);
  EXPECT_EQ(texture.pyramids, 0);

  const MaskWeights textured({none, some}, 2, std::make_shared<std::vector<uint8_t>>(8, 255));
  auto out = cached_texture_stage(photo, 1.0f, recipe, sampled, &textured, &cache, texture, local,
                                  nullptr);
  ASSERT_TRUE(out);
  EXPECT_NE(*out, sampled);
  EXPECT_FLOAT_EQ((*out)->samples[11], 0.5f + 0.334f);
  EXPECT_EQ((*out)->positions, sampled->positions);
  EXPECT_EQ(sampled->samples[11], 0.5f);
  ASSERT_TRUE(cached_texture_stage(photo, 1.0f, recipe, sampled, &textured, &cache, texture, local,
                                   nullptr));
  EXPECT_EQ(texture.pyramids, 1);
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(CachedMaskWeights, ASliderEditReplacesItsEntry) {
  Fixture f;
  model::Recipe recipe = model::default_recipe();
  recipe.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
  for (int i = 1; i <= 6; ++i) {
    recipe.masks[0].adjust.exposure = static_cast<float>(i);
    ASSERT_TRUE(f.weights(recipe, f.request()));
  }
  EXPECT_EQ(f.cache.weights.size(), 1u);
}

}  // namespace
}  // namespace trevanoke::engine
