/*
 * Runs render_preview and the helpers around it with recording steps in place of the real renders,
 * so the tests check which path was taken and with which inputs rather than pixel values. A
 * Recorder hands out a PreviewSteps table whose callbacks find it again through the context
 * pointer. The PreviewRenderer carries the caches and switches that persist from one call to the
 * next, so a test that needs a clean start makes a new one. Where a GPU matters a FakeDevice sits
 * behind the renderer; a default renderer has none and takes the CPU paths.
 */
#include "trevanoke/engine/render/preview_renderer.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/render/preview_prepare.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

using testing::FakeDevice;
using testing::ramp_render_photo;

// The neighbouring render steps as recorders: what each was asked, in order.
struct Recorder {
  // The steps point at this object instead of copying it, so a test can still script it after
  // calling steps().
  model::testing::FakeProfileServices profiles;
  int quality = 0;
  int reduced = 0;
  int hdr_masters = 0;
  int hdr_copies = 0;
  std::vector<const void*> reduced_sources;  // the copy each reduced render read
  std::vector<model::Recipe> recipes;        // the recipe each render was given
  std::vector<OutputSpace> spaces;
  std::vector<uint32_t> copy_targets;  // the long edge of each HDR copy made
  // When set, the reduced render is still counted and recorded but returns an empty optional: a
  // success with nothing rendered, which render_preview has to turn into an error itself.
  bool reduced_declines = false;
  // Borrowed, so the photo must stay alive through each call that makes a copy.
  const RenderPhoto* copy_of = nullptr;  // what HDR copies are made of; none: the photo itself

  // The cast is unchecked: it is valid only while context holds the address that steps() stored
  // there.
  static Recorder& of(const PreviewSteps& steps) { return *static_cast<Recorder*>(steps.context); }

  // The table keeps this recorder's address, so the recorder must outlive it and stay in place.
  // Steps not set here keep their PreviewSteps defaults; a test that needs more sets them on the
  // returned copy.
  PreviewSteps steps() {
    PreviewSteps s;
    s.profiles = &profiles;
    s.context = this;
    // Answers with blank pixels of the size the view asks for: the region if there is one,
    // otherwise the whole output of the geometry.
    s.render_quality = [](const PreviewSteps& steps, const RenderPhoto&,
                          const model::Recipe& recipe, const Geometry& g,
                          const std::shared_ptr<const decode::DevelopedPhoto>&,
                          const PreviewView& view, OutputSpace space, const base::CancelFlag*,
                          RenderContext&) -> base::Result<RenderOutput> {
      Recorder& rec = of(steps);
      ++rec.quality;
      rec.recipes.push_back(recipe);
      rec.spaces.push_back(space);
      const RenderRegion r = view.region.value_or(RenderRegion{0, 0, g.out[0], g.out[1]});
      // The width is widened to size_t before the multiplication, so the product isn't computed in
      // 32 bits.
      return OutputPixels{
          FloatRgbImage{std::vector<RgbF>(std::size_t{r.width} * r.height), r.width, r.height}};
    };
    s.render_from_reduced_copy = [](const PreviewSteps& steps, const RenderPhoto& copy,
                                    const RenderPhoto&, const model::Recipe& recipe,
                                    const ReducedView&, const base::CancelFlag*,
                                    RenderContext&) -> base::Result<std::optional<RenderOutput>> {
      Recorder& rec = of(steps);
      ++rec.reduced;
      rec.recipes.push_back(recipe);
      // The address of the pixels identifies the pyramid level that was read; tests compare it
      // with the levels the renderer holds.
      rec.reduced_sources.push_back(copy.tone.get());
      if (rec.reduced_declines) return std::nullopt;
      return RenderOutput{OutputPixels{}};
    };
    // The image is 2 × 2 whatever the view, so a test can rely on the kind of output and the call
    // count, not on its size.
    s.render_hdr_master = [](const PreviewSteps& steps, const RenderPhoto&, const model::Recipe&,
                             const PreviewView&,
                             const std::shared_ptr<const decode::DevelopedPhoto>&, float,
                             const base::CancelFlag*) -> base::Result<FloatRgbImage> {
      ++of(steps).hdr_masters;
      return FloatRgbImage{std::vector<RgbF>(4), 2, 2};
    };
    // Each call makes a new object, so two equal pointers from the cache show that the second one
    // was a reuse. The new object shares its tone pointer with the photo it was copied from.
    s.make_hdr_copy = [](const PreviewSteps& steps, const RenderPhoto& p, uint32_t target, float,
                         const base::CancelFlag*) {
      Recorder& rec = of(steps);
      ++rec.hdr_copies;
      rec.copy_targets.push_back(target);
      return base::Result<std::shared_ptr<const RenderPhoto>>(
          std::make_shared<RenderPhoto>(rec.copy_of != nullptr ? *rec.copy_of : p));
    };
    return s;
  }
};

