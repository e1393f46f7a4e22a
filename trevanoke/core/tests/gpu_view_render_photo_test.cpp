// The facade's GPU on Mesa's lavapipe (allowed through the test setting): a view of the Canon
// EOS 30D raw of rawtran-doc that asks for the GPU finishes on the device and matches the CPU
// render, and so does a reduced view rendered from the device's denoised pyramid; a lost device or
// a device out of memory sends the same view down the CPU path with the CPU's result to the bit; an
// engine context with the GPU turned off never opens a device.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/tests/gpu_test_support.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/gpu/present_sdr.h"

namespace trevanoke::core {
namespace {

using testing::gpu_test_context;
using Photo = testing::GpuTestPhoto;
std::shared_ptr<const EngineContext> new_context(bool gpu) {
  return gpu_test_context(gpu);
}
const Photo* photo() {
  return testing::gpu_test_raw();
}
const Photo* jpeg() {
  return testing::gpu_test_jpeg();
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

// The frame as the app encodes it.
std::vector<uint8_t> bytes(const ViewFrame& f) {
  return to_rgba8(f.pixels);
}

// The largest difference of two frames' 8-bit channels and how many channels differ by more
// than one code (alpha included: it is 255 on both sides).
struct Difference {
  int worst = 0;
  std::size_t over = 0;
  std::size_t channels = 0;
};
Difference compare(const ViewFrame& a, const ViewFrame& b) {
  const std::vector<uint8_t> x = bytes(a), y = bytes(b);
  EXPECT_EQ(x.size(), y.size());
  Difference d;
  d.channels = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < d.channels; ++i) {
    const int e = std::abs(int{x[i]} - int{y[i]});
    d.worst = std::max(d.worst, e);
    d.over += e > 1;
  }
  return d;
}
void expect_within_tolerance(const Difference& d, const char* what) {
  std::printf("%s: worst %d codes, %zu of %zu channels over 1 code\n", what, d.worst, d.over,
              d.channels);
  EXPECT_LE(d.worst, 2) << what;
  EXPECT_LE(static_cast<double>(d.over), 0.001 * static_cast<double>(d.channels)) << what;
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
  expect_within_tolerance(compare(on_device, on_cpu), "GPU render of the raw's region");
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
  expect_within_tolerance(compare(*on_device, *on_cpu), "Device pyramid view of the raw at 1800");
}

// The EOS D30 raw of ../shared/rawsamples darkened by 5 EV: its window, blown in every channel,
// comes out as the CPU renders it (the highlight-recovered grey), not in the tint of the
// white-balance gains.
TEST(GpuViewRender, ADarkenedRawsBlownHighlightsMatchTheCpuView) {
  constexpr const char* kD30 = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!std::filesystem::exists(kD30))
    GTEST_SKIP() << "the raw samples are not beside the source tree";
  auto cpu = new_context(false);
  auto opened = open_photo(cpu, kD30);
  ASSERT_TRUE(opened) << opened.error().alternate();
  // The full decode: its views at 1800 pixels ask for the GPU.
  auto decoded = decode_photo(**opened, true, true);
  auto start = default_recipe_for_photo(**opened, *set_raw_defaults(cpu, {}));
  ASSERT_TRUE(decoded && start);
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  model::Recipe recipe = start->recipe;
  recipe.exposure = -5.0f;
  const View view = ViewLongEdge{1800};
  auto on_device = render_view(*gpu, **decoded, recipe, view);
  auto on_cpu = render_view(*cpu, **decoded, recipe, view);
  ASSERT_TRUE(on_device && on_cpu);
  EXPECT_TRUE(on_device->gpu_used);
  expect_within_tolerance(compare(*on_device, *on_cpu), "GPU view of the darkened EOS D30");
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
    ASSERT_TRUE(std::holds_alternative<FloatRgbPixels>(frame.pixels));
    EXPECT_EQ(std::get<FloatRgbPixels>(frame.pixels).samples,
              std::get<FloatRgbPixels>(reference.pixels).samples);
  }
  // The next workspace of the full device tries again, and falls back again.
  EXPECT_EQ(bytes(render(*full, recipe)), bytes(reference));
}

