#include "trevanoke/engine/render/stage_render.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/tests/preview_test_support.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

using testing::FakeDevice;
using testing::roomy_limits;

TEST(PreviewGpuLimits, BufferBudgetAndDispatchEdges) {
  GpuLimits l = roomy_limits();
  // 44 × w × h at exactly 1 GiB fits; one pixel more does not (w × h = 24,403,223.27…: the
  // budget is reached at 24,403,223 pixels, 1,073,741,812 bytes, and passed at the next).
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 24'403'223, 1, 100, 100, false));  // dispatch
  l.max_workgroups_per_dimension = 1u << 30;
  l.max_texture_2d = 1u << 30;
  EXPECT_TRUE(preview_fits_gpu_limits(true, l, 24'403'223, 1, 100, 100, false));
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 24'403'224, 1, 100, 100, false));
  // 12 bytes a developed pixel against the buffer and the binding.
  l = roomy_limits();
  l.max_buffer_size = 12 * 100 * 100;
  EXPECT_TRUE(preview_fits_gpu_limits(true, l, 100, 100, 100, 100, false));
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 101, 100, 100, 100, false));
  l = roomy_limits();
  l.max_storage_binding_size = 12 * 100 * 100 - 1;
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 100, 100, 100, 100, false));
  // A judge-only render dispatches 64-pixel groups: 64 × max fits, one pixel wider does not.
  l = roomy_limits();
  l.max_workgroups_per_dimension = 100;
  EXPECT_TRUE(preview_fits_gpu_limits(true, l, 1600, 10, 6400, 10, true));
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 1600, 10, 6401, 10, true));
  // Other presents dispatch 16-pixel groups and need the texture size.
  EXPECT_TRUE(preview_fits_gpu_limits(true, l, 1600, 10, 1600, 10, false));
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 1600, 10, 1601, 10, false));
  l.max_texture_2d = 1000;
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 100, 10, 1001, 10, false));
  // The develop's own dispatch, and the GPU switched off.
  l = roomy_limits();
  l.max_workgroups_per_dimension = 100;
  EXPECT_FALSE(preview_fits_gpu_limits(true, l, 1601, 10, 64, 10, true));
  EXPECT_FALSE(preview_fits_gpu_limits(false, roomy_limits(), 10, 10, 10, 10, false));
}

TEST(PreviewGpuLimits, PhotoRoomOnTheDevice) {
  GpuLimits l = roomy_limits();
  l.max_buffer_size = 16 * 1000;
  EXPECT_TRUE(photo_fits_device(1000, 0, l));
  l.max_buffer_size = 16 * 1000 - 1;  // 16 × N one byte above the buffer size
  EXPECT_FALSE(photo_fits_device(1000, 0, l));
  l = roomy_limits();
  l.max_storage_binding_size = 16 * 1000;
  EXPECT_FALSE(photo_fits_device(1000, 16 * 1000 + 1, l));
}

TEST(PresentStep, FailurePolicy) {
  auto device = std::make_shared<FakeDevice>();
  PreviewGpu gpu = make_preview_gpu(device, "");
  const auto step = [&] {
    return run_present_step<Histogram>(
        gpu, nullptr, [&] { return device->judge(PresentRequest{}, base::CancelFlag{}); });
  };
  ASSERT_TRUE(step().has_value());
  EXPECT_EQ(gpu.context.gpu_used, 1);

  // A failure while the cancel flag is set drops only the error.
  device->present_error = base::make_error(base::ErrorKind::kOther, "Device lost");
  base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE((run_present_step<Histogram>(
      gpu, &cancel, [&] { return device->judge(PresentRequest{}, cancel); })));
  EXPECT_TRUE(gpu.on());
  EXPECT_EQ(device->cache_clears, 0);

  // Otherwise the text is kept, the caches released and the GPU switched off for good.
  EXPECT_FALSE(step());
  EXPECT_FALSE(gpu.on());
  EXPECT_EQ(gpu.context.last_error, "Device lost");
  EXPECT_EQ(device->cache_clears, 1);
  device->present_error.reset();
  const int asked = device->presents;
  EXPECT_FALSE(step());
  EXPECT_EQ(device->presents, asked);  // the device is not touched again
}

TEST(PresentStep, WithoutADeviceNothingRuns) {
  PreviewGpu gpu = make_preview_gpu(nullptr, "No GPU backend asked for is in this build");
  EXPECT_FALSE(gpu.has_gpu());
  EXPECT_EQ(gpu.reason, "No GPU backend asked for is in this build");
  bool ran = false;
  EXPECT_FALSE((run_present_step<Histogram>(gpu, nullptr, [&]() -> base::Result<Histogram> {
    ran = true;
    return Histogram{};
  })));
  EXPECT_FALSE(ran);
}