model::Recipe plain_recipe() {
  return model::Recipe{};
}

// Built from an error, the renderer keeps that error's message as the reason it has no GPU; built
// from a device, it is on at once.
TEST(PreviewRenderer, StartsEmptyAndKeepsTheReason) {
  const PreviewRenderer cpu(base::fail(base::ErrorKind::kUnsupported, "Software GPU adapter"));
  EXPECT_FALSE(cpu.gpu.has_gpu());
  EXPECT_EQ(cpu.gpu.reason, "Software GPU adapter");
  EXPECT_FALSE(cpu.pyramid);
  EXPECT_FALSE(cpu.threshold_side);
  EXPECT_FALSE(cpu.hdr_display);
  EXPECT_FALSE(cpu.judging || cpu.present_without_display || cpu.skip_judging);
  EXPECT_EQ(cpu.stages.stages.reduced_copies.size(), 0u);
  EXPECT_TRUE(cpu.hdr_copies.entries.empty());
  const PreviewRenderer gpu(std::shared_ptr<PreviewGpuDevice>(std::make_shared<FakeDevice>()));
  EXPECT_TRUE(gpu.gpu.on());
}

// The reduced path is taken only for a whole view whose long edge is above 0 and strictly below
// the output's long side. For 400 × 300 that makes 399 the largest edge that reads a reduced copy.
TEST(RenderPreview, PathChoiceBySizeAndRegion) {
  const RenderPhoto photo = ramp_render_photo(400, 300);
  struct Case {
    PreviewView view;
    bool full;
  };
  const Case cases[] = {
      {{0, std::nullopt}, true},                    // long edge 0
      {{400, std::nullopt}, true},                  // the output's long side
      {{5000, std::nullopt}, true},                 // above it
      {{100, RenderRegion{10, 10, 50, 40}}, true},  // a region wins over the long edge
      {{399, std::nullopt}, false},
      {{100, std::nullopt}, false},
  };
  for (const Case& c : cases) {
    // A new renderer and recorder for each case keep the counts at 0 or 1 and let no pyramid carry
    // over.
    PreviewRenderer renderer;
    Recorder rec;
    const auto out = render_preview(renderer, photo, plain_recipe(), c.view, nullptr, nullptr,
                                    false, 1.0f, rec.steps());
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(rec.quality, c.full ? 1 : 0) << c.view.long_edge;
    EXPECT_EQ(rec.reduced, c.full ? 0 : 1) << c.view.long_edge;
  }
}

TEST(RenderPreview, HdrWithAThresholdViewFailsBeforeRendering) {
  const RenderPhoto photo = ramp_render_photo(64, 48);
  PreviewRenderer renderer;
  renderer.threshold_side = ClipSide::kHighlights;
  Recorder rec;
  auto out = render_preview(renderer, photo, plain_recipe(), {}, nullptr, nullptr, true, 1.0f,
                            rec.steps());
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_hdr_not_on_gpu(out.error()));
  EXPECT_EQ(out.error().message, "The GPU doesn't render this HDR preview");
  // The sum over the three render counters is zero only if the refusal comes before any of those
  // steps is called.
  EXPECT_EQ(rec.quality + rec.reduced + rec.hdr_masters, 0);

  // With an HDR display too, the HDR fallback makes the master on the CPU instead.
  renderer.hdr_display = 1;
  out = render_preview(renderer, photo, plain_recipe(), {}, nullptr, nullptr, true, 1.0f,
                       rec.steps());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(std::holds_alternative<OutputHdrPixels>(*out));
  EXPECT_EQ(rec.quality + rec.reduced, 0);
  // The recorder also served the refused call above, which left this counter at 0, so the one
  // master belongs to the second call.
  EXPECT_EQ(rec.hdr_masters, 1);
}

