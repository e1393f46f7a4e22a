// The preview device's HDR presents on lavapipe: the master, the window frame and a threshold
// view of the region sampled from the resident photo (mate-backgrounds' Garden decoded by
// djpeg) equal the HDR present of the same samples handed over from the CPU; requests the device
// cannot serve fail, so the render takes the CPU path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "trevanoke/engine/gpu/present_hdr.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/tests/resident_region_fixture.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

// An HDR master edit of the photo with the default tone curve: bright enough to pass white.
PixelParams hdr_photo_params(const std::shared_ptr<const base::Image3F>& pixels,
                             model::Recipe& recipe) {
  auto tone_photo = std::make_shared<TonePhoto>();
  const std::uint32_t w = pixels->width(), h = pixels->height();
  tone_photo->crop = {w, h, w, h, 0, 0, 0, 0};
  tone_photo->developed_width = w;
  tone_photo->developed_height = h;
  tone_photo->pixels = pixels;
  auto profile = std::make_shared<model::CameraProfile>();
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  recipe.exposure = 1.5f;
  recipe.hdr.enabled = true;
  recipe.hdr.limit = 2.0f;
  recipe.sharpening = 0.4f;
  ToneRequest request;
  request.photo = tone_photo;
  const ProfileRenderSetup setup = profile_render_setup(*tone_photo, recipe);
  return hdr_pixel_params(recipe, tone_stage(request, recipe, setup, false, nullptr), setup)
      .value();
}

TEST(VulkanPreviewDevice, PresentsHdrMastersOfTheRegionSampledFromTheResidentPhoto) {
  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "no Vulkan device on this machine: " << device.error().message;
  auto made = make_vulkan_preview_device(*device);
  ASSERT_TRUE(made) << made.error().message;
  auto& preview = static_cast<VulkanPreviewDevice&>(**made);
  GpuContext& context = preview.context();
  const std::optional<testing::ResidentGarden> garden = testing::resident_garden();
  if (!garden) GTEST_SKIP() << "mate-backgrounds or djpeg missing";
  model::Recipe recipe;
  const PixelParams params = hdr_photo_params(garden->pixels, recipe);
  base::CancelFlag idle;

  // Before anything is sampled, the presents fail (the render takes the CPU path).
  PresentRequest request;
  request.source = {180, 120, true};
  request.params = &params;
  request.recipe = &recipe;
  request.inner = {4, 4, 170, 110, 0, 0, 180, 120, 1.0f, 1.0f};
  EXPECT_EQ(preview.present_master(request, idle).error().message,
            "This GPU step is not on the device");
  ASSERT_TRUE(
      preview.sample_resident_region(garden->key, garden->shared, nullptr, garden->header, idle))
      << context.resident_error.value_or("");
  const std::shared_ptr<const SampledRegion> sampled = preview.sampled_region();
  ASSERT_NE(sampled, nullptr);

  // The same samples handed over from the CPU.
  const std::optional<testing::OwnedRegion> same = testing::handed_over(context.device(), *sampled);
  ASSERT_TRUE(same);
  const PresentGeometry g{4, 4, 170, 110, 0, 0, 180, 120, 1.0f, 1.0f};
  const auto from_cpu = [&](const HdrPresentTarget& target) {
    return present_hdr_on_gpu(context, same->view(), params, recipe, g, target, srgb_code_lut(),
                              nullptr);
  };

  // The master: float RGB of the crop, equal to the bit; light above white is kept.
  auto master = preview.present_master(request, idle);
  ASSERT_TRUE(master) << master.error().message;
  ASSERT_EQ(master->width, 170u);
  ASSERT_EQ(master->height, 110u);
  auto expected = from_cpu(HdrPresentTarget{});
  ASSERT_TRUE(expected) << expected.error().message;
  const RgbImage& want = std::get<RgbImage>(*expected);
  ASSERT_EQ(want.pixels.size(), master->pixels.size());
  EXPECT_EQ(
      std::memcmp(want.pixels.data(), master->pixels.data(), want.pixels.size() * sizeof(RgbF)), 0);
  EXPECT_TRUE(std::any_of(master->pixels.begin(), master->pixels.end(),
                          [](const RgbF& p) { return p[1] > 1.0f; }));

  // The window frame with clipping marks, through the request's options.
  HdrPresentOptions options;
  options.marks = HdrClippingMarks{1.5f, true, true, false};
  request.present_options = &options;
  request.headroom = 2.0f;
  auto window = preview.present_window(request, idle);
  ASSERT_TRUE(window) << window.error().message;
  const auto& framed = *static_cast<const HdrPresentation*>(window->frame.get());
  const gpu::Image& texture = std::get<HdrWindowFrame>(framed).frame.slot->texture;
  EXPECT_EQ(texture.description().format, gpu::ImageFormat::kRgba16Float);
  HdrPresentTarget window_target = options;
  window_target.output = HdrOutput::kWindowFrame;
  window_target.headroom = 2.0f;
  auto window_expected = from_cpu(window_target);
  ASSERT_TRUE(window_expected);
  const auto shown = context.device().read_back_image(texture, nullptr, true);
  const auto again = context.device().read_back_image(
      std::get<HdrWindowFrame>(*window_expected).frame.slot->texture, nullptr, true);
  ASSERT_TRUE(shown && again);
  EXPECT_EQ(*shown, *again);
  // A headroom below 1 is refused.
  request.headroom = 0.5f;
  EXPECT_EQ(preview.present_window(request, idle).error().message, "Invalid display headroom");
  request.headroom = 2.0f;

  // A threshold view of clipped highlights through the device seam, its frame read back.
  HdrPresentTarget view;
  view.output = HdrOutput::kThresholdView;
  view.headroom = 1.5f;
  view.frame = true;
  auto viewed = preview.present_hdr(request.source, params, recipe, &view, {4, 4, 170, 110}, idle);
  ASSERT_TRUE(viewed) << viewed.error().message;
  const auto& judged =
      std::get<SdrPresentation>(*static_cast<const HdrPresentation*>(viewed->frame.get()));
  ASSERT_TRUE(judged.frame_readback);
  auto view_expected = present_hdr_on_gpu(
      context, same->view(), params, recipe,
      {4, 4, 170, 110, 0, 0, 180, 120, sharpening::Sharpener::from_recipe(recipe).sigma, 1.0f},
      view, srgb_code_lut(), nullptr);
  ASSERT_TRUE(view_expected);
  EXPECT_EQ(judged.frame_readback->samples,
            std::get<SdrPresentation>(*view_expected).frame_readback->samples);

  // SDR parameters, a source that is not resident, another size and a lost device fail.
  const PixelParams sdr = testing::plain_params();
  PresentRequest wrong = request;
  wrong.params = &sdr;
  EXPECT_EQ(preview.present_master(wrong, idle).error().message, "Not an HDR master's parameters");
  wrong = request;
  wrong.source.resident_photo = false;
  EXPECT_FALSE(preview.present_master(wrong, idle));
  wrong = request;
  wrong.source.width = 179;
  EXPECT_FALSE(preview.present_master(wrong, idle));
  context.device().force_device_loss_for_tests();
  auto lost = preview.present_master(request, idle);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(gpu::is_device_lost(lost.error())) << lost.error().message;
}

}  // namespace
}  // namespace trevanoke::engine