TEST(PresentPreview, CropTextureAndScopes) {
  FakeDevice device;
  PresentRequest request;
  request.source = {200, 100, false};
  request.inner = {10, 10, 50, 40, 0, 0, 200, 100, 0.0f, 1.0f};
  ASSERT_TRUE(present_preview_on_gpu(device, request, base::CancelFlag{}));
  EXPECT_EQ(device.pushed,
            (std::vector<GpuErrorFilter>{GpuErrorFilter::kValidation, GpuErrorFilter::kInternal,
                                         GpuErrorFilter::kOutOfMemory}));

  struct Case {
    InnerRecord inner;
    const char* message;
  };
  const Case cases[] = {
      {{10, 10, 0, 40, 0, 0, 200, 100}, "Invalid preview crop"},    // width 0
      {{10, 10, 50, 40, 0, 0, 0, 100}, "Invalid preview crop"},     // no output
      {{160, 10, 41, 40, 0, 0, 200, 100}, "Invalid preview crop"},  // leaves the region
  };
  for (const Case& c : cases) {
    request.inner = c.inner;
    const auto r = present_preview_on_gpu(device, request, base::CancelFlag{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  request.inner = {10, 10, 50, 40, 0, 0, 200, 100};
  device.limits_.max_texture_2d = 49;
  auto r = present_preview_on_gpu(device, request, base::CancelFlag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Preview exceeds GPU texture limits");

  // Scopes close in reverse order; the out-of-memory catch wins over the validation one.
  device.limits_ = roomy_limits();
  device.scope_catches = {std::string("Out of memory"), std::nullopt, std::string("Validation")};
  r = present_preview_on_gpu(device, request, base::CancelFlag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Out of memory");
  EXPECT_EQ(device.cache_clears, 1);
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

model::MaskGroup mask_of(model::MaskShape shape) {
  return testing::group_of({testing::component(std::move(shape))});
}

struct StageFixture {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services = engine_render_services(profiles, assets);
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  PreviewGpu gpu = make_preview_gpu(device, "");
  RenderCaches caches;
  GpuStageState stages;
  int display = 0;
  RenderContext context{.stages = caches,
                        .gpu_stages = stages,
                        .gpu = gpu.context,
                        .display = &display,
                        .preview = &gpu};
};

TEST(StageRender, RefusalsComeBeforeAnyDeviceWork) {
  StageFixture f;
  RenderPhoto photo;
  photo.tone = testing::ramp_photo(100, 80);
  model::Recipe recipe;
  Geometry geometry;
  geometry.out = {100, 80};
  StageRenderRequest request;
  request.photo = &photo;
  request.geometry = &geometry;
  request.recipe = &recipe;
  request.expanded = {0, 0, 100, 80};
  request.inner = {0, 0, 100, 80};
  const auto not_handled = [&] {
    const auto r = render_stages(f.context, request, f.services);
    return r && !*r;
  };

  // Without a display and without a judge-only render, or without the renderer's GPU: not
  // handled at once.
  f.context.display = nullptr;
  EXPECT_TRUE(not_handled());
  f.context.display = &f.display;
  f.context.preview = nullptr;
  EXPECT_TRUE(not_handled());
  f.context.preview = &f.gpu;
  // A photo of N pixels with 16 × N one byte above the buffer size.
  f.device->limits_.max_buffer_size = 16 * 100 * 80 - 1;
  EXPECT_TRUE(not_handled());
  f.device->limits_ = testing::roomy_limits();
  // The second marker keeps the GPU out.
  f.gpu.second_marker = "";
  EXPECT_TRUE(not_handled());
  f.gpu.second_marker.reset();
  // A recipe that does not validate is the answer.
  recipe.exposure = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(render_stages(f.context, request, f.services));
  recipe.exposure = 0.0f;
  // A colour-range mask or a local clarity needs the CPU, and so (until each is checked on the
  // device) do masks, Texture and HDR renders.
  model::MaskShape::ColorRange range;
  range.samples.emplace_back();  // one Oklab colour, black
  range.amount = 0.5f;
  recipe.masks = {mask_of(model::MaskShape{range})};
  ASSERT_TRUE(model::validate_recipe(recipe));
  EXPECT_TRUE(not_handled());
  recipe.masks = {mask_of(model::MaskShape{model::MaskShape::Linear{}})};
  recipe.masks[0].adjust.clarity = 0.3f;
  EXPECT_TRUE(not_handled());
  recipe.masks[0].adjust.clarity = 0.0f;
  recipe.masks[0].adjust.exposure = 0.3f;
  EXPECT_TRUE(not_handled());
  recipe.masks.clear();
  recipe.effects.texture = 0.2f;
  EXPECT_TRUE(not_handled());
  recipe.effects.texture = 0.0f;
  f.context.hdr = true;
  EXPECT_TRUE(not_handled());
  f.context.hdr = false;
  EXPECT_EQ(f.device->presents, 0);
  // A GPU switched off after a failure is never asked.
  keep_present_failure(f.gpu.context, base::make_error(base::ErrorKind::kOther, "Lost"), nullptr);
  EXPECT_TRUE(not_handled());
  EXPECT_EQ(f.device->presents, 0);
}

TEST(StageRender, GpuViewRegionChecks) {
  StageFixture f;
  RenderPhoto photo;
  photo.tone = testing::ramp_photo(100, 80);
  Geometry geometry;
  geometry.out = {400, 300};
  const model::Recipe recipe;
  struct Case {
    PreviewView view;
    bool valid;
  };
  const Case cases[] = {
      {{0, RenderRegion{0, 0, 400, 300}}, true},
      {{0, RenderRegion{10, 10, 0, 5}}, false},
      {{0, RenderRegion{390, 0, 11, 5}}, false},
      {{0, RenderRegion{4294967295u, 0, 2, 5}}, false},  // x + width overflows 32 bits
      {{200, std::nullopt}, true},                       // a reduced view: not handled
  };
  for (const Case& c : cases) {
    const auto r = render_gpu_view(photo, recipe, geometry, c.view, nullptr, f.context, f.services);
    EXPECT_EQ(r.has_value(), c.valid);
    if (r) {
      EXPECT_FALSE(*r);
    } else {
      EXPECT_EQ(r.error().message, "Invalid viewport region");
    }
  }
  // No denoised copy, a denoised copy without its present resources, or a recipe with the
  // infrared-dust step: the CPU quality render.
  f.stages.denoised = photo.tone;
  const auto bare = render_gpu_view(photo, recipe, geometry, {}, nullptr, f.context, f.services);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare);
  f.stages.present_resources = std::make_shared<int>(1);
  model::Recipe dusty;
  dusty.infrared_dust.enabled = true;
  const auto dust = render_gpu_view(photo, dusty, geometry, {}, nullptr, f.context, f.services);
  ASSERT_TRUE(dust);
  EXPECT_FALSE(*dust);
  EXPECT_EQ(f.device->presents, 0);
  base::CancelFlag cancel;
  cancel.cancel();
  const auto r = render_gpu_view(photo, recipe, geometry, {}, &cancel, f.context, f.services);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Render superseded");
}

TEST(StageRender, GeometrySlotsAndStageKey) {
  Geometry g;
  g.out = {640, 480};
  g.crop = {0.1f, 0.2f, 0.9f, 0.8f};
  g.oriented = {3000.0f, 2000.0f};
  g.zoom = 1.25f;
  g.angle = 0.5f;
  g.turns = 3;
  g.flip_y = true;
  g.inset = {0.05f, 0.0f, 0.9f, 1.0f};
  std::array<float, 26> s = geometry_sampling_slots(g);
  EXPECT_EQ((std::array<float, 4>{s[0], s[1], s[2], s[3]}), g.crop);
  EXPECT_EQ(s[13 - 9], 3000.0f);
  EXPECT_EQ(s[15 - 9], 1.25f);
  EXPECT_EQ(s[16 - 9], std::sin(0.5f));
  EXPECT_EQ(s[17 - 9], std::cos(0.5f));
  EXPECT_EQ(s[18 - 9], 3.0f);
  EXPECT_EQ(s[19 - 9], 0.0f);
  EXPECT_EQ(s[20 - 9], 1.0f);
  EXPECT_EQ(s[21 - 9], 0.05f);
  EXPECT_EQ(s[25 - 9], 0.0f);  // no transform: its flag and homography are 0
  for (std::size_t i = 26; i <= 34; ++i) EXPECT_EQ(s[i - 9], 0.0f);
  g.homography = Homography{1, 2, 3, 4, 5, 6, 7, 8, 9};
  s = geometry_sampling_slots(g);
  EXPECT_EQ(s[25 - 9], 1.0f);
  EXPECT_EQ(s[34 - 9], 9.0f);

  const auto photo = std::make_shared<int>(1);
  model::Recipe recipe;
  const StageInput a = stage_input_with(2, photo, recipe, g, {1, 2, 3, 4}, 0.5f);
  EXPECT_EQ(a.out_width, 640u);
  EXPECT_EQ(a.crop, g.crop);
  EXPECT_EQ(a.kind, 2u);
  // Only what the photo stages read changes the key: a tone slider does not, a lens switch does.
  recipe.exposure = 1.0f;
  EXPECT_TRUE(same_stage_input(a, stage_input_with(2, photo, recipe, g, {1, 2, 3, 4}, 0.5f)));
  recipe.lens_ca = true;
  EXPECT_FALSE(same_stage_input(a, stage_input_with(2, photo, recipe, g, {1, 2, 3, 4}, 0.5f)));
}

}  // namespace
}  // namespace trevanoke::engine
