// The photo-level noise reduction on small synthetic photos: what hands back the photo itself,
// cancellation, the reduced-development rule, the AI Denoise blend, and the production render
// steps and services running it in the retouch layer.
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"
#include "trevanoke/engine/pixel/render_cancel.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "trevanoke/engine/local/tests/lane_targets.h"

#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

// A w × h linear photo: a grey field with a brighter right half and Gaussian noise of `noise`
// in every channel.
base::Image3F noisy_pixels(std::size_t w, std::size_t h, float noise, unsigned seed = 7) {
  base::Image3F img = base::Image3F::create(w, h).value();
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, noise);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        img.row(c, y)[x] = (x < w / 2 ? 0.18f : 0.4f) + 0.02f * static_cast<float>(c) + n(rng);
  return img;
}

SharedDevelopedPhoto developed(base::Image3F pixels, bool fast = false, uint32_t full_edge = 0) {
  auto p = std::make_shared<decode::DevelopedPhoto>();
  const auto w = static_cast<uint32_t>(pixels.width()), h = static_cast<uint32_t>(pixels.height());
  p->image.width = w;
  p->image.height = h;
  p->image.fast = fast;
  p->description.image_size = {full_edge == 0 ? w : full_edge * w / std::max(w, h),
                               full_edge == 0 ? h : full_edge * h / std::max(w, h)};
  p->image.pixels = decode::PixelStore(std::move(pixels));
  return p;
}

float max_difference(base::ImageView3<const float> a, base::ImageView3<const float> b) {
  float worst = 0.0f;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < a.height(); ++y)
      for (std::size_t x = 0; x < a.width(); ++x)
        worst = std::max(worst, std::fabs(a.row(c, y)[x] - b.row(c, y)[x]));
  return worst;
}

base::ImageView3<const float> view_of(const SharedDevelopedPhoto& p) {
  return p->image.pixels.base_view();
}

TEST(PhotoNoiseReduction, RecipesThatAskForNothingHandBackThePhotoItself) {
  const SharedDevelopedPhoto photo = developed(noisy_pixels(64, 48, 0.01f));
  const SharedDevelopedPhoto fast = developed(noisy_pixels(64, 48, 0.01f), true);
  const SharedDevelopedPhoto same_size_copy = developed(noisy_pixels(64, 48, 0.0f));
  const SharedDevelopedPhoto other_size_copy = developed(noisy_pixels(32, 24, 0.0f));
  struct Case {
    const char* what;
    SharedDevelopedPhoto photo;
    SharedDevelopedPhoto copy;
    float chroma, luma;
    bool ai_on;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {
           Case{"amounts 0", photo, nullptr, 0.0f, 0.0f, false},
           Case{"negative amounts", photo, nullptr, -0.5f, -1.0f, false},
           Case{"NaN amounts", photo, nullptr, nan, nan, false},
           Case{"AI Denoise switched off", photo, same_size_copy, 0.0f, 0.0f, false},
           Case{"AI Denoise copy of another size", photo, other_size_copy, 0.0f, 0.0f, true},
           Case{"AI Denoise of a fast development", fast, same_size_copy, 0.0f, 0.0f, true},
       }) {
    model::Recipe recipe;
    recipe.noise_chroma = c.chroma;
    recipe.noise_luma = c.luma;
    recipe.ai_denoise.enabled = c.ai_on;
    recipe.ai_denoise.amount = 1.0f;
    const auto out = denoise_photo(c.photo, recipe, c.copy, nullptr);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message;
    EXPECT_EQ(*out, c.photo) << c.what;
  }
}

TEST(PhotoNoiseReduction, ACancelGivesRenderSupersededAndNoPhoto) {
  const SharedDevelopedPhoto photo = developed(noisy_pixels(64, 48, 0.01f));
  model::Recipe recipe;
  recipe.noise_chroma = 0.5f;
  recipe.noise_luma = 0.5f;
  const base::CancelFlag cancel;
  cancel.cancel();
  const auto out = denoise_photo(photo, recipe, nullptr, &cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kRenderSuperseded);
  // Each of the two reductions stops on its own too.
  base::Image3F pixels = noisy_pixels(64, 48, 0.01f);
  const auto plan = color_noise::noise_reduction_plan(recipe).value();
  const auto chroma =
      color_denoise_pixels(pixels.view(), plan.chroma_strengths, {1, 1, 1}, 0.0f, &cancel);
  ASSERT_FALSE(chroma);
  EXPECT_EQ(chroma.error().message, kRenderSuperseded);
  const auto luma =
      luma_denoise_pixels(pixels.view(), {0.5f, 0.5f, 0.0f}, {1, 1, 1}, 0.0f, &cancel);
  ASSERT_FALSE(luma);
  EXPECT_EQ(luma.error().message, kRenderSuperseded);
}

