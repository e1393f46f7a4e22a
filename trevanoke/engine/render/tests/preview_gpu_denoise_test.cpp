// The preview's GPU denoise on a device with pyramids (lavapipe through the test setting): the
// cleaned photo's development is denoised on the device and kept, the same request gets the same
// copy back, and a failure the pyramids keep closes the renderer's GPU denoise path.
#include <gtest/gtest.h>

#include "trevanoke/engine/gpu/noise_reduction.h"
#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/render/preview_prepare.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"

namespace trevanoke::engine {
namespace {

class PyramidDevice : public testing::FakeDevice {
 public:
  gpu::GpuPyramidContext* context = nullptr;
  gpu::GpuPyramidContext* pyramid_context() override { return context; }
};

TEST(GpuDenoise, ADeviceWithPyramidsKeepsTheDenoisedPhotoAndReusesIt) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto developed = gpu::testing::real_photo(gpu::testing::kLadyBird, 96);
  if (!developed) GTEST_SKIP() << "No mate-backgrounds photo";
  auto device = std::make_shared<PyramidDevice>();
  PreviewRenderer renderer{std::shared_ptr<PreviewGpuDevice>(device)};
  RenderPhoto photo = testing::ramp_render_photo(64, 48);
  photo.developed = developed;
  model::Recipe recipe;
  recipe.noise_luma = 0.4f;
  const PreviewSteps steps;
  // A device without pyramids declines.
  EXPECT_FALSE(denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps).value());
  device->context = &ctx;
  auto first = denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->has_value()) << ctx.pyramid_error.value_or("");
  EXPECT_EQ((*first)->photo, photo.tone);
  EXPECT_TRUE(gpu::denoised_buffer_for_token(ctx, (*first)->handle).has_value());
  auto again = denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->handle, (*first)->handle);
  // A lost device: the failure is kept and closes the path.
  ctx.device.force_device_loss_for_tests();
  recipe.noise_luma = 0.5f;
  EXPECT_FALSE(denoise_preview_on_gpu(renderer, photo, recipe, nullptr, steps).value());
  EXPECT_TRUE(renderer.gpu.uncaptured_error.has_value());
}

}  // namespace
}  // namespace trevanoke::engine
