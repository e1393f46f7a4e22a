// The quality render driver, the CPU stage render and the measurement render over a small
// synthetic photo through the engine's tone stage: a region equals the same region of the
// whole render, region checks, cancellation, the sampled-region cache of previews, the space
// and HDR refusals, and the measurement modes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/measurement_render.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/stage_fingerprint.h"
#include "trevanoke/engine/render/tests/quality_render_test_support.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

// A local-tone accelerator that sets the render's cancel flag when the tone stage asks it to
// filter, as a newer render would while this one runs, and declines the filter.
class CancellingAccelerator final : public LocalToneAccelerator {
 public:
  explicit CancellingAccelerator(base::CancelFlag flag)
      : LocalToneAccelerator{&CancellingAccelerator::cancel}, flag_(std::move(flag)) {}

 private:
  static std::optional<std::vector<float>> cancel(const LocalToneAccelerator& self,
                                                  std::span<const float>, std::uint32_t,
                                                  std::uint32_t, std::uint32_t, bool) {
    static_cast<const CancellingAccelerator&>(self).flag_.cancel();
    return std::nullopt;
  }

  base::CancelFlag flag_;
};

struct Fixture {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services{profiles, assets};

  RenderCaches caches;
  GpuStageState gpu_stages;
  PreviewGpuContext gpu;

  RenderPhoto photo;
  model::Recipe recipe = model::default_recipe();

  Fixture(uint32_t w = 48, uint32_t h = 32) {
    auto image = base::Image3F::create(w, h).value();
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // Smooth ramps with an edge, so sharpening has something to do.
        const float edge = x > w / 2 ? 0.25f : 0.0f;
        image.row(0, y)[x] = 0.05f + 0.6f * static_cast<float>(x) / w + edge;
        image.row(1, y)[x] = 0.08f + 0.5f * static_cast<float>(y) / h + edge;
        image.row(2, y)[x] = 0.1f + 0.3f * static_cast<float>((x * 7 + y * 3) % 11) / 11;
      }
    }
    auto tone_photo = std::make_shared<TonePhoto>();
    tone_photo->pixels = std::make_shared<const base::Image3F>(std::move(image));
    tone_photo->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
    tone_photo->developed_width = w;
    tone_photo->developed_height = h;
    photo.tone = tone_photo;
    auto facts = std::make_shared<model::PhotoDetails>();
    facts->full_size = {w, h};
    photo.facts = facts;
    auto profile =
        std::make_shared<model::CameraProfile>(model::testing::named_profile("Test profile"));
    profile->tone = model::default_tone_curve();
    recipe.profile = profile;
  }

  RenderContext context(bool judging = false) {
    return RenderContext{
        .stages = caches, .gpu_stages = gpu_stages, .gpu = gpu, .judging = judging};
  }
  Geometry geometry(uint32_t long_edge = 0) const {
    return render_geometry_for(photo, recipe, long_edge);
  }
  base::Result<FloatRgbImage> render(std::optional<RenderRegion> region, RenderContext* ctx,
                                     const base::CancelFlag* cancel = nullptr,
                                     OutputSpace space = OutputSpace::kSrgb) {
    const Geometry g = geometry();
    auto out = render_quality({.photo = photo,
                               .recipe = recipe,
                               .geometry = g,
                               .region = region,
                               .space = space,
                               .cancel = cancel,
                               .context = ctx},
                              services);
    if (!out) return std::unexpected(out.error());
    return std::move(std::get<OutputPixels>(*out).image);
  }
};