TEST(PhotoNoiseReduction, AReducedDevelopmentStartsDeeperInThePyramid) {
  EXPECT_EQ(denoise_level_offset(*developed(noisy_pixels(64, 48, 0.0f))), 0.0f);
  EXPECT_FLOAT_EQ(denoise_level_offset(*developed(noisy_pixels(64, 48, 0.0f), true, 128)), 1.0f);
  EXPECT_FLOAT_EQ(denoise_level_offset(*developed(noisy_pixels(64, 48, 0.0f), true, 256)), 2.0f);

  // A copy reduced 32 times (level offset 5) lies past the last level that is shrunk: both
  // reductions leave it as it is; at offset 4 one band is still shrunk.
  model::Recipe recipe;
  recipe.noise_chroma = 1.0f;
  const auto plan = color_noise::noise_reduction_plan(recipe).value();
  const base::Image3F before = noisy_pixels(96, 64, 0.02f);
  for (const float offset : {5.0f, 6.5f}) {
    base::Image3F pixels = before.copy().value();
    ASSERT_TRUE(
        color_denoise_pixels(pixels.view(), plan.chroma_strengths, {1, 1, 1}, offset, nullptr));
    ASSERT_TRUE(luma_denoise_pixels(pixels.view(), {1.0f, 0.5f, 0.0f}, {1, 1, 1}, offset, nullptr));
    EXPECT_EQ(max_difference(pixels.view(), before.view()), 0.0f) << offset;
  }
  base::Image3F pixels = before.copy().value();
  ASSERT_TRUE(luma_denoise_pixels(pixels.view(), {1.0f, 0.5f, 0.0f}, {1, 1, 1}, 4.0f, nullptr));
  EXPECT_GT(max_difference(pixels.view(), before.view()), 1e-4f);
}

model::Recipe noise_recipe(float chroma, float luma) {
  model::Recipe r;
  r.noise_chroma = chroma;
  r.noise_luma = luma;
  return r;
}

TEST(PhotoNoiseReduction, APixelThatIsNotFiniteStaysAsItIsAndSpoilsNoOther) {
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e38f}) {
    base::Image3F pixels = noisy_pixels(96, 64, 0.02f);
    pixels.row(1, 30)[40] = bad;
    const SharedDevelopedPhoto photo = developed(std::move(pixels));
    for (const auto& [chroma, luma] : {std::pair{0.5f, 0.0f}, {0.0f, 0.5f}, {0.5f, 0.5f}}) {
      const auto out = denoise_photo(photo, noise_recipe(chroma, luma), nullptr, nullptr);
      ASSERT_TRUE(out) << out.error().message;
      const base::ImageView3<const float> v = view_of(*out);
      std::size_t spoilt = 0;
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t y = 0; y < v.height(); ++y)
          for (std::size_t x = 0; x < v.width(); ++x)
            if (!(x == 40 && y == 30) && !std::isfinite(v.row(c, y)[x])) ++spoilt;
      EXPECT_EQ(spoilt, 0u) << bad << " " << chroma << " " << luma;
      for (std::size_t c = 0; c < 3; ++c) {
        const float was = view_of(photo).row(c, 30)[40], is = v.row(c, 30)[40];
        if (std::isfinite(bad)) continue;
        EXPECT_TRUE(was == is || (std::isnan(was) && std::isnan(is))) << bad << " " << c;
      }
    }
  }
}

// The bits of every sample, channel by channel.
std::vector<std::uint32_t> bits_of(base::ImageView3<const float> v) {
  std::vector<std::uint32_t> bits;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < v.height(); ++y)
      for (std::size_t x = 0; x < v.width(); ++x)
        bits.push_back(std::bit_cast<std::uint32_t>(v.row(c, y)[x]));
  return bits;
}

