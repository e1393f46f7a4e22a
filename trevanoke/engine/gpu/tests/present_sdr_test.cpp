// The SDR present and the judged histogram with their develop passes on lavapipe: a real photo
// region (mate-backgrounds' Garden, decoded by djpeg, as camera samples) developed, finished
// and counted against the develop pass's own renders finished and counted by the CPU; the judged
// render stacked in one develop or developed twice; the judge's checks in order; and a lost
// device or an exhausted memory giving the device's error.
#include "trevanoke/engine/gpu/present_sdr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/gpu/tests/develop_test_support.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

using gpu::testing::ContextTest;

// The photo's centre, decoded as a rendered (JPEG) photo: its samples as a region, with the
// pixels left of a slanted edge outside the photo (as the corners of a rotated photo are), and the
// develop parameters the tone stage builds for it with the default tone-curve profile.
struct PhotoRegion {
  testing::OwnedRegion region;
  // Stays empty, beside a region of zero width, when the photo could not be decoded; the tests
  // look at one or the other to skip.
  std::optional<PixelParams> params;
};
PhotoRegion photo_region(std::uint32_t w, std::uint32_t h) {
  std::optional<RgbImage> photo = gpu::testing::centre_crop(
      gpu::testing::decode_with_djpeg(gpu::testing::kMatePhotos[1]), w, h);
  PhotoRegion out;
  if (!photo) return out;
  testing::OwnedRegion& r = out.region;
  // The sides come from the crop and not from `w` and `h`, since a photo smaller than asked for is
  // returned at its own size.
  r.width = photo->width;
  r.height = photo->height;
  // The same pixels are kept twice: packed in the region that gets developed, and in planes for
  // the tone stage.
  base::Image3F planar = base::Image3F::create(r.width, r.height).value();
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      const RgbF& v = photo->pixels[std::size_t{y} * r.width + x];
      r.samples->insert(r.samples->end(), {v[0], v[1], v[2]});
      for (int c = 0; c < 3; ++c) planar.row(c, y)[x] = v[c];
      // The edge moves right by one pixel every four rows: row 0 has no outside pixel, row 8 has
      // two (x = 0 and 1), and row 159 has forty.
      const bool outside = x * 4 < y;
      // Only the x position becomes NaN. The checks below therefore look at `positions[2 * i]` to
      // tell whether pixel i lies in the photo.
      r.positions.insert(r.positions.end(),
                         {outside ? NAN : static_cast<float>(x), static_cast<float>(y)});
    }
  }
  auto tone_photo = std::make_shared<TonePhoto>();
  tone_photo->crop = {r.width, r.height, r.width, r.height, 0, 0, 0, 0};
  tone_photo->developed_width = r.width;
  tone_photo->developed_height = r.height;
  // Moves the planes out, so this has to come after the loop that fills them, and `planar` is not
  // to be used afterwards.
  tone_photo->pixels = std::make_shared<const base::Image3F>(std::move(planar));
  tone_photo->rendered = true;
  model::Recipe recipe;
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  // This recipe serves only to build the develop parameters. The tests pass the sharpening,
  // vignette and grain they want in a separate recipe from `finishing`.
  recipe.sharpening = 0.0f;
  recipe.exposure = 0.3f;
  recipe.contrast = 0.2f;
  ToneRequest request;
  request.photo = tone_photo;
  const ProfileRenderSetup setup = profile_render_setup(*tone_photo, recipe);
  PixelStages stages = tone_stage(request, recipe, setup, false, nullptr);
  out.params = assemble_pixel_params(recipe, stages, setup);
  return out;
}

// The CPU's finish of packed developed pixels in a space.
base::Image3F cpu_finish(const std::vector<float>& packed, std::uint32_t w, std::uint32_t h,
                         const model::Recipe& recipe, const PresentGeometry& g,
                         std::uint8_t space) {
  // Spreads the packed triples over planes, because the CPU steps below work on planes and in
  // place. Sharpening runs before the spatial effects, and both are told the same space; another
  // order would give a different reference.
  base::Image3F image = base::Image3F::create(w, h).value();
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) image.row(c, y)[x] = packed[3 * (std::size_t{y} * w + x) + c];
  EXPECT_TRUE(quality::sharpen_with_radius(image.view(), recipe, g.sigma, nullptr, space));
  effects::spatial_finish_scaled(image.view(), recipe, g.origin_x, g.origin_y, g.full_w, g.full_h,
                                 g.scale, space);
  return image;
}

