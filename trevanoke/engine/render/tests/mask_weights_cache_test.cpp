#include "trevanoke/engine/render/mask_weights_cache.h"

#include <gtest/gtest.h>

#include <functional>

#include "trevanoke/engine/masks/tests/mask_test_support.h"

namespace trevanoke::engine {
namespace {

using testing::component;
using testing::group_of;
using testing::SmallPhoto;

// Both ends lie at height 0.5, so the gradient runs purely left to right.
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

// Keeps the photo, sampled region and cache of one test alive together. Requests hold raw pointers
// into it, so they must not outlive it.
struct Fixture {
  SmallPhoto small{16, 8};
  // One token for the fixture's whole life, so its requests all name the same photo and can meet
  // in the cache.
  std::shared_ptr<int> identity = std::make_shared<int>(0);
  // Three colour floats and two position floats for each of the 16 × 8 pixels.
  RegionSamples sampled{base::UninitVector<float>(16 * 8 * 3, 0.5f),
                        base::UninitVector<float>(16 * 8 * 2, 0.5f), 16, 8};
  // Mutable because the const develop() hands out a callback that increments it.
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
  // Replaces the real develop step and checks that the recipe it receives has had its masks
  // removed. It returns the same grey whatever the recipe says, so the tests can detect a new call
  // only through the counter or a new weights pointer.
  auto develop() const {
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
        // With exposure at 0, a hue has nothing to act on, so the group must still count as
        // inactive.
        g.adjust.color[0] = 0.3f;  // the tint's hue alone
      },
  };
  for (const auto& edit : inactive) {
    model::Recipe recipe = model::default_recipe();
    recipe.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
    edit(recipe.masks.back());
    auto w = f.weights(recipe, f.request());
    ASSERT_TRUE(w);
    // No active mask is a success holding null, not an error, so callers have to test both the
    // result and the pointer.
    EXPECT_EQ(*w, nullptr);
  }
  // The null answers above must not take up cache entries.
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
  // Pointer equality: adjustments are kept apart from the weights, so a slider edit can swap them
  // without evaluating the shapes again.
  EXPECT_EQ((*slider)->weights(), (*first)->weights());
  EXPECT_NE((*slider)->adjustments(), (*first)->adjustments());
  // Unchanged vectors hand back the cached record itself (its packed cell with it).
  auto same = f.weights(recipe, f.request());
  EXPECT_EQ(*same, *f.weights(recipe, f.request()));

  // A global tone slider changes no fingerprint the key holds.
  recipe.exposure = 1.0f;
  EXPECT_EQ((*f.weights(recipe, f.request()))->weights(), (*first)->weights());

  // One change to the recipe or the request that must lead to new weights.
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
         // Only the recipe's crop moves while the request's stays {0, 0, 1, 1}, so the key has to
         // cover the recipe's crop too.
         r.crop = {0.1f, 0, 1, 1};
       }},
      {"region", [](model::Recipe&, MaskWeightsRequest& q) { q.region.width = 8; }},
  };
  for (const Edit& e : edits) {
    // Each edit starts from a fresh clone, so a difference can come only from that edit.
    model::Recipe edited = model::clone_recipe(recipe);
    MaskWeightsRequest q = f.request();
    e.apply(edited, q);
    auto w = f.weights(edited, q);
    ASSERT_TRUE(w && *w) << e.name;
    EXPECT_NE((*w)->weights(), (*first)->weights()) << e.name;
  }
  // Six edits were evaluated after the first recipe, yet at most four entries remain: old ones are
  // dropped.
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
  // White balance changes the colours a luminance range judges, so the develop step has to run
  // again. Its grey is the same both times, so the inequality below shows a recompute, not
  // different values.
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
  // A gradient depends on position alone, so no colours were ever developed for it.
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
  // A cancelled call leaves no entry that a later request could mistake for finished weights.
  EXPECT_EQ(f.cache.weights.size(), 0u);
}

TEST(MaskWeightsBytes, EntrySize) {
  // Three masks over 100 pixels: 300 + 216 + 4 × 100.
  EXPECT_EQ(mask_weights_bytes(3, 300), 916u);
  // 500 weight bytes for 5 masks are again 100 pixels. The vectors take 72 bytes a mask (5 × 72 =
  // 360), and the packed form grows from 4 to 8 bytes a pixel, giving 1660 in total.
  EXPECT_EQ(mask_weights_bytes(5, 500), 500u + 360u + 8u * 100u);
}

// A photo with a vertical edge (dark left half, bright right half), so its Texture detail is
// not zero, and its whole area as a sampled region whose positions are the pixels themselves.
SharedPhoto edge_photo(uint32_t w, uint32_t h) {
  auto image = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) image.row(c, y)[x] = x < w / 2 ? 0.1f : 0.6f;
    }
  }
  auto p = std::make_shared<TonePhoto>();
  p->pixels = std::make_shared<const base::Image3F>(std::move(image));
  p->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  return p;
}

// Turns the planar image into interleaved rows: channel c of pixel (x, y) lands at 3 × (y × width
// + x) + c, the index the Texture test reads back.
std::shared_ptr<const RegionSamples> whole_region(const TonePhoto& photo) {
  auto r = std::make_shared<RegionSamples>();
  r->width = static_cast<uint32_t>(photo.pixels->width());
  r->height = static_cast<uint32_t>(photo.pixels->height());
  for (uint32_t y = 0; y < r->height; ++y) {
    for (uint32_t x = 0; x < r->width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) r->samples.push_back(photo.pixels->row(c, y)[x]);
      r->positions.push_back(static_cast<float>(x));
      r->positions.push_back(static_cast<float>(y));
    }
  }
  return r;
}