TEST(QualityRender, RegionEqualsTheSameRegionOfTheWholeRender) {
  Fixture f;
  f.recipe.sharpening = 0.8f;  // a margin of ceil(3 × sigma) pixels
  f.recipe.exposure = 0.3f;
  f.recipe.effects.vignette = -0.4f;  // placed on the whole output
  auto whole = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->width, 48u);
  ASSERT_EQ(whole->height, 32u);
  for (const RenderRegion r : {RenderRegion{10, 7, 20, 15}, RenderRegion{0, 0, 5, 4},
                               RenderRegion{40, 20, 8, 12}, RenderRegion{0, 0, 48, 32}}) {
    auto part = f.render(r, nullptr);
    ASSERT_TRUE(part) << part.error().message;
    testing::expect_region_of(*whole, *part, r, 1e-6f);
    // The preview's cached path renders the same pixels.
    RenderContext ctx = f.context();
    auto cached = f.render(r, &ctx);
    ASSERT_TRUE(cached) << cached.error().message;
    testing::expect_region_of(*whole, *cached, r, 1e-6f);
  }
  for (const RgbF& p : whole->pixels) {
    for (float v : p) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(QualityRender, AMasksLocalTextureActsInsideItAndRegionsAgree) {
  Fixture f;
  const model::MaskShape::Radial radial{{0.5f, 0.5f}, {0.45f, 0.45f}, 0.0f, 0.1f};
  model::MaskGroup group = testing::group_of({testing::component(radial)});
  group.adjust.texture = 1.0f;
  f.recipe.masks = {group};
  auto crisp = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(crisp) << crisp.error().message;
  f.recipe.masks[0].adjust.texture = -1.0f;
  auto soft = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(soft) << soft.error().message;
  // The red step at the edge (x = 24 | 25) in the middle row: local Texture +100 makes it larger
  // than −100 does; a corner outside the mask is the same in both.
  const auto step = [](const FloatRgbImage& img) {
    const uint32_t y = img.height / 2;
    return img.pixels[y * img.width + 25][0] - img.pixels[y * img.width + 24][0];
  };
  EXPECT_GT(step(*crisp), step(*soft));
  EXPECT_EQ(crisp->pixels[0], soft->pixels[0]);
  // A region renders the pixels of the whole render, with and without the stage cache.
  f.recipe.masks[0].adjust.texture = 1.0f;
  const RenderRegion r{14, 6, 20, 18};
  auto part = f.render(r, nullptr);
  ASSERT_TRUE(part) << part.error().message;
  testing::expect_region_of(*crisp, *part, r, 1e-6f);
  RenderContext ctx = f.context();
  auto cached = f.render(r, &ctx);
  ASSERT_TRUE(cached) << cached.error().message;
  testing::expect_region_of(*crisp, *cached, r, 1e-6f);
  EXPECT_EQ(ctx.stages.stages.texture_pyramids.size(), 1u);
}

TEST(QualityRender, AFilmNegativeRendersAsItsPositive) {
  Fixture f;
  auto positive = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(positive) << positive.error().message;
  f.recipe.negative = model::Negative{};
  auto inverted = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(inverted) << inverted.error().message;
  // Along the middle row the scan brightens to the right: the positive of the negative darkens.
  const auto level = [](const FloatRgbImage& img, uint32_t x) {
    return img.pixels[16 * img.width + x][1] + img.pixels[16 * img.width + x][0];
  };
  EXPECT_LT(level(*positive, 4), level(*positive, 44));
  EXPECT_GT(level(*inverted, 4), level(*inverted, 44));
  for (const RgbF& p : inverted->pixels) {
    for (float v : p) ASSERT_TRUE(std::isfinite(v));
  }
  // A region renders the pixels of the whole render.
  const RenderRegion r{6, 4, 30, 20};
  auto part = f.render(r, nullptr);
  ASSERT_TRUE(part) << part.error().message;
  testing::expect_region_of(*inverted, *part, r, 1e-6f);
}

TEST(QualityRender, MaskedRegionsEqualTheWholeRenderAndKeepTheirWeights) {
  Fixture f;
  const model::MaskShape::Radial radial{{0.4f, 0.5f}, {0.3f, 0.25f}, 20.0f, 0.5f};
  model::MaskGroup group = testing::group_of({testing::component(radial)});
  group.adjust.exposure = 1.2f;
  group.adjust.shadows = 0.3f;  // the local-tone flag and the white-balance slopes
  group.adjust.temperature = 0.2f;
  f.recipe.masks = {group};
  f.recipe.sharpening = 0.6f;
  auto whole = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(whole) << whole.error().message;
  f.recipe.masks.clear();
  auto unmasked = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(unmasked);
  EXPECT_NE(whole->pixels, unmasked->pixels);  // the mask reaches the render
  f.recipe.masks = {group};
  const RenderRegion r{12, 6, 20, 18};
  auto part = f.render(r, nullptr);
  ASSERT_TRUE(part) << part.error().message;
  testing::expect_region_of(*whole, *part, r, 1e-6f);
  RenderContext ctx = f.context();
  auto cached = f.render(r, &ctx);
  ASSERT_TRUE(cached) << cached.error().message;
  testing::expect_region_of(*whole, *cached, r, 1e-6f);
  EXPECT_EQ(ctx.stages.masks.weights.size(), 1u);

  // The stage render hands the masks' weights and local vectors on to the finish.
  auto copy = build_measurement_copy(f.photo.tone, f.recipe, 1.0f, nullptr, nullptr);
  ASSERT_TRUE(copy && *copy);
  auto stages =
      render_cpu_stages(f.photo, **copy, *model::ValidRecipe::unsharpened(f.recipe), f.geometry(),
                        r, 0.0f, nullptr, nullptr, OutputSpace::kSrgb, f.services);
  ASSERT_TRUE(stages) << stages.error().message;
  ASSERT_NE(stages->masks, nullptr);
  ASSERT_EQ(stages->masks->adjustments().size(), 1u);
  EXPECT_EQ(stages->masks->weights()->size(), std::size_t{r.width} * r.height);
}

TEST(QualityRender, RegionsEqualTheWholeRenderUnderAMasksLocalDetailAlone) {
  // A mask's local Sharpness or Noise without the recipe's sharpening still reads pixels around
  // the region, so a region's edge shows no seam against the whole render.
  struct Case {
    const char* name;
    float sharpness, noise;
  };
  for (const Case c : {Case{"sharpness", 1.0f, 0.0f}, Case{"noise", 0.0f, 1.0f}}) {
    Fixture f;
    const model::MaskShape::Radial radial{{0.5f, 0.5f}, {0.45f, 0.45f}, 0.0f, 0.5f};
    model::MaskGroup group = testing::group_of({testing::component(radial)});
    group.adjust.sharpness = c.sharpness;
    group.adjust.noise = c.noise;
    f.recipe.masks = {group};
    f.recipe.sharpening = 0.0f;
    auto whole = f.render(std::nullopt, nullptr);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message;
    f.recipe.masks.clear();
    auto plain = f.render(std::nullopt, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_NE(whole->pixels, plain->pixels) << c.name;  // the mask's detail reaches the render
    f.recipe.masks = {group};
    for (const RenderRegion r : {RenderRegion{14, 6, 20, 18}, RenderRegion{1, 1, 9, 7}}) {
      auto part = f.render(r, nullptr);
      ASSERT_TRUE(part) << c.name;
      testing::expect_region_of(*whole, *part, r, 1e-6f);
      RenderContext ctx = f.context();
      auto cached = f.render(r, &ctx);
      ASSERT_TRUE(cached) << c.name;
      testing::expect_region_of(*whole, *cached, r, 1e-6f);
    }
  }
}

TEST(QualityRender, OutsidePixelsAreNanOnlyInJudgingPreviews) {
  Fixture f;
  f.recipe.transform.vertical = 0.6f;
  f.recipe.transform.scale = 0.6f;
  const RenderRegion r{0, 0, 48, 32};
  RenderContext judging = f.context(true);
  auto judged = f.render(r, &judging, nullptr, OutputSpace::kProPhoto);
  RenderContext plain = f.context();
  auto shown = f.render(r, &plain);
  ASSERT_TRUE(judged && shown);
  std::size_t nan = 0, white = 0;
  for (std::size_t i = 0; i < judged->pixels.size(); ++i) {
    if (!std::isnan(judged->pixels[i][0])) continue;
    ++nan;
    EXPECT_TRUE(std::isnan(judged->pixels[i][1]) && std::isnan(judged->pixels[i][2]));
    white += shown->pixels[i] == RgbF{1.0f, 1.0f, 1.0f};
  }
  EXPECT_GT(nan, 0u);
  EXPECT_EQ(white, nan);
}

TEST(QualityRender, InvalidViewportRegions) {
  Fixture f;
  struct Case {
    RenderRegion region;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0, 0, 4}, false},
      {{0, 0, 4, 0}, false},
      {{40, 0, 8, 4}, true},
      {{41, 0, 8, 4}, false},
      {{0, 28, 4, 4}, true},
      {{0, 29, 4, 4}, false},
      {{0xFFFFFFF0u, 0, 0x20, 4}, false},
      {{0, 0xFFFFFFF0u, 4, 0x20}, false},
  };
  for (const Case& c : cases) {
    auto out = f.render(c.region, nullptr);
    EXPECT_EQ(out.has_value(), c.ok) << c.region.left << "," << c.region.top;
    if (!c.ok && !out) {
      EXPECT_EQ(out.error().message, kInvalidViewportRegion);
    }
    // The stage render checks the region as well.
    auto samples = sample_viewport_region(f.photo, f.recipe, f.geometry(), c.region, 0.0f, nullptr,
                                          f.services);
    EXPECT_EQ(samples.has_value(), c.ok);
    if (!c.ok && !samples) {
      EXPECT_EQ(samples.error().message, kInvalidViewportRegion);
    }
  }
}