// Small previews of the raw and of a JPEG, presented on the device and read back, against the
// CPU previews: the frame comes from the device (8-bit RGBA read back), within the tolerances.
model::Recipe edited(model::Recipe recipe) {
  recipe.exposure += 0.2f;
  recipe.contrast = 0.15f;
  recipe.highlights = -0.3f;
  recipe.shadows = 0.2f;
  recipe.vibrance = 0.2f;
  recipe.sharpening = 0.5f;
  return recipe;
}

void expect_device_previews_match(const Photo* p) {
  if (p == nullptr) GTEST_SKIP() << "the photo's package is not installed";
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  auto cpu = new_context(false);
  for (const model::Recipe& recipe : {p->recipe, edited(p->recipe)}) {
    const View view = ViewLongEdge{600};
    RenderWorkspace workspace(*gpu, true);
    auto on_device = render_view_frame(workspace, *p->decoded, recipe, view);
    auto on_cpu = render_view(*cpu, *p->decoded, recipe, view);
    ASSERT_TRUE(on_device) << on_device.error().alternate();
    ASSERT_TRUE(on_cpu) << on_cpu.error().alternate();
    const engine::PreviewGpu& used = workspace.renderer.gpu;
    const std::string why = used.context.last_error + " / " + used.uncaptured_error.value_or("");
    EXPECT_TRUE(on_device->gpu_used) << why;
    EXPECT_TRUE(std::holds_alternative<Rgba8Pixels>(on_device->pixels)) << why;
    EXPECT_EQ(on_device->width, on_cpu->width);
    EXPECT_EQ(on_device->height, on_cpu->height);
    expect_within_tolerance(compare(*on_device, *on_cpu), "Device preview at 600");
  }
}

TEST(GpuViewRender, SmallPreviewsOfTheRawPresentedOnTheDeviceMatchTheCpuPreviews) {
  expect_device_previews_match(photo());
}

TEST(GpuViewRender, SmallPreviewsOfAJpegPresentedOnTheDeviceMatchTheCpuPreviews) {
  expect_device_previews_match(jpeg());
}

// A recipe with masks (a linear gradient brightening the top, a radial one cooling the centre)
// samples on the CPU and presents those samples on the device: the render loop over the
// measurement copy, within the tolerances of the CPU preview.
TEST(GpuViewRender, AMaskedPreviewPresentsTheCpuSamplesOnTheDevice) {
  const Photo* p = jpeg();
  if (p == nullptr) GTEST_SKIP() << "mate-backgrounds is not installed";
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  model::Recipe recipe = edited(p->recipe);
  model::MaskGroup linear;
  linear.components.emplace_back();
  linear.components[0].shape =
      model::MaskShape{model::MaskShape::Linear{{0.5f, 0.0f}, {0.5f, 0.6f}}};
  linear.adjust.exposure = 0.7f;
  model::MaskGroup radial;
  radial.components.emplace_back();
  radial.components[0].shape =
      model::MaskShape{model::MaskShape::Radial{{0.5f, 0.5f}, {0.3f, 0.2f}, 0.2f, 0.5f}};
  radial.adjust.temperature = -0.4f;
  radial.adjust.saturation = 0.3f;
  recipe.masks = {linear, radial};
  const View view = ViewLongEdge{480};
  RenderWorkspace workspace(*gpu, true);
  auto on_device = render_view_frame(workspace, *p->decoded, recipe, view);
  auto on_cpu = render_view(*new_context(false), *p->decoded, recipe, view);
  ASSERT_TRUE(on_device) << on_device.error().alternate();
  ASSERT_TRUE(on_cpu) << on_cpu.error().alternate();
  EXPECT_TRUE(std::holds_alternative<Rgba8Pixels>(on_device->pixels))
      << workspace.renderer.gpu.context.last_error;
  expect_within_tolerance(compare(*on_device, *on_cpu), "Masked device preview at 480");
}