// One recorder serves all four refusals, so the check at the end that no quality render ran covers
// each of them.
TEST(RenderPreview, HdrWithoutGpuAndOtherRefusals) {
  const RenderPhoto photo = ramp_render_photo(64, 48);
  PreviewRenderer renderer;
  Recorder rec;
  // An HDR render on a renderer without GPU, no threshold view: the error stands.
  auto out = render_preview(renderer, photo, plain_recipe(), {}, nullptr, nullptr, true, 1.0f,
                            rec.steps());
  ASSERT_FALSE(out);
  EXPECT_TRUE(is_hdr_not_on_gpu(out.error()));
  EXPECT_EQ(rec.hdr_masters, 0);

  // The recording steps ignore their cancel flag, so the error must come from render_preview's own
  // check.
  base::CancelFlag cancel;
  cancel.cancel();
  out = render_preview(renderer, photo, plain_recipe(), {}, &cancel, nullptr, false, 1.0f,
                       rec.steps());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Render superseded");

  model::Recipe bad;
  bad.exposure = std::numeric_limits<float>::quiet_NaN();
  out = render_preview(renderer, photo, bad, {}, nullptr, nullptr, false, 1.0f, rec.steps());
  ASSERT_FALSE(out);
  // The expected text is taken from the validator itself: its message must reach the caller
  // unchanged, and this test needn't follow its wording.
  EXPECT_EQ(out.error().message, model::validate_recipe(bad).error().message);

  // The reduced path with nothing to render from.
  rec.reduced_declines = true;
  // 32 is below the long side of 64, so this view takes the reduced path. A declined reduced
  // render ends in an error and does not fall back to the quality render.
  out = render_preview(renderer, photo, plain_recipe(), {32, std::nullopt}, nullptr, nullptr, false,
                       1.0f, rec.steps());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "CPU measurement copy unavailable");
  EXPECT_EQ(rec.quality, 0);
}

// Judging or a threshold side clears the flag in the recipe given to the step, and either one also
// switches the output space from sRGB to ProPhoto.
TEST(RenderPreview, VisualizeRangeIsDroppedOnlyForJudgedAndSdrThresholdRenders) {
  const RenderPhoto photo = ramp_render_photo(64, 48);
  model::Recipe recipe;
  model::PointColor swatch;
  swatch.source = {1.0f, 0.5f, 0.5f};
  swatch.hue_range = {0.0f, 0.2f, 0.8f, 1.0f};
  swatch.saturation_range = {0.0f, 0.0f, 1.0f, 1.0f};
  swatch.luminance_range = {0.0f, 0.0f, 1.0f, 1.0f};
  swatch.visualize_range = true;
  recipe.point_colors.push_back(swatch);
  // Guards the test's own setup: render_preview validates the recipe first, so a bad swatch would
  // fail each case for the wrong reason.
  ASSERT_TRUE(model::validate_recipe(recipe));
  struct Case {
    bool judging;
    std::optional<ClipSide> side;
    bool kept;
    OutputSpace space;
  };
  const Case cases[] = {
      {false, std::nullopt, true, OutputSpace::kSrgb},
      {true, std::nullopt, false, OutputSpace::kProPhoto},
      {false, ClipSide::kShadows, false, OutputSpace::kProPhoto},
  };
  for (const Case& c : cases) {
    PreviewRenderer renderer;
    renderer.judging = c.judging;
    renderer.threshold_side = c.side;
    Recorder rec;
    const auto out =
        render_preview(renderer, photo, recipe, {}, nullptr, nullptr, false, 1.0f, rec.steps());
    ASSERT_TRUE(out) << out.error().message;
    // An empty view goes to the quality render, which records one recipe and one space; the size
    // is asserted before the indexing below.
    ASSERT_EQ(rec.recipes.size(), 1u);
    ASSERT_EQ(rec.recipes[0].point_colors.size(), 1u);
    EXPECT_EQ(rec.recipes[0].point_colors[0].visualize_range, c.kept);
    EXPECT_EQ(rec.spaces[0], c.space);
  }
  EXPECT_TRUE(recipe.point_colors[0].visualize_range);  // the caller's recipe is untouched
}