TEST(PhotoNoiseReduction, EveryInstructionSetAndTheInPlaceFormsGiveTheSameBits) {
  // A size that is no multiple of any vector width, with pixels below black (the guide's repair
  // rule), near their clip level, clipped, not finite and tiny among the noise.
  base::Image3F pixels = noisy_pixels(101, 67, 0.05f, 11);
  for (std::size_t x = 0; x < 101; x += 7) pixels.row(x % 3, 20)[x] = -0.03f;
  for (std::size_t x = 3; x < 101; x += 5) pixels.row(1, 40)[x] = 0.99f;
  pixels.row(0, 10)[10] = 1.5f;
  pixels.row(2, 50)[60] = std::numeric_limits<float>::quiet_NaN();
  pixels.row(1, 5)[99] = std::numeric_limits<float>::infinity();
  pixels.row(0, 66)[100] = 1e-30f;
  const SharedDevelopedPhoto photo = developed(std::move(pixels));
  const model::Recipe recipe = noise_recipe(0.5f, 0.5f);
  const auto plan = color_noise::noise_reduction_plan(recipe).value();
  std::vector<std::vector<std::uint32_t>> results, luma_results;
  testing::on_every_lane_target([&] {
    const auto out = denoise_photo(photo, recipe, nullptr, nullptr);
    ASSERT_TRUE(out) << out.error().message;
    results.push_back(bits_of(view_of(*out)));
    // Each step in place on a copy gives what it writes into another image.
    const auto copy_of_photo = [&] {
      base::Image3F copy = base::Image3F::create(101, 67).value();
      for (std::size_t c = 0; c < 3; ++c)
        base::copy_samples<float>(view_of(photo).plane(c), copy.view().plane(c));
      return copy;
    };
    const LumaDenoise luma{0.5f, 0.3f, 0.2f};
    base::Image3F in_place = copy_of_photo(), written = copy_of_photo();
    ASSERT_TRUE(
        color_denoise_pixels(in_place.view(), plan.chroma_strengths, {1, 1, 1}, 0.0f, nullptr));
    ASSERT_TRUE(color_denoise_pixels(view_of(photo), written.view(), plan.chroma_strengths,
                                     {1, 1, 1}, 0.0f, nullptr));
    EXPECT_TRUE(bits_of(in_place.view()) == bits_of(written.view()));
    in_place = copy_of_photo();
    ASSERT_TRUE(luma_denoise_pixels(in_place.view(), luma, {1, 1, 1}, 0.0f, nullptr));
    ASSERT_TRUE(
        luma_denoise_pixels(view_of(photo), written.view(), luma, {1, 1, 1}, 0.0f, nullptr));
    EXPECT_TRUE(bits_of(in_place.view()) == bits_of(written.view()));
    luma_results.push_back(bits_of(written.view()));
  });
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_TRUE(results[i] == results[0]) << i;
    EXPECT_TRUE(luma_results[i] == luma_results[0]) << i;
  }
}