// The histogram of a frame presented on the device counts what the CPU's judged render counts:
// the same pixels a channel and the same clipped counts; the develop differs from the CPU's by a
// fraction of a code, so a few values near a level's edge fall into the neighbouring level.
TEST(GpuViewRender, TheDeviceHistogramCountsAsTheCpuHistogram) {
  auto gpu = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*gpu).has_device) << facade_gpu_device(*gpu).error;
  auto cpu = new_context(false);
  int tried = 0;
  for (const Photo* p : {photo(), jpeg()}) {
    if (p == nullptr) continue;
    ++tried;
    const auto render_photo = render_photo_of(*p->decoded);
    ASSERT_TRUE(render_photo);
    model::Recipe recipe = recipe_for_render(*p->decoded, edited(p->recipe));
    recipe.sharpening = 0.0f;
    const auto display_frame = [&](RenderWorkspace& workspace) {
      workspace.renderer.skip_judging = false;
      static const std::byte kDisplay{};
      return engine::render_display_frame({}, [&](bool with_display, bool judging) {
        workspace.renderer.judging = judging;
        auto out = engine::render_preview(
            workspace.renderer, *render_photo, recipe, engine::PreviewView{600, std::nullopt},
            nullptr, with_display ? &kDisplay : nullptr, false, 1.0f, workspace.steps);
        workspace.renderer.judging = false;
        return out;
      });
    };
    RenderWorkspace on_device(*gpu, true), on_cpu(*cpu, false);
    auto shown = display_frame(on_device);
    auto judged = display_frame(on_cpu);
    ASSERT_TRUE(shown && judged);
    ASSERT_TRUE(shown->gpu_frame);
    ASSERT_FALSE(judged->gpu_frame);
    const auto& presented =
        *static_cast<const engine::SdrPresentation*>(shown->gpu_frame->frame.get());
    const engine::Histogram& counts = *judged->judged.histogram;
    std::size_t moved = 0, pixels = 0;
    for (std::size_t c = 0; c < 3; ++c) {
      long gpu_total = 0, cpu_total = 0;
      for (std::size_t i = 256 * c; i < 256 * (c + 1); ++i) {
        gpu_total += presented.histogram[i];
        cpu_total += counts[i];
        moved += static_cast<std::size_t>(std::abs(long{presented.histogram[i]} - long{counts[i]}));
      }
      EXPECT_EQ(gpu_total, cpu_total) << "channel " << c;
      pixels += static_cast<std::size_t>(cpu_total);
    }
    for (std::size_t i = 768; i < engine::kHistogramLength; ++i) {
      EXPECT_EQ(presented.histogram[i], counts[i]) << "clipped count " << i;
    }
    std::printf("Device histogram at 600: %zu of %zu counts in a neighbouring level\n", moved / 2,
                pixels);
    EXPECT_LE(static_cast<double>(moved / 2), 1e-4 * static_cast<double>(pixels));
  }
  if (tried == 0) GTEST_SKIP() << "rawtran-doc and mate-backgrounds are not installed";
}

// A lost device gives the CPU preview to the bit, and a cancelled render is superseded without
// turning the workspace's GPU off.
TEST(GpuViewRender, ALostDeviceOrACancelledRenderOfASmallPreview) {
  const Photo* p = jpeg() != nullptr ? jpeg() : photo();
  if (p == nullptr) GTEST_SKIP() << "rawtran-doc and mate-backgrounds are not installed";
  const View view = ViewLongEdge{480};
  auto reference = render_view(*new_context(false), *p->decoded, p->recipe, view);
  ASSERT_TRUE(reference);
  auto lost = new_context(true);
  ASSERT_TRUE(facade_gpu_device(*lost).has_device);
  engine::gpu::Device lost_device = facade_gpu_device(*lost).device;
  lost_device.force_device_loss_for_tests();
  RenderWorkspace workspace(*lost, true);
  auto frame = render_view_frame(workspace, *p->decoded, p->recipe, view);
  ASSERT_TRUE(frame) << frame.error().alternate();
  EXPECT_FALSE(frame->gpu_used);
  ASSERT_TRUE(std::holds_alternative<FloatRgbPixels>(frame->pixels));
  EXPECT_EQ(std::get<FloatRgbPixels>(frame->pixels).samples,
            std::get<FloatRgbPixels>(reference->pixels).samples);

  auto gpu = new_context(true);
  RenderWorkspace kept(*gpu, true);
  ASSERT_TRUE(render_view_frame(kept, *p->decoded, p->recipe, view));
  base::CancelFlag cancelled;
  cancelled.cancel();
  auto superseded = render_view_frame(kept, *p->decoded, p->recipe, view, &cancelled);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().kind, ErrorKind::of(ErrorKind::kCancelled));
  EXPECT_EQ(superseded.error().display(), "Render superseded");
  auto again = render_view_frame(kept, *p->decoded, p->recipe, view);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->gpu_used);
}

}  // namespace
}  // namespace trevanoke::core