// Counts the crop only, though `judged` holds the whole region: the image is finished at full
// region size first, so pixels at the crop's border are sharpened with their real neighbours.
Histogram cpu_histogram(const base::Image3F& judged, const testing::OwnedRegion& r,
                        const PresentGeometry& g) {
  std::vector<RgbF> pixels;
  for (std::uint32_t y = g.crop_y; y < g.crop_y + g.crop_h; ++y) {
    for (std::uint32_t x = g.crop_x; x < g.crop_x + g.crop_w; ++x) {
      // `x` and `y` are region coordinates here, so the same index serves the positions and no
      // crop offset is added.
      const std::size_t i = std::size_t{y} * r.width + x;
      if (std::isnan(r.positions[2 * i])) {
        // A pixel outside the photo enters as NaN in all channels, whatever value the develop and
        // finish left at that place.
        pixels.push_back({NAN, NAN, NAN});
      } else {
        pixels.push_back({judged.row(0, y)[x], judged.row(1, y)[x], judged.row(2, y)[x]});
      }
    }
  }
  return *rgb_histogram(pixels).histogram;
}

// Sends one value through the 8-bit conversion of `Rendered` as a 1 x 1 grey image and takes its
// first byte, so the reference codes are rounded as that class rounds them.
std::uint8_t cpu_byte(float v) {
  return Rendered{std::vector<RgbF>{RgbF{v, v, v}}, 1, 1, OutputSpace::kSrgb}.rgb8()[0];
}

// The three strengths vary between tests, while radius, detail, feather and grain seed stay fixed.
// The seed has to be the same on both sides for the grain of the GPU and the CPU to match.
model::Recipe finishing(float sharpening, float vignette, float grain) {
  model::Recipe r;
  r.sharpening = sharpening;
  r.sharpening_radius = 1.1f;
  r.sharpening_detail = 0.4f;
  r.effects.vignette = vignette;
  r.effects.vignette_feather = 0.7f;
  r.effects.grain = grain;
  r.effects.grain_seed = 77;
  return r;
}

struct PresentCase {
  const char* name;
  model::Recipe recipe;
  // Space of the shown frame. The judged render is made in space 2 in every case, so a frame in
  // space 0 needs two different renders.
  std::uint8_t space;
  // Whether all bins must match exactly, or a small number of counts may move.
  bool exact_histogram;
};