TEST(RenderPreview, TwoPreviewsAtOneLongEdgeReuseThePyramidLevel) {
  const RenderPhoto photo = ramp_render_photo(1000, 600);
  PreviewRenderer renderer;
  Recorder rec;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(render_preview(renderer, photo, plain_recipe(), {240, std::nullopt}, nullptr,
                               nullptr, false, 1.0f, rec.steps()));
  }
  ASSERT_EQ(rec.reduced_sources.size(), 2u);
  EXPECT_EQ(rec.reduced_sources[0], rec.reduced_sources[1]);
  ASSERT_TRUE(renderer.pyramid);
  // 240 of 1000: levels 1 (500) and 2 (250) are usable, 3 (125) is not.
  ASSERT_EQ(renderer.pyramid->levels.size(), 2u);
  // The list starts at level 1, so index 1 is level 2, a quarter of the full size: 1000 / 4 = 250.
  EXPECT_EQ(rec.reduced_sources[0], renderer.pyramid->levels[1].get());
  EXPECT_EQ(renderer.pyramid->levels[1]->width(), 250u);
  // A deeper view makes only the missing level, from level 2.
  const SharedPhoto level2 = renderer.pyramid->levels[1];
  // A long edge of 100 allows level 3, as 1000 / 8 = 125 is still large enough. The unchanged
  // level 2 pointer shows that the existing levels were kept and not rebuilt.
  ASSERT_TRUE(render_preview(renderer, photo, plain_recipe(), {100, std::nullopt}, nullptr, nullptr,
                             false, 1.0f, rec.steps()));
  EXPECT_EQ(renderer.pyramid->levels[1], level2);
  EXPECT_EQ(rec.reduced_sources[2], renderer.pyramid->levels[2].get());
}

TEST(RenderPreview, APhotoDroppedIsPrunedOnTheNextRender) {
  PreviewRenderer renderer;
  Recorder rec;
  // Watches the pixels without owning them, so it expires only if the pyramid, the stage cache and
  // the HDR copies all hold the photo weakly or not at all.
  std::weak_ptr<const TonePhoto> gone;
  {
    const RenderPhoto first = ramp_render_photo(300, 200);
    gone = first.tone;
    ASSERT_TRUE(render_preview(renderer, first, plain_recipe(), {100, std::nullopt}, nullptr,
                               nullptr, false, 1.0f, rec.steps()));
    ASSERT_TRUE(renderer.pyramid);
    // A stage result made for the photo, as the stage renders leave them.
    renderer.stages.stages.measurement_copies.insert(
        first.tone, true, [](bool) { return true; }, testing::ramp_photo(8, 8), 16);
    ASSERT_EQ(renderer.stages.stages.measurement_copies.size(), 1u);
    // The recorder's default copy would share the tone pointer of the first photo and keep it
    // alive from inside the cache. A separate small photo avoids that, so the expiry check below
    // tests the cache and not the test double.
    const RenderPhoto eight = ramp_render_photo(8, 8);
    Recorder small;
    small.copy_of = &eight;
    ASSERT_TRUE(cached_hdr_copy(renderer.hdr_copies, first, 1.0f, 0, small.steps(), nullptr));
  }
  EXPECT_TRUE(gone.expired());  // no cache kept the photo alive
  const RenderPhoto second = ramp_render_photo(64, 48);
  // An empty view takes the quality path, which builds no pyramid, so the pyramid found missing
  // below was pruned and not replaced by one for the second photo.
  ASSERT_TRUE(render_preview(renderer, second, plain_recipe(), {}, nullptr, nullptr, false, 1.0f,
                             rec.steps()));
  EXPECT_FALSE(renderer.pyramid);
  EXPECT_EQ(renderer.stages.stages.measurement_copies.size(), 0u);
  EXPECT_TRUE(renderer.hdr_copies.entries.empty());
}

