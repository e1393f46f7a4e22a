// The facade's SDR threshold views on Mesa's lavapipe: a GPU workspace asked for the clipped
// highlights or the crushed shadows of the raw of rawtran-doc and of a mate-backgrounds JPEG at
// 480 pixels presents the view on the device and reads it back, pixel for pixel the CPU
// workspace's view.
#include <gtest/gtest.h>

#include <cstdio>

#include "trevanoke/core/tests/gpu_test_support.h"
#include "trevanoke/core/view_render.h"

namespace trevanoke::core {
namespace {

using testing::gpu_test_context;

ViewFrame threshold_view(RenderWorkspace& workspace, const testing::GpuTestPhoto& photo,
                         const model::Recipe& recipe, engine::ClipSide side) {
  workspace.renderer.threshold_side = side;
  auto frame = render_view_frame(workspace, *photo.decoded, recipe, ViewLongEdge{480});
  EXPECT_TRUE(frame) << (frame ? "" : frame.error().alternate());
  return frame ? std::move(*frame) : ViewFrame{};
}

TEST(GpuThresholdView, TheDeviceViewIsTheCpuView) {
  auto gpu = gpu_test_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  auto cpu = gpu_test_context(false);
  int tried = 0;
  for (const testing::GpuTestPhoto* photo : {testing::gpu_test_raw(), testing::gpu_test_jpeg()}) {
    if (photo == nullptr) continue;
    ++tried;
    RenderWorkspace on_device(*gpu, true), on_cpu(*cpu, false);
    for (const engine::ClipSide side :
         {engine::ClipSide::kHighlights, engine::ClipSide::kShadows}) {
      // Brightened for the highlights, darkened for the shadows.
      model::Recipe recipe = photo->recipe;
      const bool highlights = side == engine::ClipSide::kHighlights;
      recipe.exposure += highlights ? 3.0f : -1.2f;
      recipe.blacks = highlights ? 0.0f : -0.7f;
      const ViewFrame shown = threshold_view(on_device, *photo, recipe, side);
      const ViewFrame expected = threshold_view(on_cpu, *photo, recipe, side);
      EXPECT_TRUE(shown.gpu_used) << on_device.renderer.gpu.context.last_error;
      ASSERT_TRUE(std::holds_alternative<Rgba8Pixels>(shown.pixels));
      const std::vector<uint8_t> a = to_rgba8(shown.pixels), b = to_rgba8(expected.pixels);
      ASSERT_EQ(a.size(), b.size());
      std::size_t differ = 0, marked = 0;
      for (std::size_t i = 0; i < b.size(); i += 4) {
        differ += a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2];
        const bool any = b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 0;
        const bool all = b[i] != 0 && b[i + 1] != 0 && b[i + 2] != 0;
        marked += side == engine::ClipSide::kHighlights ? any : !all;
      }
      const std::size_t pixels = b.size() / 4;
      std::printf("Facade %s view at 480: %zu of %zu pixels differ, %zu marked\n",
                  highlights ? "highlights" : "shadows", differ, pixels, marked);
      EXPECT_GT(marked, 0u);
      EXPECT_LE(static_cast<double>(differ), 1e-3 * static_cast<double>(pixels));
    }
  }
  if (tried == 0) GTEST_SKIP() << "rawtran-doc and mate-backgrounds are not installed";
}

}  // namespace
}  // namespace trevanoke::core
