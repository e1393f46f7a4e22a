// The preview's GPU denoise and pyramid on the workspace's Vulkan device (lavapipe through the
// test setting): the cleaned photo's development is denoised on the device in the clean-up
// layer's form, equal to the CPU clean-up, and kept; the same request gets the same copy back; a
// reduced preview builds its level on the device and equals the CPU preview; a failure the
// pyramids keep closes the renderer's GPU denoise path, and a lost or full device falls back to
// the CPU preview's pixels. Other devices offer no pyramids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "trevanoke/engine/gpu/device_noise_reduction.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/render/preview_prepare.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

model::Recipe noisy_recipe() {
  model::Recipe recipe = model::default_recipe();
  recipe.noise_luma = 0.45f;
  recipe.noise_chroma = 0.5f;
  return recipe;
}

// A render photo whose tone pixels are the development's own.
RenderPhoto render_photo_of(const std::shared_ptr<const decode::DevelopedPhoto>& developed) {
  const base::ImageView3<const float> view = developed->image.pixels.base_view();
  const auto w = static_cast<uint32_t>(view.width()), h = static_cast<uint32_t>(view.height());
  base::Image3F pixels = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    base::copy_samples<float>(view.plane(c), pixels.view().plane(c));
  TonePhoto description;
  description.crop = {w, h, w, h, w, h, 0, 0};
  description.developed_width = w;
  description.developed_height = h;
  RenderPhoto photo;
  photo.tone = photo_with_pixels(description, std::move(pixels));
  photo.developed = developed;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  facts->crop_size = {w, h};
  facts->image_size = {w, h};
  photo.facts = facts;
  return photo;
}

struct Engine {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services{profiles, assets};
  PreviewSteps steps = engine_preview_steps(services);
};

std::vector<float> pixels_of(base::Result<RenderOutput> out) {
  EXPECT_TRUE(out) << out.error().message;
  std::vector<float> flat;
  if (!out || !std::holds_alternative<OutputPixels>(*out)) return flat;
  for (const RgbF& p : std::get<OutputPixels>(*out).image.pixels)
    flat.insert(flat.end(), p.begin(), p.end());
  return flat;
}

// The preview's pixels (a render without display or HDR).
std::vector<float> preview(PreviewRenderer& renderer, const RenderPhoto& photo,
                           const model::Recipe& recipe, const PreviewView& view,
                           const Engine& engine) {
  return pixels_of(
      render_preview(renderer, photo, recipe, view, nullptr, nullptr, false, 1.0f, engine.steps));
}

// 8-bit codes apart: at most 2 anywhere and 1 in 99.9 % of the samples.
void expect_within_codes(const std::vector<float>& gpu, const std::vector<float>& cpu,
                         const char* what) {
  ASSERT_EQ(gpu.size(), cpu.size());
  ASSERT_FALSE(cpu.empty());
  int worst = 0;
  std::size_t over = 0;
  double worst_float = 0.0;
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    const auto code = [](float v) {
      return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    };
    const int d = std::abs(code(gpu[i]) - code(cpu[i]));
    worst = std::max(worst, d);
    over += d > 1;
    worst_float = std::max(worst_float, std::fabs(static_cast<double>(gpu[i]) - cpu[i]));
  }
  std::printf("%s: worst %d codes (%.3g in float), %zu of %zu samples over 1 code\n", what, worst,
              worst_float, over, cpu.size());
  EXPECT_LE(worst, 2) << what;
  EXPECT_LE(static_cast<double>(over), 0.001 * static_cast<double>(cpu.size())) << what;
}