TEST(PreviewGeometry, DefaultCropAndTurns) {
  // The photo's default crop in its full-size grid: no crop width uses the whole width.
  const auto with_crop = [](uint32_t cw, uint32_t ch, uint32_t cx, uint32_t cy, uint32_t code) {
    RenderPhoto p = ramp_render_photo(400, 300);
    // The photo's tone is shared, so the crop and orientation are set on a copy that then takes
    // its place.
    auto tone = std::make_shared<TonePhoto>(*p.tone);
    tone->crop.crop_width = cw;
    tone->crop.crop_height = ch;
    tone->crop.crop_x = cx;
    tone->crop.crop_y = cy;
    tone->orientation = code;
    p.tone = tone;
    return render_geometry_for(p, model::Recipe{}, 0);
  };
  // Width 0 keeps all 400 columns, while 200 rows from row 50 give a top inset of 50 / 300 and an
  // output of 400 × 200.
  Geometry g = with_crop(0, 200, 0, 50, 1);
  EXPECT_EQ(g.inset[0], 0.0f);
  EXPECT_EQ(g.inset[2], 1.0f);
  EXPECT_FLOAT_EQ(g.inset[1], 50.0f / 300.0f);
  EXPECT_EQ(g.out, (std::array<uint32_t, 2>{400, 200}));
  // A crop that leaves the photo is centred.
  g = with_crop(200, 200, 250, 150, 1);
  // 250 + 200 = 450 runs past column 400 and 150 + 200 = 350 past row 300, so the given offsets
  // are not used: the insets become (1 - 200 / 400) / 2 = 0.25 and (1 - 200 / 300) / 2, about
  // 0.167.
  EXPECT_FLOAT_EQ(g.inset[0], 0.25f);
  EXPECT_FLOAT_EQ(g.inset[1], (1.0f - 200.0f / 300.0f) / 2.0f);
  // Pairs of orientation code and quarter turns. Only 3, 5 and 6 turn the picture, by two, three
  // and one; the other codes from 0 to 8 leave it unturned instead of failing.
  const std::pair<uint32_t, uint32_t> turns[] = {{0, 0}, {1, 0}, {2, 0}, {3, 2}, {4, 0},
                                                 {5, 3}, {6, 1}, {7, 0}, {8, 0}};
  for (const auto& [code, quarter] : turns) {
    EXPECT_EQ(with_crop(0, 0, 0, 0, code).turns, quarter) << code;
  }
  // A quarter turn swaps the output's sides.
  EXPECT_EQ(with_crop(0, 0, 0, 0, 6).out, (std::array<uint32_t, 2>{300, 400}));
}

// The target is twice the view's long edge, or 0 for a full-size copy once that double reaches the
// photo's long side. A long edge of 500 gives 500 × 375 and target 1000; 3000 is held to the
// photo's 2000 × 1500; a region keeps its own size and reads a full-size copy.
TEST(HdrCopies, SizesAndTargets) {
  struct Case {
    PreviewView view;
    uint32_t width, height, target;
  };
  const Case cases[] = {
      {{500, std::nullopt}, 500, 375, 1000},
      {{1000, std::nullopt}, 1000, 750, 0},  // 2 × 1000 reaches the photo's long side 2000
      {{0, std::nullopt}, 2000, 1500, 0},
      {{3000, std::nullopt}, 2000, 1500, 0},
      {{200, RenderRegion{0, 0, 64, 32}}, 64, 32, 0},
  };
  for (const Case& c : cases) {
    const HdrCopyPlan plan = hdr_copy_plan({2000, 1500}, 2000, c.view);
    EXPECT_EQ(plan.width, c.width) << c.view.long_edge;
    EXPECT_EQ(plan.height, c.height) << c.view.long_edge;
    EXPECT_EQ(plan.target, c.target) << c.view.long_edge;
  }
}

TEST(HdrCopies, ReuseAndEviction) {
  const RenderPhoto photo = ramp_render_photo(64, 48);
  HdrCopies copies;
  Recorder rec;
  const PreviewSteps make = rec.steps();
  const auto a = cached_hdr_copy(copies, photo, 2.0f, 100, make, nullptr).value();
  EXPECT_EQ(cached_hdr_copy(copies, photo, 2.0f, 100, make, nullptr).value(), a);
  // The equal pointers and the single call together show that the second request was answered from
  // the cache.
  EXPECT_EQ(rec.hdr_copies, 1);
  // Another gain at the same target replaces that copy.
  ASSERT_TRUE(cached_hdr_copy(copies, photo, 4.0f, 100, make, nullptr));
  // The target alone picks the slot: the new gain took over the entry for 100 and did not add a
  // second one.
  EXPECT_EQ(copies.entries.size(), 1u);
  ASSERT_TRUE(cached_hdr_copy(copies, photo, 4.0f, 200, make, nullptr));
  ASSERT_TRUE(cached_hdr_copy(copies, photo, 4.0f, 300, make, nullptr));
  EXPECT_EQ(copies.entries.size(), 3u);
  // A fourth distinct long edge evicts the oldest.
  ASSERT_TRUE(cached_hdr_copy(copies, photo, 4.0f, 400, make, nullptr));
  ASSERT_EQ(copies.entries.size(), 3u);
  // Entries run from oldest to newest: adding 400 to 100, 200 and 300 drops 100 and leaves 200,
  // 300, 400.
  EXPECT_EQ(copies.entries[0].target, 200u);
  EXPECT_EQ(copies.entries[2].target, 400u);

  // The copies belong to this photo's pixels: another photo empties them.
  reset_copies_for_photo(copies, photo);
  EXPECT_EQ(copies.entries.size(), 3u);
  // Same size and same ramp values as the first photo, but separately allocated pixels: the copies
  // are tied to the identity of the photo, not to its content.
  const RenderPhoto other = ramp_render_photo(64, 48);
  reset_copies_for_photo(copies, other);
  EXPECT_TRUE(copies.entries.empty());
}