TEST(PhotoNoiseReduction, TheAiDenoiseCopyIsBlendedInByItsAmount) {
  const SharedDevelopedPhoto photo = developed(noisy_pixels(64, 48, 0.02f));
  const SharedDevelopedPhoto copy = developed(noisy_pixels(64, 48, 0.0f));
  model::Recipe recipe;
  recipe.ai_denoise.enabled = true;
  recipe.ai_denoise.amount = 1.5f;  // taken as 1: the copy's pixels
  auto out = denoise_photo(photo, recipe, copy, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_NE(*out, photo);
  EXPECT_EQ(max_difference(view_of(*out), view_of(copy)), 0.0f);
  EXPECT_EQ((*out)->image.width, 64u);
  // Half way, the result lies between the two.
  recipe.ai_denoise.amount = 0.5f;
  out = denoise_photo(photo, recipe, copy, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  const float to_photo = max_difference(view_of(*out), view_of(photo));
  const float to_copy = max_difference(view_of(*out), view_of(copy));
  EXPECT_GT(to_photo, 0.0f);
  EXPECT_LT(to_copy, max_difference(view_of(photo), view_of(copy)));
}

TEST(PhotoNoiseReduction, TheStepKeepsItsResultWhileThePhotoAndSettingsStay) {
  const NoiseReductionStep step = noise_reduction_step();
  const SharedDevelopedPhoto photo = developed(noisy_pixels(64, 48, 0.02f));
  model::Recipe recipe;
  recipe.noise_luma = 0.4f;
  const auto first = step(photo, recipe, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_NE(*first, photo);
  // Settings that take no part change nothing: chroma detail while chroma is off, the sliders of
  // the Basic panel.
  model::Recipe same = recipe;
  same.effects.chroma_detail = 0.9f;
  same.exposure = 1.0f;
  EXPECT_EQ(*step(photo, same, nullptr, nullptr), *first);
  // Another luminance amount, chroma switched on, or another photo: denoised anew.
  model::Recipe more = recipe;
  more.noise_luma = 0.5f;
  const auto again = step(photo, more, nullptr, nullptr);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  model::Recipe chroma = more;
  chroma.noise_chroma = 0.25f;
  const auto with_chroma = step(photo, chroma, nullptr, nullptr);
  ASSERT_TRUE(with_chroma);
  EXPECT_NE(*with_chroma, *again);
  const SharedDevelopedPhoto other = developed(noisy_pixels(64, 48, 0.02f, 9));
  const auto of_other = step(other, chroma, nullptr, nullptr);
  ASSERT_TRUE(of_other);
  EXPECT_NE(*of_other, *with_chroma);
  EXPECT_GT(max_difference(view_of(*of_other), view_of(*with_chroma)), 0.0f);
  // A cancel still stops a call that would reuse the result; none asks for nothing.
  const base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(step(other, chroma, nullptr, &cancel));
  EXPECT_EQ(*step(other, model::Recipe{}, nullptr, nullptr), other);
}

TEST(PhotoNoiseReduction, StepsShareTheirResultAndFreeItWhenThePhotoIsGone) {
  // The facade makes a step for every render: a second step for the same photo and settings gets
  // the first one's photo back instead of denoising again.
  model::Recipe recipe;
  recipe.noise_luma = 0.4f;
  std::weak_ptr<const decode::DevelopedPhoto> held;
  {
    const SharedDevelopedPhoto photo = developed(noisy_pixels(64, 48, 0.02f));
    const auto first = noise_reduction_step()(photo, recipe, nullptr, nullptr);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_NE(*first, photo);
    const auto second = noise_reduction_step()(photo, recipe, nullptr, nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    held = *first;
  }
  // Once the photo is gone, the next call (even one that asks for nothing) lets its result go.
  ASSERT_FALSE(held.expired());
  const SharedDevelopedPhoto other = developed(noisy_pixels(8, 8, 0.02f, 3));
  EXPECT_EQ(*noise_reduction_step()(other, model::Recipe{}, nullptr, nullptr), other);
  EXPECT_TRUE(held.expired());
}

TEST(PhotoNoiseReduction, AStepThatKeepsNothingUsesAKeptResultAndLeavesNoneOfItsOwn) {
  model::Recipe recipe;
  recipe.noise_luma = 0.4f;
  const SharedDevelopedPhoto photo = developed(noisy_pixels(64, 48, 0.02f));
  // Nothing kept: the result is the same picture as a keeping step's, and it goes with its last
  // holder; a keeping step after it denoises anew.
  std::weak_ptr<const decode::DevelopedPhoto> once_result;
  {
    const auto once = noise_reduction_step(false)(photo, recipe, nullptr, nullptr);
    ASSERT_TRUE(once) << once.error().message;
    ASSERT_NE(*once, photo);
    once_result = *once;
  }
  EXPECT_TRUE(once_result.expired());
  const auto kept = noise_reduction_step()(photo, recipe, nullptr, nullptr);
  ASSERT_TRUE(kept);
  // A result kept by an earlier render is handed out as it is.
  const auto reused = noise_reduction_step(false)(photo, recipe, nullptr, nullptr);
  ASSERT_TRUE(reused);
  EXPECT_EQ(*reused, *kept);
  // Other settings: denoised for this call only; the kept result stays.
  model::Recipe more = recipe;
  more.noise_luma = 0.6f;
  const auto other = noise_reduction_step(false)(photo, more, nullptr, nullptr);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *kept);
  EXPECT_EQ(*noise_reduction_step()(photo, recipe, nullptr, nullptr), *kept);
}
// The recipe of the render tests: a camera profile with the default tone curve, and noise.
model::Recipe noisy_recipe(float chroma, float luma) {
  model::Recipe recipe = model::default_recipe();
  auto profile =
      std::make_shared<model::CameraProfile>(model::testing::named_profile("Test profile"));
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  recipe.noise_chroma = chroma;
  recipe.noise_luma = luma;
  return recipe;
}

// A render photo whose development is the noisy photo (the tone photo holds the same pixels).
RenderPhoto noisy_render_photo(uint32_t w, uint32_t h) {
  SharedDevelopedPhoto dev = developed(noisy_pixels(w, h, 0.03f));
  auto tone = std::make_shared<TonePhoto>();
  tone->pixels = std::make_shared<const base::Image3F>(noisy_pixels(w, h, 0.03f));
  tone->crop = {w, h, w, h, w, h, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  RenderPhoto p;
  p.tone = std::move(tone);
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  facts->crop_size = {w, h};
  facts->image_size = {w, h};
  p.facts = facts;
  p.developed = std::move(dev);
  return p;
}

TEST(PhotoNoiseReduction, TheProductionStepsAndServicesReduceNoiseInEveryRender) {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services = engine_render_services(profiles, assets);
  ASSERT_TRUE(services.noise_reduction);
  const RenderPhoto photo = noisy_render_photo(96, 64);

  // The preview steps bring the noise reduction even over services without it.
  RenderServices bare = services;
  bare.noise_reduction = nullptr;
  const PreviewSteps steps = engine_preview_steps(bare);
  ASSERT_TRUE(steps.render && steps.render->noise_reduction);
  // The retouch layer as the preview runs it, through the steps' services.
  const auto layer_of = [&](const model::Recipe& recipe) {
    return retouched_photo(photo, recipe, nullptr, nullptr, steps.render->noise_reduction,
                           steps.render->retouch_cache.get(), &steps.render->assets, nullptr);
  };
  for (const auto& [chroma, luma] : {std::pair{0.25f, 0.0f}, {0.0f, 0.6f}}) {
    auto layer = layer_of(noisy_recipe(chroma, luma));
    ASSERT_TRUE(layer) << layer.error().message;
    ASSERT_NE(layer->developed, photo.developed) << chroma << " " << luma;
    EXPECT_GT(max_difference(layer->tone->pixels->view(), view_of(photo.developed)), 1e-3f);
  }
  // Unchanged noise settings render from the same photo again, so the caches keyed on it hold.
  const auto first = layer_of(noisy_recipe(0.0f, 0.6f));
  model::Recipe brighter = noisy_recipe(0.0f, 0.6f);
  brighter.exposure = 0.5f;
  const auto second = layer_of(brighter);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->developed, second->developed);
  EXPECT_EQ(first->tone, second->tone);

  auto untouched = layer_of(noisy_recipe(0.0f, 0.0f));
  ASSERT_TRUE(untouched) << untouched.error().message;
  EXPECT_EQ(untouched->developed, photo.developed);

  // A quality render through the production services: with noise reduction the render differs,
  // without it the services' step changes nothing, so both bundles render alike.
  const auto plain =
      render_pixels(photo, noisy_recipe(0.0f, 0.0f), 0, std::nullopt, nullptr, services);
  const auto reduced =
      render_pixels(photo, noisy_recipe(0.5f, 0.5f), 0, std::nullopt, nullptr, services);
  const auto bare_reduced =
      render_pixels(photo, noisy_recipe(0.5f, 0.5f), 0, std::nullopt, nullptr, bare);
  ASSERT_TRUE(plain && reduced && bare_reduced);
  ASSERT_EQ(plain->pixels.size(), reduced->pixels.size());
  float changed = 0.0f, bare_changed = 0.0f;
  for (std::size_t i = 0; i < plain->pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) {
      changed = std::max(changed, std::fabs(plain->pixels[i][c] - reduced->pixels[i][c]));
      bare_changed =
          std::max(bare_changed, std::fabs(plain->pixels[i][c] - bare_reduced->pixels[i][c]));
    }
  EXPECT_GT(changed, 1e-3f);
  EXPECT_EQ(bare_changed, 0.0f);
}

}  // namespace
}  // namespace trevanoke::engine