TEST_F(ContextTest, SdrPresentDevelopsFinishesAndCountsAsTheCpu) {
  const PhotoRegion photo = photo_region(240, 160);
  if (photo.region.width == 0) GTEST_SKIP() << "mate-backgrounds or djpeg missing";
  ASSERT_TRUE(photo.params);
  const testing::OwnedRegion& region = photo.region;
  // A crop of 220 x 150 at (6, 4) in a region of 240 x 160: it ends at 226 and 154, so finished
  // pixels remain on every side of it. The region itself is placed at (100, 60) in a full preview
  // of 600 x 400.
  const PresentGeometry g{6, 4, 220, 150, 100, 60, 600, 400, 1.1f, 1.0f};
  const PresentCase cases[] = {
      {"sRGB, sharpened (stacked judged render)", finishing(0.6f, 0, 0), 0, true},
      {"sRGB, vignette and grain", finishing(0.3f, -0.5f, 0.4f), 0, false},
      {"ProPhoto frame, judged in a second develop", finishing(0.5f, 0, 0), 2, true},
  };
  for (const PresentCase& test : cases) {
    SCOPED_TRACE(test.name);
    PixelParams params = *photo.params;
    params.render_space = test.space;
    // Copied after the space is set, so the two parameter sets differ in `render_space` alone, and
    // are equal in the third case.
    PixelParams prophoto = params;
    prophoto.render_space = 2;
    // The develop pass's own renders, which the develop checks hold to the CPU's develop.
    const auto shown = develop_region_on_gpu(context(), region.view(), params, nullptr);
    const auto judged = develop_region_on_gpu(context(), region.view(), prophoto, nullptr);
    ASSERT_TRUE(shown && judged) << context().gpu_error.value_or("");
    GpuPresentRequest request;
    request.frame = true;
    // Only the third case asks for the highlight overlay, so only there are pixels left out of the
    // frame comparison.
    request.clip_highlights = test.space == 2;
    auto presented = present_sdr_on_gpu(context(), region.view(), params, test.recipe, g, request,
                                        ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
    ASSERT_TRUE(presented) << presented.error().message;
    // Pins which route the case takes; without this check, a change in the stacking rule could
    // leave one of the two routes untested.
    EXPECT_EQ(
        judged_render_stacked(context().device().limits(), test.space, region.width, region.height),
        test.space == 0);
    // Two references are needed: this one in the frame's space for the codes, and the next in
    // space 2 for the clipping test and the histogram.
    const base::Image3F cpu =
        cpu_finish(*shown, region.width, region.height, test.recipe, g, test.space);
    const base::Image3F cpu_judged =
        cpu_finish(*judged, region.width, region.height, test.recipe, g, 2);
    const RgbReadback& frame = *presented->frame_readback;
    int worst = 0;
    for (std::uint32_t y = 0; y < g.crop_h; ++y) {
      for (std::uint32_t x = 0; x < g.crop_w; ++x) {
        // The loop runs in crop coordinates, while region and CPU images use region coordinates.
        // In a region 240 wide, crop pixel (0, 0) is index 4 * 240 + 6 = 966.
        const std::size_t i = std::size_t{y + g.crop_y} * region.width + x + g.crop_x;
        const bool photo = !std::isnan(region.positions[2 * i]);
        // One channel at the cutoff is enough to count as clipped, and it is judged on the
        // finished space 2 image, not on the shown one. The `photo` test keeps places outside the
        // photo from counting.
        const bool clipped =
            photo && request.clip_highlights &&
            std::max({cpu_judged.row(0, y + g.crop_y)[x + g.crop_x],
                      cpu_judged.row(1, y + g.crop_y)[x + g.crop_x],
                      cpu_judged.row(2, y + g.crop_y)[x + g.crop_x]}) >= kHighlightCutoff;
        if (clipped) continue;  // overlaid
        for (int c = 0; c < 3; ++c) {
          // The frame has four samples per pixel and is indexed within the crop, unlike `cpu`. The
          // fourth sample is not compared.
          const int d = std::abs(frame.samples[(std::size_t{y} * g.crop_w + x) * 4 + c] -
                                 cpu_byte(cpu.row(c, y + g.crop_y)[x + g.crop_x]));
          worst = std::max(worst, d);
        }
      }
    }
    std::printf("%s: worst %d codes\n", test.name, worst);
    EXPECT_LE(worst, 1);
    const Histogram want = cpu_histogram(cpu_judged, region, g);
    // The photo spreads over the levels: the comparison is of real content.
    EXPECT_GT(
        std::count_if(want.begin(), want.begin() + 256, [](std::uint32_t c) { return c > 0; }), 30);
    std::uint64_t moved = 0;
    for (std::size_t k = 0; k < kHistogramBins; ++k) {
      // The subtraction is done in signed 64 bits, since an unsigned one would wrap when the
      // device counts fewer than the CPU. A sample that moves to a neighbouring level adds 2 here:
      // one count lost and one gained.
      moved += static_cast<std::uint64_t>(
          std::abs(static_cast<std::int64_t>(presented->histogram[k]) - want[k]));
    }
    std::printf("%s: histogram counts moved %llu\n", test.name,
                static_cast<unsigned long long>(moved));
    if (test.exact_histogram) {
      EXPECT_EQ(presented->histogram, want);
    } else {
      // For the 220 x 150 crop this is 99000 / 500 = 198 counts, or about 99 of the 99000 channel
      // samples changing level.
      EXPECT_LE(moved, 3 * g.crop_w * g.crop_h / 500);
    }
    // The judged histogram alone counts the same.
    auto alone =
        judge_on_gpu(context(), region.view(), params, test.recipe, g, srgb_code_lut(), nullptr);
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_EQ(*alone, presented->histogram);
  }
}

TEST_F(ContextTest, RegionSampledOnTheDevicePresentsAsTheSameSamplesFromTheCpu) {
  const PhotoRegion photo = photo_region(200, 150);
  if (!photo.params) GTEST_SKIP() << "mate-backgrounds or djpeg missing";
  // The photo resident on the device, sampled through a quarter-degree rotation at 180 × 120.
  auto pixels = std::make_shared<base::Image3F>(
      base::Image3F::create(photo.region.width, photo.region.height).value());
  // The device source takes planes, so the packed samples of the region are spread out again.
  for (std::uint32_t y = 0; y < photo.region.height; ++y)
    for (std::uint32_t x = 0; x < photo.region.width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels->row(c, y)[x] =
            (*photo.region.samples)[3 * (std::size_t{y} * photo.region.width + x) + c];
  Geometry geometry;
  geometry.width = photo.region.width;
  geometry.height = photo.region.height;
  geometry.out = {180, 120};
  geometry.oriented = {static_cast<float>(geometry.width), static_cast<float>(geometry.height)};
  geometry.angle = 0.004f;
  std::vector<float> header(sampling::kHeaderLen, 0.0f);
  write_geometry_header(geometry, header);
  // Slots 6 and 7 carry the output size and are set after the geometry has been written into the
  // header. They have to agree with `request.width` and `request.height` below.
  header[6] = 180.0f;
  header[7] = 120.0f;
  RegionSampleRequest request;
  request.key = SamplingKey{std::make_shared<int>(0), nullptr};
  request.params = header;
  request.photo = shared_photo_source(pixels, pixels->view(), nullptr);
  request.width = 180;
  request.height = 120;
  // The request is moved into the call, so it cannot be used again after this.
  std::shared_ptr<const SampledRegion> sampled =
      sample_resident_region(context(), nullptr, std::move(request));
  ASSERT_TRUE(sampled) << context().resident_error.value_or("");
  const std::size_t n = 180 * 120;
  // Three floats per pixel for samples and two for positions: 64800 and 43200 floats for the 21600
  // pixels.
  auto samples = context().device().read_back_floats(sampled->samples, 0, 3 * n, nullptr, true);
  auto positions = context().device().read_back_floats(sampled->positions, 0, 2 * n, nullptr, true);
  ASSERT_TRUE(samples && positions);
  testing::OwnedRegion same;
  same.width = 180;
  same.height = 120;
  *same.samples = *samples;
  // The second region now holds exactly the values the device sampled, so both presents start from
  // equal input and differ only in where it lives.
  same.positions = *positions;

  const PresentGeometry g{4, 4, 170, 110, 0, 0, 180, 120, 1.0f, 1.0f};
  GpuPresentRequest framed;
  framed.frame = true;
  framed.clip_shadows = true;
  const model::Recipe recipe = finishing(0.5f, -0.3f, 0.2f);
  auto on_device = present_sdr_on_gpu(context(), sampled, *photo.params, recipe, g, framed,
                                      ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
  ASSERT_TRUE(on_device) << on_device.error().message;
  auto from_cpu = present_sdr_on_gpu(context(), same.view(), *photo.params, recipe, g, framed,
                                     ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
  ASSERT_TRUE(from_cpu) << from_cpu.error().message;
  // Because the input is equal, frames and histograms must match exactly, with no allowance of one
  // code as against the CPU finish.
  EXPECT_EQ(on_device->frame_readback->samples, from_cpu->frame_readback->samples);
  EXPECT_EQ(on_device->histogram, from_cpu->histogram);
  // Two blank results would also be equal, so the histogram must have more than 30 levels in use.
  EXPECT_GT(std::count_if(on_device->histogram.begin(), on_device->histogram.begin() + 256,
                          [](std::uint32_t c) { return c > 0; }),
            30);
}

TEST_F(ContextTest, JudgeChecksComeFirstInOrder) {
  const testing::OwnedRegion region = testing::grey_region(20, 10, 0.4f);
  const testing::OwnedRegion empty = testing::grey_region(0, 10, 0.4f);
  const PixelParams params = testing::plain_params();
  const model::Recipe recipe = finishing(0, 0, 0);
  base::CancelFlag cancelled;
  cancelled.cancel();
  struct Row {
    const char* message;
    const testing::OwnedRegion* region;
    PresentGeometry g;
    const base::CancelFlag* cancel;
  };
  // The rows show the order of the checks: the second has both an empty region and a crop of zero
  // width, and the answer names the region. In the fourth, the crop starts at 1 and is 20 wide, so
  // it ends at 21 in a region 20 wide.
  const Row rows[] = {
      {"Render superseded", &region, {0, 0, 20, 10, 0, 0, 20, 10}, &cancelled},
      {"Empty develop region", &empty, {0, 0, 0, 10, 0, 0, 20, 10}, nullptr},
      {"Invalid preview crop", &region, {0, 0, 0, 10, 0, 0, 20, 10}, nullptr},
      {"Invalid preview crop", &region, {1, 0, 20, 10, 0, 0, 20, 10}, nullptr},
      {"Invalid full preview size", &region, {0, 0, 20, 10, 0, 0, 0, 10}, nullptr},
  };
  for (const Row& row : rows) {
    auto judged = judge_on_gpu(context(), row.region->view(), params, recipe, row.g,
                               srgb_code_lut(), row.cancel);
    ASSERT_FALSE(judged) << row.message;
    EXPECT_EQ(judged.error().message, row.message);
  }
  // Has to stand before the judge of the white region, which passes the checks and may build what
  // is tested for here.
  EXPECT_FALSE(context().present) << "nothing is built before the checks pass";
  // A white region of n pixels counts n clipped highlights per channel (and n levels in all).
  const PhotoRegion photo = photo_region(240, 160);
  if (!photo.params) GTEST_SKIP() << "mate-backgrounds or djpeg missing";
  testing::OwnedRegion white = testing::grey_region(20, 10, 1.0f);
  for (std::size_t i = 0; i < white.samples->size(); ++i) (*white.samples)[i] = 1.0f;
  auto counts = judge_on_gpu(context(), white.view(), *photo.params, recipe,
                             {0, 0, 20, 10, 0, 0, 20, 10}, srgb_code_lut(), nullptr);
  ASSERT_TRUE(counts) << counts.error().message;
  // The bins after the 3 * 256 = 768 levels hold the clipping counts. All 20 * 10 = 200 pixels are
  // clipped in each channel.
  for (std::size_t k : {771u, 772u, 773u}) EXPECT_EQ((*counts)[k], 200u) << k;
  // Each pixel counts once per channel among the levels, so the sum is 3 * 200 = 600.
  EXPECT_EQ(std::accumulate(counts->begin(), counts->begin() + 768, 0u), 600u);
}

TEST_F(ContextTest, DeviceErrorsEndThePresentWithTheDeviceError) {
  const testing::OwnedRegion region = testing::grey_region(32, 24, 0.3f);
  const PixelParams params = testing::plain_params();
  const model::Recipe recipe = finishing(0.4f, 0, 0);
  const PresentGeometry g{0, 0, 32, 24, 0, 0, 32, 24};
  // A run that succeeds first shows that the inputs and the device are good, so the failures below
  // come from what each step changes.
  ASSERT_TRUE(judge_on_gpu(context(), region.view(), params, recipe, g, srgb_code_lut(), nullptr));
  // A render superseded before the submission submits nothing.
  base::CancelFlag cancelled;
  cancelled.cancel();
  // Read after the successful judge; an unchanged number afterwards shows that the superseded
  // present sent nothing to the device.
  const std::uint64_t before = context().device().last_submission();
  GpuPresentRequest framed;
  framed.frame = true;
  auto superseded = present_sdr_on_gpu(context(), region.view(), params, recipe, g, framed,
                                       ThresholdSide::kNone, true, srgb_code_lut(), &cancelled);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().message, "Render superseded");
  EXPECT_EQ(context().device().last_submission(), before);
  // Memory runs out: the out-of-memory scope's error is the answer and the caches are cleared.
  context().device().set_memory_limit_for_tests(context().device().allocated_bytes() + 64);
  // Larger than the region already judged, so buffers kept from that run are too small. Its
  // samples alone take 64 * 48 * 12 = 36864 bytes, against the 64 that are left.
  const testing::OwnedRegion larger = testing::grey_region(64, 48, 0.3f);
  auto judged = judge_on_gpu(context(), larger.view(), params, recipe, {0, 0, 64, 48, 0, 0, 64, 48},
                             srgb_code_lut(), nullptr);
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().message, gpu::kOutOfMemory);
  // The limit is lifted before the loss, so the last error can only come from the lost device and
  // not from memory.
  context().device().set_memory_limit_for_tests(0);
  // A device lost before the present: the present fails with the loss.
  context().device().force_device_loss_for_tests();
  // The lost device comes last, as nothing can be presented on it afterwards. Other tests are not
  // touched, since the fixture opens a device for each test.
  GpuPresentRequest request;
  request.frame = true;
  auto presented = present_sdr_on_gpu(context(), region.view(), params, recipe, g, request,
                                      ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
  ASSERT_FALSE(presented);
  EXPECT_TRUE(gpu::is_device_lost(presented.error())) << presented.error().message;
}

}  // namespace
}  // namespace trevanoke::engine