TEST(NoisePlan, EqualityFollowsTheSwitches) {
  model::Recipe r;
  r.noise_luma = 0.3f;
  const auto base = color_noise::noise_reduction_plan(r);
  // The plan is optional, and the later checks only mean something if this recipe yields one.
  ASSERT_TRUE(base);
  EXPECT_TRUE(same_noise_reduction_plan(base, color_noise::noise_reduction_plan(r)));
  EXPECT_TRUE(same_noise_reduction_plan(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_noise_reduction_plan(base, std::nullopt));
  model::Recipe luma = r;
  luma.noise_luma = 0.31f;
  EXPECT_FALSE(same_noise_reduction_plan(base, color_noise::noise_reduction_plan(luma)));
  // A chroma setting while chroma noise reduction is off changes nothing.
  model::Recipe chroma = r;
  chroma.effects.chroma_detail = 0.9f;
  EXPECT_TRUE(same_noise_reduction_plan(base, color_noise::noise_reduction_plan(chroma)));
  // NaN compares unequal to itself, so a plan holding one doesn't even match itself and a result
  // kept under it can't be taken for current.
  auto nan = base;
  nan->luma_amount = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(same_noise_reduction_plan(nan, nan));
}

TEST(DenoiseLimits, PixelsBuffersAndDispatch) {
  GpuLimits l = testing::roomy_limits();
  const SharedPhoto photo = testing::ramp_photo(160, 32);
  EXPECT_TRUE(photo_fits_denoise_limits(*photo, l));
  // 160 × 32 pixels at 12 bytes each, three floats, need 61440 bytes; the limit is set one byte
  // below that.
  l.max_storage_binding_size = 160 * 32 * 12 - 1;
  EXPECT_FALSE(photo_fits_denoise_limits(*photo, l));
  // Starts again from roomy limits so that the dispatch size is the only limit that can fail.
  l = testing::roomy_limits();
  l.max_workgroups_per_dimension = 9;  // ceil(160 / 16) = 10
  EXPECT_FALSE(photo_fits_denoise_limits(*photo, l));
  // A default photo, which was given no pixels, is refused even under roomy limits.
  EXPECT_FALSE(photo_fits_denoise_limits(TonePhoto{}, testing::roomy_limits()));
}

// A renderer on a scripted device, a small photo and recording steps.
struct WithDevice {
  // The order of these members matters. The renderer is built from the device and the steps from
  // the recorder, so each must follow its source, and the tests unpack the struct by position. The
  // steps hold the recorder's address, so an instance must not be copied and then used in place of
  // the first.
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  PreviewRenderer renderer{std::shared_ptr<PreviewGpuDevice>(device)};
  RenderPhoto photo = ramp_render_photo(64, 48);
  Recorder rec;
  PreviewSteps steps = rec.steps();
};

TEST(CleanupStage, StaleDenoisedPhotosAreDropped) {
  WithDevice f;
  auto& [device, renderer, photo, rec, steps] = f;
  model::Recipe recipe;
  recipe.noise_luma = 0.3f;
  recipe.noise_chroma = 0.0f;
  // Puts the renderer in the state a GPU denoise leaves: the result, the photo and plan it was
  // made from, and the device's resident entry, which is named by the source photo's address and
  // not by the result's.
  const auto fill = [&] {
    renderer.gpu_stages.denoised = testing::ramp_photo(64, 48);
    renderer.denoised = {photo.tone, color_noise::noise_reduction_plan(recipe)};
    device->resident_denoised = photo.tone.get();
  };
  fill();
  // The same plan keeps everything.
  ASSERT_TRUE(preview_cleanup_stage(renderer, photo, recipe, nullptr, nullptr, steps));
  EXPECT_NE(renderer.gpu_stages.denoised, nullptr);
  EXPECT_EQ(device->evictions, 0);
  // A chroma value while chroma is off changes nothing either.
  model::Recipe chroma = recipe;
  chroma.effects.chroma_detail = 0.9f;
  ASSERT_TRUE(preview_cleanup_stage(renderer, photo, chroma, nullptr, nullptr, steps));
  EXPECT_NE(renderer.gpu_stages.denoised, nullptr);
  // The luminance amount evicts the denoised photo and releases it from the device.
  model::Recipe luma = recipe;
  luma.noise_luma = 0.5f;
  // The cleanup drops the photo, so its address is taken beforehand; it is only compared
  // afterwards, never dereferenced.
  const void* old = renderer.gpu_stages.denoised.get();
  ASSERT_TRUE(preview_cleanup_stage(renderer, photo, luma, nullptr, nullptr, steps));
  EXPECT_EQ(renderer.gpu_stages.denoised, nullptr);
  EXPECT_EQ(device->released, std::vector<const void*>{old});
  EXPECT_EQ(device->evictions, 1);
  // A recorded uncaptured GPU error makes any resident denoised photo stale.
  fill();
  // The plan still matches here, so the recorded error alone must cause the eviction.
  renderer.gpu.uncaptured_error = "Device lost";
  ASSERT_TRUE(preview_cleanup_stage(renderer, photo, recipe, nullptr, nullptr, steps));
  // The counter runs on from the eviction above. The fake device forgets its resident photo when
  // evicted, which is why the state was filled again first.
  EXPECT_EQ(device->evictions, 2);
}

// In the refused cases the call succeeds with an empty result, which leaves the caller free to
// denoise another way; an error is kept for cancellation.
TEST(GpuDenoise, NeverWithSpotRemovalsRedEyeOrWithoutAPlan) {
  WithDevice f;
  auto& [device, renderer, photo, rec, steps] = f;
  model::Recipe recipe;
  recipe.noise_luma = 0.3f;
  // A default entry is enough: the list only has to be non-empty to rule out the GPU.
  recipe.retouch.emplace_back();
  EXPECT_FALSE(denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps).value());
  recipe.retouch.clear();
  recipe.red_eye.emplace_back();
  EXPECT_FALSE(denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps).value());
  recipe.red_eye.clear();
  base::CancelFlag cancel;
  cancel.cancel();
  // A plan that denoises, a device that gives nothing, and the flag set.
  const auto cancelled = denoise_preview_on_gpu(renderer, photo, recipe, &cancel, steps);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Render superseded");
  // No plan: nothing, whatever the flag.
  recipe.noise_luma = 0.0f;
  // The same flag that gave an error above now gives an empty success, so the lack of a plan is
  // decided before the flag is looked at.
  EXPECT_FALSE(denoise_preview_on_gpu(renderer, photo, recipe, &cancel, steps).value());
  // Without a GPU nothing either.
  PreviewRenderer cpu;
  recipe.noise_luma = 0.3f;
  EXPECT_FALSE(denoise_preview_on_gpu(cpu, photo, recipe, &cancel, steps).value());
}

