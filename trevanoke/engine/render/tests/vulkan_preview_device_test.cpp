// The preview device on lavapipe: the develop-region check (the develop stage's own checks in
// their order while the device is on, the decline once the workspace's GPU is off), and the
// sampling of the resident photo with the SDR present and judge of the sampled region (a real
// photo, mate-backgrounds' Garden decoded by djpeg) against the present of the same samples
// handed over from the CPU.
#include "trevanoke/engine/render/vulkan_preview_device.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/gpu/tests/develop_test_support.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/tests/resident_region_fixture.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

TEST(VulkanPreviewDevice, ChecksDevelopRegionsAgainstTheDevice) {
  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "no Vulkan device on this machine: " << device.error().message;
  auto made = make_vulkan_preview_device(*device);
  ASSERT_TRUE(made) << made.error().message;
  PreviewGpuDevice& preview = **made;
  base::CancelFlag idle, cancelled;
  cancelled.cancel();
  struct Row {
    DevelopSource source;
    std::size_t tables;
    const base::CancelFlag* cancel;
    const char* error;  // none: the region fits
  };
  const Row rows[] = {
      {{640, 480, false}, 1000, &idle, nullptr},
      {{640, 480, false}, 1000, &cancelled, "Render superseded"},
      {{0, 480, false}, 0, &idle, "Empty develop region"},
      {{60000, 60000, false}, 0, &idle, "Region exceeds GPU buffer limits or memory budget"},
  };
  for (const Row& row : rows) {
    base::Status status = preview.check_develop_region(row.source, row.tables, 0, *row.cancel);
    if (row.error == nullptr) {
      EXPECT_TRUE(status) << status.error().message;
    } else {
      ASSERT_FALSE(status) << row.error;
      EXPECT_EQ(status.error().message, row.error);
    }
  }
  static_cast<VulkanPreviewDevice&>(preview).context().turn_gpu_off(
      base::make_error(base::ErrorKind::kIo, "The GPU device was lost"));
  EXPECT_FALSE(preview.check_develop_region({64, 64, false}, 0, 0, idle));
}

// The develop parameters the tone stage builds for a rendered photo with the default tone curve.
PixelParams photo_params(const std::shared_ptr<const base::Image3F>& pixels) {
  auto tone_photo = std::make_shared<TonePhoto>();
  const std::uint32_t w = pixels->width(), h = pixels->height();
  tone_photo->crop = {w, h, w, h, 0, 0, 0, 0};
  tone_photo->developed_width = w;
  tone_photo->developed_height = h;
  tone_photo->pixels = pixels;
  tone_photo->rendered = true;
  model::Recipe recipe;
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  recipe.exposure = 0.3f;
  recipe.contrast = 0.2f;
  ToneRequest request;
  request.photo = tone_photo;
  const ProfileRenderSetup setup = profile_render_setup(*tone_photo, recipe);
  return *assemble_pixel_params(recipe, tone_stage(request, recipe, setup, false, nullptr), setup);
}

