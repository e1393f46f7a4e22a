// The quality render of a region of the Canon EOS 30D raw of rawtran-doc with the GPU develop
// step on lavapipe: the same pixels as the CPU render within one 8-bit code value, the GPU
// marked used; after a lost device the render falls back to the CPU with exactly the CPU's
// pixels and the preview's GPU is off with the failure's text. Without a Vulkan device the test
// says it skipped.
#include "trevanoke/engine/render/gpu_develop_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/engine_tone_test_support.h"
#include "trevanoke/engine/render/tests/quality_render_test_support.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

struct Fixture {
  testing::FullFramePeers peers;
  EngineToneServices tone{peers};
  testing::KeepCorrections stage_cache{peers.sampling()};
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services{tone, stage_cache, profiles, assets};
  RenderCaches caches;
  GpuStageState gpu_stages;
};

base::Result<FloatRgbImage> render(const RenderPhoto& photo, const model::Recipe& recipe,
                                   const RenderRegion& region, Fixture& f, RenderContext* context) {
  const Geometry g = render_geometry_for(photo, recipe, 0);
  auto out = render_quality(
      {.photo = photo, .recipe = recipe, .geometry = g, .region = region, .context = context},
      f.services);
  if (!out) return std::unexpected(out.error());
  return std::move(std::get<OutputPixels>(*out).image);
}

TEST(GpuDevelopStep, QualityRenderDevelopsOnTheDeviceAndFallsBackAfterALoss) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "no Vulkan device on this machine: " << device.error().message;
  static const auto photo = testing::raw_render_photo(kRaw);
  ASSERT_TRUE(photo) << photo.error();

  model::Recipe recipe = model::default_recipe();
  auto profile = std::make_shared<model::CameraProfile>(model::testing::named_profile("Test"));
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  recipe.exposure = 0.4f;
  recipe.contrast = 0.3f;
  recipe.sharpening = 0.0f;
  const RenderRegion region{1200, 800, 96, 64};

  Fixture cpu_fixture;
  auto cpu = render(*photo, recipe, region, cpu_fixture, nullptr);
  ASSERT_TRUE(cpu) << cpu.error().message;

  Fixture f;
  auto preview_device = make_vulkan_preview_device(*device);
  ASSERT_TRUE(preview_device) << preview_device.error().message;
  PreviewGpu preview = make_preview_gpu(*preview_device, "");
  RenderContext context{.stages = f.caches, .gpu_stages = f.gpu_stages, .gpu = preview.context};
  context.gpu_steps.develop_region = gpu_develop_step(preview);
  auto gpu = render(*photo, recipe, region, f, &context);
  ASSERT_TRUE(gpu) << gpu.error().message;
  EXPECT_EQ(preview.context.gpu_used, 1);
  ASSERT_EQ(gpu->pixels.size(), cpu->pixels.size());
  int worst = 0;
  for (std::size_t i = 0; i < cpu->pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      worst = std::max(worst, std::abs(static_cast<int>(std::lround(gpu->pixels[i][c] * 255)) -
                                       static_cast<int>(std::lround(cpu->pixels[i][c] * 255))));
    }
  }
  EXPECT_LE(worst, 1);

  // A lost device: the CPU develops, bit for bit as without a GPU, and the GPU stays off.
  device->force_device_loss_for_tests();
  recipe.exposure = 0.5f;  // a new render, not the cached one
  auto lost = render(*photo, recipe, region, f, &context);
  auto cpu_again = render(*photo, recipe, region, cpu_fixture, nullptr);
  ASSERT_TRUE(lost) << lost.error().message;
  ASSERT_TRUE(cpu_again);
  EXPECT_EQ(lost->pixels, cpu_again->pixels);
  EXPECT_TRUE(preview.context.off);
  EXPECT_FALSE(preview.context.last_error.empty());
  EXPECT_FALSE(preview.on());
}

}  // namespace
}  // namespace trevanoke::engine