TEST(PyramidGpuError, RecordedUnlessOutOfMemoryOrCancelled) {
  auto device = std::make_shared<FakeDevice>();
  PreviewGpu gpu = make_preview_gpu(device, "");
  const SharedPhoto level = testing::ramp_photo(4, 4);
  // A level that was made passes through as the same pointer.
  EXPECT_EQ(record_gpu_error_message(gpu, nullptr, level), level);
  // The true marks the failure as out of memory: the caller gets no level, but the GPU is not
  // recorded as broken.
  EXPECT_FALSE(record_gpu_error_message(
      gpu, nullptr, std::unexpected(GpuPyramidFailure{"Pyramid out of memory", true})));
  EXPECT_FALSE(gpu.uncaptured_error);
  base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(
      record_gpu_error_message(gpu, &cancel, std::unexpected(GpuPyramidFailure{"Lost", false})));
  EXPECT_FALSE(gpu.uncaptured_error);
  // The out-of-memory mark is left at its default and no flag is set, so this failure is recorded,
  // and the recorded text is the failure's own message.
  EXPECT_FALSE(record_gpu_error_message(
      gpu, nullptr,
      std::unexpected(GpuPyramidFailure{"Pyramid working buffer or dispatch exceeds GPU limits"})));
  EXPECT_EQ(gpu.uncaptured_error, "Pyramid working buffer or dispatch exceeds GPU limits");
  // One eviction in total: only the recorded failure caused one, the two before it left the device
  // alone.
  EXPECT_EQ(device->evictions, 1);
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(PreparePreviewPhoto, HdrFilesRenderFromTheirCachedCopies) {
  WithDevice f;
  auto& [device, renderer, photo, rec, steps] = f;
  // The facts are shared, so they are changed on a copy; both marks below are set to make this an
  // HDR file.
  auto facts = std::make_shared<model::PhotoDetails>(*photo.facts);
  facts->rendered = true;
  facts->hdr_file = true;
  photo.facts = facts;
  steps.hdr_master_possible = [](const PreviewSteps&, const model::Recipe&, const RenderPhoto&) {
    return true;
  };
  // Moves the exposure out of the recipe and into the gain, so it isn't applied a second time
  // later: +1 would return a gain of 2 and leave 0 behind.
  steps.resolve_profile_and_baseline_gain = [](const PreviewSteps&, model::Recipe& r,
                                               const RenderPhoto&) {
    const float gain = std::exp2(r.exposure);
    r.exposure = 0.0f;
    return base::Result<float>(gain);
  };
  const model::Recipe recipe;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(render_preview(renderer, photo, recipe, {20, std::nullopt}, nullptr, nullptr, true,
                               2.0f, steps));
  }
  // Two previews at one long edge with one gain share a copy of long edge 40.
  EXPECT_EQ(rec.hdr_copies, 1);
  // 2 × 20 = 40 stays below the long side of 64, so a reduced copy is enough.
  EXPECT_EQ(rec.copy_targets, std::vector<uint32_t>{40});
  // Only the copy is cached: each of the two previews still runs its own reduced render.
  EXPECT_EQ(rec.reduced, 2);
  EXPECT_EQ(rec.quality, 0);
  // A long edge whose double reaches the photo's long side makes a full-size copy.
  ASSERT_TRUE(render_preview(renderer, photo, recipe, {32, std::nullopt}, nullptr, nullptr, true,
                             2.0f, steps));
  // 2 × 32 = 64 reaches the long side, so the target is 0, the mark for full size.
  EXPECT_EQ(rec.copy_targets.back(), 0u);

  // Pixels of another size than the photo: the light was not decoded for it.
  auto odd = std::make_shared<TonePhoto>(*photo.tone);
  // Only the description changes; the facts still say 64 × 48, and this mismatch is what the
  // render refuses.
  odd->crop.width = 63;
  photo.tone = odd;
  const auto out = render_preview(renderer, photo, recipe, {20, std::nullopt}, nullptr, nullptr,
                                  true, 2.0f, steps);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "This HDR file's light was not decoded");
}

