#include "trevanoke/engine/stage_render.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/tests/preview_test_support.h"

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