TEST(QualityRender, CancelledRendersAreSupersededAndLeaveTheCacheAlone) {
  Fixture f;
  base::CancelFlag cancel;
  cancel.cancel();
  auto out = f.render(std::nullopt, nullptr, &cancel);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, base::ErrorKind::kCancelled);
  EXPECT_EQ(out.error().message, kRenderSuperseded);

  // Cancelled during the sampling pass: every slot is written, the region is not kept.
  RenderContext ctx = f.context();
  const RenderRegion r{0, 0, 48, 32};
  auto copy = build_measurement_copy(f.photo.tone, f.recipe, 1.0f, nullptr, nullptr);
  ASSERT_TRUE(copy && *copy);
  auto stages =
      render_cpu_stages(f.photo, **copy, *model::ValidRecipe::unsharpened(f.recipe), f.geometry(),
                        r, 0.0f, &cancel, &ctx, OutputSpace::kSrgb, f.services);
  ASSERT_FALSE(stages);
  EXPECT_EQ(stages.error().message, kRenderSuperseded);
  EXPECT_EQ(ctx.stages.sampled_regions.size(), 0u);

  auto rows = render_measurement_rows(f.photo, f.recipe, f.geometry(), r, &cancel, f.services);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, kRenderSuperseded);
}

TEST(QualityRender, ACancelDuringTheRenderSupersedesIt) {
  Fixture f(256, 256);
  f.recipe.shadows = 0.4f;  // the tone stage's local tone asks the accelerator
  base::CancelFlag cancel;
  const CancellingAccelerator accelerator(cancel);
  f.services.accelerator = &accelerator;
  RenderContext ctx = f.context();
  auto out = f.render(std::nullopt, &ctx, &cancel);
  ASSERT_TRUE(cancel.is_cancelled());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, base::ErrorKind::kCancelled);
  EXPECT_EQ(out.error().message, kRenderSuperseded);
  // What the cancelled render finished before the flag stays usable: the next render through
  // the same context gives the pixels of a fresh one.
  f.services.accelerator = nullptr;
  auto next = f.render(std::nullopt, &ctx);
  auto fresh = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(next && fresh);
  EXPECT_EQ(next->pixels, fresh->pixels);
}

