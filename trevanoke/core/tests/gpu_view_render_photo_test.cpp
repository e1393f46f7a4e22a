// The facade's GPU on Mesa's lavapipe (allowed through the test setting): a view of the Canon
// EOS 30D raw of rawtran-doc that asks for the GPU finishes on the device and matches the CPU
// render, and so does a reduced view rendered from the device's denoised pyramid; a lost device or
// a device out of memory sends the same view down the CPU path with the CPU's result to the bit; an
// engine context with the GPU turned off never opens a device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"

namespace trevanoke::core {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::shared_ptr<const EngineContext> new_context(bool gpu) {
  setenv(engine::gpu::kAllowCpuAdapterVariable, "1", 1);
  EngineOptions options;
  if (!gpu) options.gpu = GpuOff{};
  return create_engine_context(options).value();
}

struct Photo {
  std::shared_ptr<const DecodedPhoto> decoded;
  model::Recipe recipe;
};
const Photo* photo() {
  static const std::optional<Photo> p = []() -> std::optional<Photo> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto context = new_context(false);
    auto opened = open_photo(context, kRaw);
    if (!opened) return std::nullopt;
    auto decoded = decode_photo(**opened, false, false);
    auto recipe = default_recipe_for_photo(**opened, *set_raw_defaults(context, {}));
    if (!decoded || !recipe) return std::nullopt;
    return Photo{*decoded, recipe->recipe};
  }();
  return p ? &*p : nullptr;
}

// A centred region of 1200 x 900 output pixels: above the GPU threshold, rendered by the
// quality render.
ViewFrame render(const EngineContext& context, const model::Recipe& recipe) {
  const auto size = view_output_size(*photo()->decoded, recipe, ViewFull{});
  EXPECT_TRUE(size && size->first >= 1200 && size->second >= 900);
  if (!size) return {};
  const View region = ViewViewport{(size->first - 1200) / 2, (size->second - 900) / 2, 1200, 900};
  auto frame = render_view(context, *photo()->decoded, recipe, region);
  EXPECT_TRUE(frame) << (frame ? "" : frame.error().alternate());
  return frame ? std::move(*frame) : ViewFrame{};
}

const std::vector<float>& samples(const ViewFrame& f) {
  return std::get<FloatRgbPixels>(f.pixels).samples;
}

TEST(GpuViewRender, TheDeviceFinishMatchesTheCpuRenderOfTheRaw) {
  if (photo() == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  auto cpu = new_context(false);
  EXPECT_FALSE(facade_gpu_device(*cpu).has_device);
  EXPECT_EQ(facade_gpu_device(*cpu).error, "The GPU is turned off");
  model::Recipe recipe = photo()->recipe;
  recipe.sharpening = 0.6f;
  recipe.sharpening_radius = 1.4f;
  const ViewFrame on_device = render(*gpu, recipe);
  const ViewFrame on_cpu = render(*cpu, recipe);
  EXPECT_TRUE(on_device.gpu_used);
  EXPECT_FALSE(on_cpu.gpu_used);
  ASSERT_EQ(samples(on_device).size(), samples(on_cpu).size());
  int worst = 0;
  std::size_t over = 0;
  for (std::size_t i = 0; i < samples(on_cpu).size(); ++i) {
    const int d = std::abs(static_cast<int>(std::lround(samples(on_device)[i] * 255.0f)) -
                           static_cast<int>(std::lround(samples(on_cpu)[i] * 255.0f)));
    worst = std::max(worst, d);
    over += d > 1;
  }
  std::printf("GPU finish of the raw's region: worst %d codes, %zu samples over 1 code\n", worst,
              over);
  EXPECT_LE(worst, 2);
  EXPECT_LE(static_cast<double>(over), 0.001 * static_cast<double>(samples(on_cpu).size()));
}

// A reduced view above the GPU threshold: the raw's default recipe reduces colour noise, so the
// workspace denoises the photo on the device and renders the view from the device's pyramid,
// within the tolerances of the CPU view.
TEST(GpuViewRender, AReducedViewFromTheDevicePyramidMatchesTheCpuView) {
  if (photo() == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  model::Recipe recipe = photo()->recipe;
  recipe.noise_luma = 0.3f;
  ASSERT_GT(recipe.noise_chroma, 0.0f);
  const View view = ViewLongEdge{1800};
  auto on_device = render_view(*gpu, *photo()->decoded, recipe, view);
  auto on_cpu = render_view(*new_context(false), *photo()->decoded, recipe, view);
  ASSERT_TRUE(on_device && on_cpu);
  EXPECT_TRUE(on_device->gpu_used);
  ASSERT_EQ(samples(*on_device).size(), samples(*on_cpu).size());
  int worst = 0;
  std::size_t over = 0;
  for (std::size_t i = 0; i < samples(*on_cpu).size(); ++i) {
    const int d = std::abs(static_cast<int>(std::lround(samples(*on_device)[i] * 255.0f)) -
                           static_cast<int>(std::lround(samples(*on_cpu)[i] * 255.0f)));
    worst = std::max(worst, d);
    over += d > 1;
  }
  std::printf("Device pyramid view of the raw at 1800: worst %d codes, %zu samples over 1 code\n",
              worst, over);
  EXPECT_LE(worst, 2);
  EXPECT_LE(static_cast<double>(over), 0.001 * static_cast<double>(samples(*on_cpu).size()));
}

TEST(GpuViewRender, ALostOrFullDeviceFallsBackToTheCpuResult) {
  if (photo() == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const model::Recipe recipe = photo()->recipe;
  const ViewFrame reference = render(*new_context(false), recipe);
  auto lost = new_context(true);
  auto full = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*lost).has_device);
  ASSERT_TRUE(facade_gpu_device(*full).has_device);
  engine::gpu::Device lost_device = facade_gpu_device(*lost).device;
  lost_device.force_device_loss_for_tests();
  engine::gpu::Device full_device = facade_gpu_device(*full).device;
  full_device.set_memory_limit_for_tests(full_device.allocated_bytes() + 65536);
  for (const auto* context : {lost.get(), full.get()}) {
    const ViewFrame frame = render(*context, recipe);
    EXPECT_FALSE(frame.gpu_used);
    EXPECT_EQ(samples(frame), samples(reference));
  }
  // The next workspace of the full device tries again, and falls back again.
  EXPECT_EQ(samples(render(*full, recipe)), samples(reference));
}

}  // namespace
}  // namespace trevanoke::core
