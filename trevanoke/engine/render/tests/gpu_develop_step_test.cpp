// The quality render of a region of the Canon EOS 30D raw of rawtran-doc with the GPU develop
// step on lavapipe: the same pixels as the CPU render within one 8-bit code value, the GPU
// marked used; after a lost device or with a full one the render falls back to the CPU with
// exactly the CPU's pixels and the preview's GPU is off with the failure's text. Without a Vulkan
// device the tests say they skipped.
#include "trevanoke/engine/render/gpu_develop_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/quality_render_test_support.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

struct Fixture {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services{profiles, assets};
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

const RenderPhoto* raw_photo() {
  static const auto photo = testing::raw_render_photo(kRaw);
  return photo ? &*photo : nullptr;
}

model::Recipe test_recipe() {
  model::Recipe recipe = model::default_recipe();
  auto profile = std::make_shared<model::CameraProfile>(model::testing::named_profile("Test"));
  profile->tone = model::default_tone_curve();
  recipe.profile = profile;
  recipe.sharpening = 0.0f;
  return recipe;
}

// A render workspace's GPU on the test device with the develop step in its render context.
struct GpuRender {
  explicit GpuRender(const gpu::Device& device)
      : preview(make_preview_gpu(make_vulkan_preview_device(device).value(), "")) {
    context.gpu_steps.develop_region = gpu_develop_step(preview);
  }
  Fixture f;
  PreviewGpu preview;
  RenderContext context{.stages = f.caches, .gpu_stages = f.gpu_stages, .gpu = preview.context};
};

#define REQUIRE_PHOTO_AND_DEVICE(device)                                                       \
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";          \
  auto device = gpu::testing::open_test_device();                                              \
  if (!device) GTEST_SKIP() << "no Vulkan device on this machine: " << device.error().message; \
  ASSERT_NE(raw_photo(), nullptr)

TEST(GpuDevelopStep, QualityRenderDevelopsOnTheDeviceAndFallsBackAfterALoss) {
  REQUIRE_PHOTO_AND_DEVICE(device);
  const RenderPhoto& photo = *raw_photo();
  model::Recipe recipe = test_recipe();
  recipe.exposure = 0.4f;
  recipe.contrast = 0.3f;
  const RenderRegion region{1200, 800, 96, 64};

  Fixture cpu_fixture;
  auto cpu = render(photo, recipe, region, cpu_fixture, nullptr);
  ASSERT_TRUE(cpu) << cpu.error().message;
  GpuRender g(*device);
  auto gpu = render(photo, recipe, region, g.f, &g.context);
  ASSERT_TRUE(gpu) << gpu.error().message;
  EXPECT_EQ(g.preview.context.gpu_used, 1);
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
  auto lost = render(photo, recipe, region, g.f, &g.context);
  auto cpu_again = render(photo, recipe, region, cpu_fixture, nullptr);
  ASSERT_TRUE(lost) << lost.error().message;
  ASSERT_TRUE(cpu_again);
  EXPECT_EQ(lost->pixels, cpu_again->pixels);
  EXPECT_TRUE(g.preview.context.off);
  EXPECT_FALSE(g.preview.context.last_error.empty());
  EXPECT_FALSE(g.preview.on());
}

TEST(GpuDevelopStep, AFullDeviceFallsBackToTheCpuWithItsPixels) {
  REQUIRE_PHOTO_AND_DEVICE(device);
  const RenderPhoto& photo = *raw_photo();
  const model::Recipe recipe = test_recipe();
  const RenderRegion region{400, 300, 64, 48};
  Fixture cpu_fixture;
  auto cpu = render(photo, recipe, region, cpu_fixture, nullptr);
  ASSERT_TRUE(cpu) << cpu.error().message;
  GpuRender g(*device);
  device->set_memory_limit_for_tests(device->allocated_bytes() + 4096);
  auto full = render(photo, recipe, region, g.f, &g.context);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->pixels, cpu->pixels);
  EXPECT_TRUE(g.preview.context.off);
  EXPECT_NE(g.preview.context.last_error.find("Out of Memory"), std::string::npos)
      << g.preview.context.last_error;
}

}  // namespace
}  // namespace trevanoke::engine