TEST(QualityRender, PreviewsSampleOnceAndKeepFourRegions) {
  Fixture f;
  auto coverage = std::make_shared<CoverageMask>();
  coverage->width = 1;
  coverage->height = 1;
  coverage->cells = {255};
  f.photo.coverage = coverage;
  RenderContext ctx = f.context();
  const RenderRegion first{2, 2, 10, 10};
  auto once = f.render(first, &ctx);
  ASSERT_TRUE(once);
  EXPECT_EQ(ctx.stages.sampled_regions.size(), 1u);
  // The same recipe, sharpening (the driver's step) and Exposure (not in the photo fingerprint
  // either) all read the one sampled region.
  ASSERT_TRUE(f.render(first, &ctx));
  f.recipe.sharpening = 1.0f;
  ASSERT_TRUE(f.render(first, &ctx));
  f.recipe.exposure = 0.7f;
  ASSERT_TRUE(f.render(first, &ctx));
  EXPECT_EQ(ctx.stages.sampled_regions.size(), 1u);
  auto uncached = f.render(first, nullptr);
  auto cached = f.render(first, &ctx);
  ASSERT_TRUE(uncached && cached);
  EXPECT_EQ(cached->pixels, uncached->pixels);

  // A Texture change samples the Texture-applied photo afresh.
  f.recipe.effects.texture = 0.5f;
  ASSERT_TRUE(f.render(first, &ctx));
  EXPECT_EQ(ctx.stages.sampled_regions.size(), 2u);
  f.recipe.effects.texture = 0.0f;

  // Four more regions push the older ones out; at most four are kept.
  for (uint32_t k = 1; k <= 4; ++k) ASSERT_TRUE(f.render(RenderRegion{k, 0, 10, 10}, &ctx));
  EXPECT_EQ(ctx.stages.sampled_regions.size(), SampleCache::kEntries);
  auto again = f.render(first, &ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(ctx.stages.sampled_regions.size(), SampleCache::kEntries);
  EXPECT_EQ(again->pixels, uncached->pixels);
}

TEST(QualityRender, ARenderThatKeepsNothingKeepsNoSampledRegionAndGivesTheSamePixels) {
  Fixture f;
  f.recipe.sharpening = 0.8f;
  const model::MaskShape::Radial radial{{0.5f, 0.5f}, {0.45f, 0.45f}, 0.0f, 0.1f};
  model::MaskGroup group = testing::group_of({testing::component(radial)});
  group.adjust.exposure = 0.6f;
  // Without masks (one sampling and develop pass), with a mask (the sampled path), for the
  // whole output and for a region.
  for (const bool masked : {false, true}) {
    f.recipe.masks.clear();
    if (masked) f.recipe.masks = {group};
    for (const std::optional<RenderRegion> region :
         {std::optional<RenderRegion>(), std::optional(RenderRegion{3, 2, 20, 12})}) {
      RenderCaches kept_caches, once_caches;
      RenderContext keeping{.stages = kept_caches, .gpu_stages = f.gpu_stages, .gpu = f.gpu};
      RenderContext once{
          .stages = once_caches, .gpu_stages = f.gpu_stages, .gpu = f.gpu, .keep_results = false};
      auto kept = f.render(region, &keeping);
      auto alone = f.render(region, &once);
      ASSERT_TRUE(kept && alone) << masked;
      EXPECT_EQ(alone->pixels, kept->pixels) << masked;
      EXPECT_EQ(kept_caches.sampled_regions.size(), 1u) << masked;
      EXPECT_EQ(once_caches.sampled_regions.size(), 0u) << masked;
    }
  }
}

TEST(QualityRender, PreviewsReuseTheToneStageWhileItsFingerprintHolds) {
  Fixture f;
  RenderContext ctx = f.context();
  const auto entries = [&] {
    std::lock_guard lock(ctx.stages.stages.tone_results->mutex);
    return ctx.stages.stages.tone_results->entries;
  };
  ASSERT_TRUE(f.render(std::nullopt, &ctx));
  const auto first = entries();
  ASSERT_EQ(first.size(), 1u);
  f.recipe.saturation = 0.4f;  // a colour slider
  f.recipe.exposure = 0.2f;
  ASSERT_TRUE(f.render(RenderRegion{4, 4, 16, 16}, &ctx));
  const auto second = entries();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].value, first[0].value);  // measured once
  f.recipe.wb = {1.2f, 1.0f, 0.9f};            // white balance is in the tone fingerprint
  ASSERT_TRUE(f.render(std::nullopt, &ctx));
  const auto third = entries();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_NE(third[0].value, first[0].value);
}