TEST(VulkanPreviewDevice, PresentsAndJudgesTheRegionSampledFromTheResidentPhoto) {
  const testing::GardenPreview made = testing::garden_preview();
  if (!made.skip.empty()) GTEST_SKIP() << made.skip;
  ASSERT_TRUE(made.made) << made.failure;
  VulkanPreviewDevice& preview = made.preview();
  GpuContext& context = preview.context();
  const testing::ResidentGarden* garden = &made.garden;
  const PixelParams params = photo_params(garden->pixels);
  const StageInput& key = garden->key;
  const SharedPhoto& shared = garden->shared;
  const std::vector<float>& header = garden->header;
  base::CancelFlag idle;

  // A key naming another photo, or a header of another size, samples nothing.
  StageInput other = key;
  auto stranger = std::make_shared<int>(0);
  other.photo = stranger;
  EXPECT_FALSE(preview.sample_resident_region(other, shared, nullptr, header, idle));
  std::vector<float> wrong_size = header;
  wrong_size[0] += 1.0f;
  EXPECT_FALSE(preview.sample_resident_region(key, shared, nullptr, wrong_size, idle));
  EXPECT_EQ(preview.sampled_region(), nullptr);
  // The photo is uploaded and made resident, then sampled.
  ASSERT_TRUE(preview.sample_resident_region(key, shared, nullptr, header, idle))
      << context.resident_error.value_or("");
  ASSERT_TRUE(context.resident && context.resident->current);
  EXPECT_TRUE(context.resident->current->first == (gpu::PhotoIdentity{PhotoKind::kPhoto, shared}));
  const std::shared_ptr<const SampledRegion> sampled = preview.sampled_region();
  ASSERT_NE(sampled, nullptr);

  model::Recipe recipe;
  recipe.sharpening = 0.5f;
  recipe.effects.vignette = -0.3f;
  PresentRequest request;
  request.source = {180, 120, true};
  request.params = &params;
  request.recipe = &recipe;
  request.inner = {4, 4, 170, 110, 0, 0, 180, 120, 1.0f, 1.0f};
  auto shown = present_preview_on_gpu(preview, request, idle);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto& presented = *static_cast<const SdrPresentation*>(shown->frame.get());
  ASSERT_TRUE(presented.frame_readback);
  EXPECT_EQ(presented.frame_readback->width, 170u);
  EXPECT_EQ(presented.frame_readback->height, 110u);

  // The same samples handed over from the CPU, presented with the geometry spelt out.
  const std::optional<testing::OwnedRegion> same = testing::handed_over(context.device(), *sampled);
  ASSERT_TRUE(same);
  GpuPresentRequest framed;
  framed.frame = true;
  const PresentGeometry g{4, 4, 170, 110, 0, 0, 180, 120, 1.0f, 1.0f};
  auto from_cpu = present_sdr_on_gpu(context, same->view(), params, recipe, g, framed,
                                     ThresholdSide::kNone, true, srgb_code_lut(), nullptr);
  ASSERT_TRUE(from_cpu) << from_cpu.error().message;
  EXPECT_EQ(presented.frame_readback->samples, from_cpu->frame_readback->samples);
  EXPECT_EQ(presented.histogram, from_cpu->histogram);

  // The judge counts the same histogram without a frame.
  auto judged = preview.judge(request, idle);
  ASSERT_TRUE(judged) << judged.error().message;
  EXPECT_TRUE(std::equal(judged->begin(), judged->end(), from_cpu->histogram.begin()));
  EXPECT_GT(std::count_if(judged->begin(), judged->begin() + 256, [](auto c) { return c > 0; }),
            30);

  // A request of another size, a source that is not resident, and a device turned off fail.
  PresentRequest wrong = request;
  wrong.source.width = 179;
  EXPECT_FALSE(preview.present_sdr(wrong, idle));
  wrong = request;
  wrong.source.resident_photo = false;
  EXPECT_FALSE(preview.present_sdr(wrong, idle));
  context.turn_gpu_off(base::make_error(base::ErrorKind::kIo, "The GPU device was lost"));
  EXPECT_FALSE(preview.present_sdr(request, idle));
  EXPECT_FALSE(preview.sample_resident_region(key, shared, nullptr, header, idle));
}

// The sampling binds the photo's own transparency mask: its empty cells give white samples and
// outside positions; the next photo without a mask binds none (the cached mask is dropped).
TEST(VulkanPreviewDevice, SamplesThroughThePhotosOwnTransparencyMask) {
  const testing::GardenPreview made = testing::garden_preview();
  if (!made.skip.empty()) GTEST_SKIP() << made.skip;
  ASSERT_TRUE(made.made) << made.failure;
  VulkanPreviewDevice& preview = made.preview();
  GpuContext& context = preview.context();
  const testing::ResidentGarden* garden = &made.garden;
  base::CancelFlag idle;
  // Two cells across: the left one empty (127), the right one covered (128).
  auto coverage = std::make_shared<CoverageMask>();
  coverage->width = 2;
  coverage->height = 1;
  coverage->cells = {127, 128};
  const auto outside_columns = [&](const SampledRegion& region) {
    const std::optional<testing::OwnedRegion> read = testing::handed_over(context.device(), region);
    EXPECT_TRUE(read);
    std::vector<bool> outside(region.width, true);
    if (!read) return outside;
    for (std::uint32_t x = 0; x < region.width; ++x) {
      // Row 60, away from the rotation's corners.
      const std::size_t i = std::size_t{60} * region.width + x;
      outside[x] = read->positions[2 * i] == kOutsidePosition;
      if (outside[x]) {
        EXPECT_EQ((*read->samples)[3 * i], 1.0f);
      }
    }
    return outside;
  };
  ASSERT_TRUE(
      preview.sample_resident_region(garden->key, garden->shared, coverage, garden->header, idle))
      << context.resident_error.value_or("");
  ASSERT_TRUE(context.resident && context.resident->mask_owner);
  EXPECT_EQ(context.resident->mask_owner->lock(), coverage);
  const std::vector<bool> masked = outside_columns(*preview.sampled_region());
  EXPECT_TRUE(masked[10] && masked[80]);
  EXPECT_FALSE(masked[100] || masked[170]);
  // Another sampling of a photo without a mask.
  StageInput unmasked = garden->key;
  unmasked.kind = 1;
  ASSERT_TRUE(
      preview.sample_resident_region(unmasked, garden->shared, nullptr, garden->header, idle));
  EXPECT_FALSE(context.resident->mask_owner);
  const std::vector<bool> plain = outside_columns(*preview.sampled_region());
  EXPECT_EQ(std::count(plain.begin(), plain.end(), true), 0);
}

}  // namespace
}  // namespace trevanoke::engine