TEST(GpuDenoise, TheCleanUpFormOnTheDeviceMatchesTheCleanUpLayer) {
  PYRAMID_TEST_CONTEXT(ctx);
  // A full-size JPEG, and the raw as a fast development at a quarter of its size (its levels
  // start at octave 2).
  const std::pair<const char*, std::uint32_t> photos[] = {{gpu::testing::kLadyBird, 0},
                                                          {gpu::testing::kRaw, 1280}};
  int ran = 0;
  for (const auto& [path, full_long] : photos) {
    auto developed = gpu::testing::real_photo(path, 320, full_long);
    if (!developed) continue;
    ++ran;
    for (const model::Recipe& recipe : [] {
           model::Recipe chroma = noisy_recipe(), luma = noisy_recipe();
           chroma.noise_luma = 0.0f;
           luma.noise_chroma = 0.0f;
           return std::vector{chroma, luma, noisy_recipe()};
         }()) {
      const auto plan = color_noise::noise_reduction_plan(recipe);
      ASSERT_TRUE(plan);
      ctx.evict_denoised_photo();
      const auto token = gpu::denoise_resident_photo(
          ctx, nullptr, {developed, *plan, nullptr, gpu::NoiseForm::kLinear});
      ASSERT_TRUE(token) << ctx.pyramid_error.value_or("");
      const auto buffer = gpu::denoised_buffer_for_token(ctx, *token);
      ASSERT_TRUE(buffer);
      const auto w = static_cast<std::uint32_t>(developed->image.pixels.width());
      const auto h = static_cast<std::uint32_t>(developed->image.pixels.height());
      auto on_device = gpu::read_back_rgb_f32(ctx.device(), *buffer, w, h, nullptr, true);
      ASSERT_TRUE(on_device) << on_device.error().message;
      auto on_cpu = denoise_photo(developed, recipe, nullptr, nullptr);
      ASSERT_TRUE(on_cpu) << on_cpu.error().message;
      const auto c = gpu::testing::compare(
          *on_device, gpu::testing::packed((*on_cpu)->image.pixels.base_view()), 5e-5f);
      std::printf("clean-up noise reduction of %s (chroma %d, luma %d): %s\n", path, plan->chroma,
                  plan->luma, (std::ostringstream() << c).str().c_str());
      EXPECT_LE(c.worst, 1e-4) << path << ": " << c;
      // The comparison means something: the noise reduction changed the photo.
      EXPECT_NE(*on_device, gpu::testing::packed(developed->image.pixels.base_view()));
    }
  }
  if (ran == 0) GTEST_SKIP() << "No real photo";
}

TEST(GpuDenoise, AReducedPreviewBuildsItsLevelOnTheDeviceAndMatchesTheCpuPreview) {
  auto developed = gpu::testing::real_photo(gpu::testing::kDune, 400);
  if (!developed) GTEST_SKIP() << "No mate-backgrounds photo";
  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "No GPU device (" << device.error().message << ")";
  Engine engine;
  const RenderPhoto photo = render_photo_of(developed);
  model::Recipe recipe = noisy_recipe();
  const PreviewView view{90, std::nullopt};
  PreviewRenderer cpu;
  const std::vector<float> reference = preview(cpu, photo, recipe, view, engine);

  auto vulkan = make_vulkan_preview_device(*device);
  ASSERT_TRUE(vulkan) << vulkan.error().message;
  PreviewRenderer renderer{*vulkan};
  GpuContext& ctx = static_cast<VulkanPreviewDevice&>(**vulkan).context();
  const std::vector<float> on_device = preview(renderer, photo, recipe, view, engine);
  ASSERT_TRUE(renderer.pyramid.has_value());
  EXPECT_EQ(renderer.pyramid->kind, PyramidKind::kGpuDenoised);
  EXPECT_EQ(renderer.gpu.context.gpu_used, 1);
  EXPECT_FALSE(ctx.pyramid_error.has_value()) << *ctx.pyramid_error;
  ASSERT_GE(renderer.pyramid->levels.size(), 2u);
  // The level is the device's halving of the denoised copy, and resident there.
  const SharedPhoto level = renderer.pyramid->levels.back();
  ASSERT_TRUE(level);
  EXPECT_TRUE(resident_identity_at(ctx, PhotoKind::kPhoto, level.get()).has_value());
  expect_within_codes(on_device, reference, "reduced preview of Dune, device pyramid");

  // Another exposure keeps the denoised copy and the level.
  const std::shared_ptr<const void> token = renderer.denoised.token;
  recipe.exposure = 0.3f;
  PreviewRenderer cpu_brighter;
  const std::vector<float> brighter = preview(cpu_brighter, photo, recipe, view, engine);
  expect_within_codes(preview(renderer, photo, recipe, view, engine), brighter,
                      "reduced preview of Dune after a slider");
  EXPECT_EQ(renderer.denoised.token, token);
  EXPECT_EQ(renderer.pyramid->levels.back(), level);
}