TEST(QualityRender, ContextSpaceAndHdrRefusals) {
  Fixture f;
  base::CancelFlag cancel;
  cancel.cancel();
  RenderContext judging = f.context(true);
  // The space mismatch comes first, even when cancelled.
  auto wrong = f.render(std::nullopt, &judging, &cancel, OutputSpace::kSrgb);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kStageSpaceMismatch);
  RenderContext plain = f.context();
  auto also_wrong = f.render(std::nullopt, &plain, nullptr, OutputSpace::kProPhoto);
  ASSERT_FALSE(also_wrong);
  EXPECT_EQ(also_wrong.error().message, kStageSpaceMismatch);
  auto judged = f.render(std::nullopt, &judging, nullptr, OutputSpace::kProPhoto);
  ASSERT_TRUE(judged) << judged.error().message;

  RenderContext hdr = f.context();
  hdr.hdr = true;
  auto refused = f.render(std::nullopt, &hdr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kHdrNotOnGpu);
}

TEST(QualityRender, FullSizeRule) {
  EXPECT_TRUE(is_full_size(600, 400, 0, false));
  EXPECT_TRUE(is_full_size(600, 400, 600, false));
  EXPECT_TRUE(is_full_size(600, 400, 900, false));
  EXPECT_TRUE(is_full_size(600, 400, 10, true));
  EXPECT_FALSE(is_full_size(600, 400, 300, false));
  // 3 × 1 at a long edge of 2 rounds to 2 × 1: not the same size.
  EXPECT_FALSE(is_full_size(3, 1, 2, false));
  // 1001 × 1 at 1000: 1000 × 1 differs; 2 × 1 at 1 gives 1 × 1 (rounded half away from zero).
  EXPECT_FALSE(is_full_size(1001, 1, 1000, false));
}

