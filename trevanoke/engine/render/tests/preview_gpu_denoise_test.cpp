// The preview's GPU denoise on the workspace's Vulkan device (lavapipe through the test
// setting): the cleaned photo's development is denoised on the device and kept, the same request
// gets the same copy back, and a failure the pyramids keep closes the renderer's GPU denoise
// path. Other devices offer no pyramids.
#include <gtest/gtest.h>

#include "trevanoke/engine/gpu/noise_reduction.h"
#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/render/preview_prepare.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"

namespace trevanoke::engine {
namespace {

TEST(GpuDenoise, TheVulkanDeviceKeepsTheDenoisedPhotoAndReusesIt) {
  auto developed = gpu::testing::real_photo(gpu::testing::kLadyBird, 96);
  if (!developed) GTEST_SKIP() << "No mate-backgrounds photo";
  RenderPhoto photo = testing::ramp_render_photo(64, 48);
  photo.developed = developed;
  model::Recipe recipe;
  recipe.noise_luma = 0.4f;
  const PreviewSteps steps;
  // A device without pyramids declines.
  PreviewRenderer fake{std::shared_ptr<PreviewGpuDevice>(std::make_shared<testing::FakeDevice>())};
  EXPECT_FALSE(denoise_preview_on_gpu(fake, photo, recipe, nullptr, steps).value());

  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "No GPU device (" << device.error().message << ")";
  auto vulkan = make_vulkan_preview_device(*device);
  ASSERT_TRUE(vulkan.has_value()) << vulkan.error().message;
  PreviewRenderer renderer{*vulkan};
  GpuContext& ctx = static_cast<VulkanPreviewDevice&>(**vulkan).context();
  auto first = denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value()) << ctx.pyramid_error.value_or("");
  EXPECT_EQ((*first)->photo, photo.tone);
  EXPECT_TRUE(gpu::denoised_buffer_for_token(ctx, (*first)->handle).has_value());
  auto again = denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->handle, (*first)->handle);
  // A lost device: the failure is kept and closes the path.
  ctx.device().force_device_loss_for_tests();
  recipe.noise_luma = 0.5f;
  EXPECT_FALSE(denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps).value());
  EXPECT_TRUE(renderer.gpu.uncaptured_error.has_value());
}

}  // namespace
}  // namespace trevanoke::engine