TEST(CachedTextureStage, AMaskOverThePhotoActsAsTheGlobalTextureOfItsAmount) {
  const SharedPhoto photo = edge_photo(32, 16);
  const auto sampled = whole_region(*photo);
  const std::size_t n = std::size_t{sampled->width} * sampled->height;
  model::Recipe recipe = model::default_recipe();
  LocalVector none{}, some{};
  some[kLocalTexture] = 0.5f;
  StageCache cache;

  // No local Texture: the region itself, and no pyramid made.
  const MaskWeights plain({none}, 1, std::make_shared<std::vector<uint8_t>>(n, 255));
  auto same = cached_texture_stage(photo, 1.0f, recipe, sampled, &plain, &cache, nullptr);
  ASSERT_TRUE(same) << same.error().message;
  // The very same pointer comes back, so an idle stage copies nothing.
  EXPECT_EQ(*same, sampled);
  EXPECT_EQ(cache.texture_pyramids.size(), 0u);

  // A mask of local Texture 0.5 at full weight on the left half, none on the right half.
  std::vector<uint8_t> weights(2 * n, 0);
  // Weights are interleaved by mask, two bytes a pixel, and 255 is full weight. Pixel (3, 1) of
  // this 32-wide region has its second mask at 2 × (32 + 3) + 1 = 71. The first mask stays at 0
  // everywhere.
  for (uint32_t y = 0; y < sampled->height; ++y) {
    for (uint32_t x = 0; x < sampled->width / 2; ++x)
      weights[2 * (y * sampled->width + x) + 1] = 255;
  }
  const MaskWeights textured({none, some}, 2, std::make_shared<std::vector<uint8_t>>(weights));
  auto out = cached_texture_stage(photo, 1.0f, recipe, sampled, &textured, &cache, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(*out, sampled);
  // Texture changes colours, never where they were sampled.
  EXPECT_EQ((*out)->positions, sampled->positions);

  // The global Texture of the same amount on the whole photo, from the same pyramid.
  auto pyramid = cached_texture_pyramid(photo, 1.0f, &cache, nullptr);
  ASSERT_TRUE(pyramid);
  EXPECT_EQ(cache.texture_pyramids.size(), 1u);  // made once, reused here
  auto global = texture_photo(*photo, **pyramid, 0.5f, nullptr);
  ASSERT_TRUE(global);
  int changed = 0;
  for (uint32_t y = 0; y < sampled->height; ++y) {
    for (uint32_t x = 0; x < sampled->width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t i = 3 * (y * sampled->width + x) + c;
        const float got = (*out)->samples[i];
        if (x < sampled->width / 2) {
          const float want = (*global)->pixels->row(c, y)[x];
          EXPECT_NEAR(got, want, 1e-6f * want) << x << "," << y;
          // Counts real changes, since the comparison above would also pass if neither path
          // altered a pixel.
          if (got != sampled->samples[i]) ++changed;
        } else {
          EXPECT_EQ(got, sampled->samples[i]) << x << "," << y;  // outside the mask
        }
      }
    }
  }
  EXPECT_GT(changed, 0);                 // the dark side of the edge took the Texture
  EXPECT_EQ(sampled->samples[0], 0.1f);  // the input region is left as it was

  // Global Texture already at the amount the mask adds up to: nothing more to apply.
  recipe.effects.texture = 1.0f;
  auto full = cached_texture_stage(photo, 1.0f, recipe, sampled, &textured, &cache, nullptr);
  ASSERT_TRUE(full);
  // The total of 1.0 + 0.5 is held at 1.0, leaving the mask no share of its own. Contents are
  // compared here, so a copy of the region would pass too.
  EXPECT_EQ((*full)->samples, sampled->samples);
}

TEST(CachedTextureStage, ACancelledRenderIsSuperseded) {
  const SharedPhoto photo = edge_photo(16, 8);
  const auto sampled = whole_region(*photo);
  LocalVector some{};
  // A nonzero amount gives the stage work to cancel; with none it would hand the region back. The
  // null cache also shows that a cache is optional.
  some[kLocalTexture] = -0.4f;
  const MaskWeights masks({some}, 1, std::make_shared<std::vector<uint8_t>>(16 * 8, 255));
  base::CancelFlag cancel;
  cancel.cancel();
  auto out =
      cached_texture_stage(photo, 1.0f, model::default_recipe(), sampled, &masks, nullptr, &cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Render superseded");
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(CachedMaskWeights, ASliderEditReplacesItsEntry) {
  Fixture f;
  model::Recipe recipe = model::default_recipe();
  recipe.masks.push_back(group_of({component(linear(0.2f, 0.8f))}));
  // Starts at 1 because exposure 0 would make the group inactive. Six separate entries would crowd
  // out other weights, so each edit must overwrite the one before.
  for (int i = 1; i <= 6; ++i) {
    recipe.masks[0].adjust.exposure = static_cast<float>(i);
    ASSERT_TRUE(f.weights(recipe, f.request()));
  }
  EXPECT_EQ(f.cache.weights.size(), 1u);
}

}  // namespace
}  // namespace trevanoke::engine