TEST(QualityRender, RenderPixelsAtALongEdge) {
  Fixture f(300, 200);
  auto small = render_pixels(f.photo, f.recipe, 60, std::nullopt, nullptr, f.services);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->width, 60u);
  EXPECT_EQ(small->height, 40u);
  auto same = render_pixels(f.photo, f.recipe, 400, std::nullopt, nullptr, f.services);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 300u);
  EXPECT_EQ(same->height, 200u);

  // An export with a Visualize Range swatch renders as with the switch off.
  model::PointColor swatch;
  swatch.source = {1.0f, 0.5f, 0.2f};
  swatch.shift = {0.3f, 0.2f, 0.0f};
  swatch.range = 0.5f;
  swatch.hue_range = {0.1f, 0.3f, 0.7f, 0.9f};
  swatch.saturation_range = {0.0f, 0.2f, 0.8f, 1.0f};
  swatch.luminance_range = {0.0f, 0.1f, 0.9f, 1.0f};
  f.recipe.point_colors = {swatch};
  auto off = render_pixels_with_masks(f.photo, f.recipe, nullptr, 60, OutputSpace::kSrgb, nullptr,
                                      f.services);
  f.recipe.point_colors[0].visualize_range = true;
  auto on = render_pixels_with_masks(f.photo, f.recipe, nullptr, 60, OutputSpace::kSrgb, nullptr,
                                     f.services);
  ASSERT_TRUE(off) << off.error().message;
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(off->format(), ExportFormat::kF32);
  EXPECT_EQ(std::get<0>(off->samples), std::get<0>(on->samples));
}

// The photo box-reduced by two, as a reduced copy of it.
RenderPhoto half_copy(const RenderPhoto& photo) {
  const base::Image3F& in = *photo.tone->pixels;
  const auto w = static_cast<uint32_t>(in.width() / 2), h = static_cast<uint32_t>(in.height() / 2);
  auto image = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        image.row(c, y)[x] = (in.row(c, 2 * y)[2 * x] + in.row(c, 2 * y)[2 * x + 1] +
                              in.row(c, 2 * y + 1)[2 * x] + in.row(c, 2 * y + 1)[2 * x + 1]) /
                             4.0f;
  auto tone = std::make_shared<TonePhoto>(*photo.tone);
  tone->pixels = std::make_shared<const base::Image3F>(std::move(image));
  tone->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  RenderPhoto copy = photo;
  copy.tone = tone;
  return copy;
}