TEST(ProfileCheck, AProfileOfAnotherCameraIsRefused) {
  Recorder rec;
  const PreviewSteps steps = rec.steps();
  // Refuses each profile it is asked about, so the success without a profile below shows that the
  // check isn't consulted then.
  rec.profiles.camera_check = [](const model::CameraProfile& p, const model::PhotoDetails&) {
    return base::Status(
        base::fail(base::ErrorKind::kInvalid, "Profile belongs to " + p.camera + ", not Other"));
  };
  const RenderPhoto photo = ramp_render_photo(64, 48);
  model::Recipe recipe;
  EXPECT_TRUE(check_profile_for_photo(recipe, photo, steps));  // no profile, nothing to check
  recipe.profile = std::make_shared<model::CameraProfile>(model::testing::named_profile("P"));
  const auto refused = check_profile_for_photo(recipe, photo, steps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Profile belongs to Camera, not Other");
  // The CPU pyramid checks it before the retouch.
  PreviewRenderer renderer;
  // A long edge of 20 on a 64 pixel photo takes the reduced path, and the refusal must come out of
  // it with its message unchanged.
  const auto out = render_preview(renderer, photo, recipe, {20, std::nullopt}, nullptr, nullptr,
                                  false, 1.0f, steps);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Profile belongs to Camera, not Other");
}

TEST(GpuOutputs, BoxedAsTheirKinds) {
  // An int stands in for the GPU frame. Comparing the pointer afterwards shows that the boxing
  // hands on the same object.
  const auto frame = std::make_shared<int>(3);
  RenderOutput out = box_gpu_frame_output(PresentedFrame{frame});
  ASSERT_TRUE(std::holds_alternative<OutputFrame>(out));
  EXPECT_EQ(std::get<OutputFrame>(out).frame->frame, frame);
  out = box_gpu_hdr_output(PresentedFrame{frame});
  ASSERT_TRUE(std::holds_alternative<OutputHdrMaster>(out));
  // Fixes the HDR master as the third alternative of the variant, so reordering the alternatives
  // fails here.
  EXPECT_EQ(out.index(), 2u);
}

}  // namespace
}  // namespace trevanoke::engine