TEST(GpuDenoise, ALostOrFullDeviceFallsBackToTheCpuPreview) {
  auto developed = gpu::testing::real_photo(gpu::testing::kLadyBird, 320);
  if (!developed) GTEST_SKIP() << "No mate-backgrounds photo";
  auto lost = gpu::testing::open_test_device();
  if (!lost) GTEST_SKIP() << "No GPU device (" << lost.error().message << ")";
  Engine engine;
  const RenderPhoto photo = render_photo_of(developed);
  const model::Recipe recipe = noisy_recipe();
  const PreviewView view{100, std::nullopt};
  PreviewRenderer cpu;
  const std::vector<float> reference = preview(cpu, photo, recipe, view, engine);
  lost->force_device_loss_for_tests();
  auto full = gpu::testing::open_test_device();
  ASSERT_TRUE(full);
  full->set_memory_limit_for_tests(full->allocated_bytes() + 65536);
  for (gpu::Device* d : {&*lost, &*full}) {
    auto vulkan = make_vulkan_preview_device(*d);
    if (!vulkan) continue;  // a lost device may refuse the workspace already: the CPU renders
    PreviewRenderer renderer{*vulkan};
    EXPECT_EQ(preview(renderer, photo, recipe, view, engine), reference);
    EXPECT_FALSE(renderer.pyramid && renderer.pyramid->kind == PyramidKind::kGpuDenoised);
  }
}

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

namespace trevanoke::engine {
namespace {

// A workspace with a device hands the tone stage the local Laplacian on its GPU context.
TEST(GpuLocalTone, APreviewWithADeviceRunsItsLocalLaplacianThere) {
  auto developed = gpu::testing::real_photo(gpu::testing::kLadyBird, 320);
  if (!developed) GTEST_SKIP() << "No mate-backgrounds photo";
  auto device = gpu::testing::open_test_device();
  if (!device) GTEST_SKIP() << "No GPU device (" << device.error().message << ")";
  Engine engine;
  const RenderPhoto photo = render_photo_of(developed);
  model::Recipe recipe = model::default_recipe();
  recipe.shadows = 0.6f;
  recipe.highlights = -0.5f;
  const PreviewView view{160, std::nullopt};
  PreviewRenderer cpu;
  const std::vector<float> reference = preview(cpu, photo, recipe, view, engine);
  auto vulkan = make_vulkan_preview_device(*device);
  ASSERT_TRUE(vulkan) << vulkan.error().message;
  PreviewRenderer renderer{*vulkan};
  GpuContext& ctx = static_cast<VulkanPreviewDevice&>(**vulkan).context();
  const std::vector<float> on_device = preview(renderer, photo, recipe, view, engine);
  EXPECT_NE(ctx.local_laplacian, nullptr);
  EXPECT_TRUE(ctx.used_gpu);
  EXPECT_EQ(renderer.gpu.context.gpu_used, 1);
  expect_within_codes(on_device, reference,
                      "reduced preview of LadyBird, local tone on the device");
  // A context turned off hands over no hook: the CPU filter gives the CPU preview's pixels.
  ctx.turn_gpu_off(base::Error(base::ErrorKind::kOther, "Turned off for the test"));
  PreviewRenderer again{*vulkan};
  EXPECT_EQ(preview(again, photo, recipe, view, engine), reference);
}

}  // namespace
}  // namespace trevanoke::engine