TEST(ReducedRender, PlanForms) {
  Fixture f;
  f.recipe.sharpening = 0.5f;
  f.recipe.sharpening_radius = 1.0f;  // sigma 1
  const RenderPhoto copy = half_copy(f.photo);
  // Form 0: a region of a 48 × 32 output from the 24 × 16 copy (v = 0.5, no pre-blur).
  ReducedView view{0, 48, 32, 0, 0, {10, 8, 20, 10}};
  auto plan = plan_reduced_render(copy, f.recipe, 0.5f, view);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FLOAT_EQ(plan->scale, 1.0f);
  EXPECT_FLOAT_EQ(plan->radius_pixels, 1.0f);
  EXPECT_EQ(plan->spread, 0.0f);
  EXPECT_EQ(plan->geometry->out, (std::array<uint32_t, 2>{48, 32}));
  // The kernel radius of sigma 1 is 3.
  EXPECT_EQ(plan->expanded.left, 7u);
  EXPECT_EQ(plan->expanded.top, 5u);
  EXPECT_EQ(plan->expanded.width, 26u);
  EXPECT_EQ(plan->inner.left, 3u);
  EXPECT_EQ(plan->inner.width, 20u);
  // A copy enlarged to its output (v = 0.25) is not pre-blurred; a photo shown four times
  // smaller (v = 4) is, by sqrt(16 / 12 - 1 / 6).
  auto coarse =
      plan_reduced_render(copy, f.recipe, 0.5f, ReducedView{0, 96, 64, 0, 0, {0, 0, 96, 64}});
  ASSERT_TRUE(coarse);
  EXPECT_EQ(coarse->spread, 0.0f);
  auto blurred =
      plan_reduced_render(f.photo, f.recipe, 1.0f, ReducedView{0, 12, 8, 0, 0, {0, 0, 12, 8}});
  ASSERT_TRUE(blurred);
  EXPECT_NEAR(blurred->spread, std::sqrt(16.0f / 12.0f - 1.0f / 6.0f), 1e-6f);

  // Form 1: the middle quarter of a 48 × 32 output shown at 24 × 16 (no zoom: w' = w).
  ReducedView zoom{1, 48, 32, 24, 16, {12, 8, 24, 16}};
  auto z = plan_reduced_render(copy, f.recipe, 0.5f, zoom);
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_EQ(z->expanded.left, 0u);
  EXPECT_EQ(z->expanded.width, 30u);  // 3 margin pixels each side
  EXPECT_EQ(z->expanded.height, 22u);
  EXPECT_EQ(z->inner.left, 3u);
  EXPECT_EQ(z->inner.width, 24u);
  EXPECT_EQ(z->expanded_x, 9u);
  EXPECT_EQ(z->expanded_y, 5u);
  EXPECT_EQ(z->out_width, 48u);
  EXPECT_EQ(z->out_height, 32u);
  // The crop narrowed to the expanded area: 9/48 .. 39/48 across.
  EXPECT_NEAR(z->geometry->crop[0], 9.0f / 48.0f, 1e-6f);
  EXPECT_NEAR(z->geometry->crop[2], 39.0f / 48.0f, 1e-6f);
  // At the output's edge the margin is capped by what lies outside the region.
  auto edge =
      plan_reduced_render(copy, f.recipe, 0.5f, ReducedView{1, 48, 32, 24, 16, {0, 0, 24, 16}});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->inner.left, 0u);
  EXPECT_EQ(edge->expanded.width, 27u);

  for (const ReducedView& bad :
       {ReducedView{0, 48, 32, 0, 0, {0, 0, 0, 4}}, ReducedView{0, 48, 32, 0, 0, {40, 0, 9, 4}},
        ReducedView{1, 48, 32, 0, 16, {0, 0, 24, 16}},
        ReducedView{1, 48, 32, 24, 16, {0xFFFFFFF0u, 0, 0x20, 16}},
        ReducedView{1, 48, 32, 0xFFFFFFFFu, 16, {0, 0, 24, 16}},
        ReducedView{1, 0xFFFFFFF0u, 32, 0xFFFFFF00u, 16, {0, 0, 1, 16}}}) {
    auto p = plan_reduced_render(copy, f.recipe, 0.5f, bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, kInvalidViewportRegion);
  }
}

TEST(ReducedRender, FromAReducedCopyNearTheFullRender) {
  Fixture f;
  const RenderPhoto copy = half_copy(f.photo);
  RenderContext ctx = f.context();
  const ReducedView view{0, 48, 32, 0, 0, {8, 4, 32, 24}};
  auto out = render_from_reduced_copy(copy, f.photo, f.recipe, view, nullptr, ctx, f.services);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->has_value());
  const FloatRgbImage& px = std::get<OutputPixels>(**out).image;
  EXPECT_EQ(px.width, 32u);
  EXPECT_EQ(px.height, 24u);
  auto whole = f.render(std::nullopt, nullptr);
  ASSERT_TRUE(whole);
  double diff = 0;
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c)
        diff += std::fabs(px.pixels[y * 32 + x][c] - whole->pixels[(y + 4) * 48 + x + 8][c]);
  // Half the pixels sampled, an edge softened: close, not equal.
  EXPECT_LT(diff / (32 * 24 * 3), 0.08);

  // A view larger than any buffer is an error, not a throw.
  const ReducedView huge{0, 2'000'000, 2'000'000, 0, 0, {0, 0, 2'000'000, 2'000'000}};
  auto refused = render_from_reduced_copy(copy, f.photo, f.recipe, huge, nullptr, ctx, f.services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::kTooLarge);

  base::CancelFlag cancel;
  cancel.cancel();
  auto stopped = render_from_reduced_copy(copy, f.photo, f.recipe, view, &cancel, ctx, f.services);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kRenderSuperseded);
  // Without a GPU stage render the pyramid level is not handled.
  auto level = render_pyramid_level_on_gpu(f.photo, copy, f.recipe, view, nullptr, ctx, f.services);
  ASSERT_TRUE(level);
  EXPECT_FALSE(level->has_value());
}

TEST(MeasurementRender, CameraSamplesIgnoreEverythingButWhiteBalanceAndGeometry) {
  Fixture f;
  f.recipe.wb = {2.0f, 1.0f, 0.5f};
  auto a = render_measurement_pixels(f.photo, f.recipe, 0, 0, nullptr, f.services);
  f.recipe.exposure = 1.5f;
  f.recipe.contrast = 0.4f;
  auto b = render_measurement_pixels(f.photo, f.recipe, 0, 0, nullptr, f.services);
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  ASSERT_EQ(a->pixels.size(), b->pixels.size());
  for (std::size_t i = 0; i < a->pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(a->pixels[i][c], b->pixels[i][c]);
  }
  // The centre pixel of the 48 × 32 photo: its bilinear sample times the multipliers.
  const RgbF& p = a->pixels[16 * 48 + 24];
  const auto& px = *f.photo.tone->pixels;
  EXPECT_NEAR(p[0], px.row(0, 16)[24] * 2.0f, 1e-5f);
  EXPECT_NEAR(p[2], px.row(2, 16)[24] * 0.5f, 1e-5f);
}

TEST(MeasurementRender, OutsideThePhotoIsNanForSamplesAndWhiteForCheapRows) {
  Fixture f;
  f.recipe.transform.vertical = 0.6f;  // a keystone and a shrink that uncover the edges
  f.recipe.transform.scale = 0.6f;
  auto samples = render_measurement_pixels(f.photo, f.recipe, 0, 0, nullptr, f.services);
  ASSERT_TRUE(samples) << samples.error().message;
  std::size_t nan = 0;
  for (const RgbF& p : samples->pixels)
    nan += std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]);
  ASSERT_GT(nan, 0u);
  auto cheap = render_measurement_pixels(f.photo, f.recipe, 3, 0, nullptr, f.services);
  ASSERT_TRUE(cheap) << cheap.error().message;
  ASSERT_EQ(cheap->pixels.size(), samples->pixels.size());
  for (std::size_t i = 0; i < cheap->pixels.size(); ++i) {
    if (!std::isnan(samples->pixels[i][0])) continue;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(cheap->pixels[i][c], 1.0f);
  }
}

TEST(MeasurementRender, CheapAndFullPaths) {
  Fixture f;
  const Geometry g = f.geometry();
  auto rows = render_measurement_rows(f.photo, f.recipe, g, {0, 0, 48, 32}, nullptr, f.services);
  auto cheap = render_measurement_pixels(f.photo, f.recipe, 3, 0, nullptr, f.services);
  ASSERT_TRUE(rows && cheap);
  const FloatRgbImage direct = float_image(std::move(*rows));
  EXPECT_EQ(direct.pixels, cheap->pixels);
  f.recipe.contrast = 0.1f;  // the full path: the tone stage runs
  auto full = render_measurement_pixels(f.photo, f.recipe, 3, 0, nullptr, f.services);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->pixels.size(), direct.pixels.size());
  for (const RgbF& p : full->pixels) {
    for (float v : p) ASSERT_TRUE(std::isfinite(v));
  }
  // The long-edge limit scales down, never up.
  auto limited = render_measurement_pixels(f.photo, f.recipe, 2, 24, nullptr, f.services);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->width, 24u);
  EXPECT_EQ(limited->height, 16u);
  auto kept = render_measurement_pixels(f.photo, f.recipe, 2, 100, nullptr, f.services);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 48u);

  // A recipe that does not validate fails.
  f.recipe.exposure = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(render_measurement_pixels(f.photo, f.recipe, 0, 0, nullptr, f.services));
}

}  // namespace
}  // namespace trevanoke::engine
