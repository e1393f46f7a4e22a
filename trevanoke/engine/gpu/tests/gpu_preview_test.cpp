#include "trevanoke/engine/gpu/gpu_preview.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "trevanoke/engine/gpu/export_device_faults.h"

namespace trevanoke::engine {
namespace {

class FakeGpu : public GpuDevice {
 public:
  bool device_on = true;
  GpuLimits device_limits{1u << 30, 1u << 30, 4096, 256};
  std::optional<std::string> raise;  // caught by the internal scope
  std::vector<GpuErrorFilter> scopes;
  int presents = 0, clears = 0;

  bool on() const override { return device_on; }
  GpuLimits limits() const override { return device_limits; }
  base::Status check_develop_region(const DevelopSource&, std::size_t, std::size_t,
                                    const base::CancelFlag& cancel) override {
    if (cancel.is_cancelled()) return base::fail(base::ErrorKind::kCancelled, "Render superseded");
    return {};
  }
  void push_error_scope(GpuErrorFilter f) override { scopes.push_back(f); }
  std::optional<std::string> pop_error_scope() override {
    const GpuErrorFilter f = scopes.back();
    scopes.pop_back();
    if (f == GpuErrorFilter::kInternal && raise) return raise;
    return std::nullopt;
  }
  base::Result<PresentedFrame> present_hdr(const DevelopSource&, const PixelParams&,
                                           const model::Recipe&, const HdrPresentOptions*,
                                           const PreviewCrop&, const base::CancelFlag&) override {
    ++presents;
    return PresentedFrame{std::make_shared<int>(1)};
  }
  void clear_caches() override { ++clears; }
};

PixelParams hdr_params() {
  PixelParams p;
  p.header[slot::HDR.first] = 0;
  return p;
}

TEST(HdrPreviewOnGpu, RefusalsAndLimits) {
  const base::CancelFlag cancel;
  const model::Recipe display;
  const DevelopSource source{100, 17};
  EXPECT_EQ(present_hdr_preview_on_gpu(nullptr, source, hdr_params(), display, nullptr,
                                       {0, 0, 10, 10}, cancel)
                .error()
                .message,
            "The GPU is not available");
  FakeGpu gpu;
  PixelParams sdr;
  sdr.header[slot::HDR.first] = -1;
  EXPECT_EQ(present_hdr_preview_on_gpu(&gpu, source, sdr, display, nullptr, {0, 0, 10, 10}, cancel)
                .error()
                .message,
            "Not an HDR master's parameters");
  for (const PreviewCrop crop : {PreviewCrop{0, 0, 0, 10}, PreviewCrop{1, 0, 100, 17}}) {
    EXPECT_EQ(present_hdr_preview_on_gpu(&gpu, source, hdr_params(), display, nullptr, crop, cancel)
                  .error()
                  .message,
              "Invalid preview crop");
  }
  EXPECT_TRUE(present_hdr_preview_on_gpu(&gpu, source, hdr_params(), display, nullptr,
                                         {0, 0, 100, 17}, cancel));
  // A 1 x 1 crop needs one tile; a source of 17 rows needs two.
  gpu.device_limits.max_workgroups_per_dimension = 1;
  EXPECT_TRUE(present_hdr_preview_on_gpu(&gpu, {16, 16}, hdr_params(), display, nullptr,
                                         {0, 0, 1, 1}, cancel));
  const auto tall = present_hdr_preview_on_gpu(&gpu, {16, 17}, hdr_params(), display, nullptr,
                                               {0, 0, 1, 1}, cancel);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().message, "Preview exceeds GPU texture limits");
  EXPECT_EQ(gpu.presents, 2);
}

TEST(HdrPreviewOnGpu, CaughtDeviceErrorClearsCaches) {
  FakeGpu gpu;
  gpu.raise = "device hung";
  const auto r = present_hdr_preview_on_gpu(&gpu, {32, 32}, hdr_params(), model::Recipe{}, nullptr,
                                            {0, 0, 32, 32}, base::CancelFlag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "device hung");
  EXPECT_EQ(gpu.clears, 1);
  EXPECT_TRUE(gpu.scopes.empty());
}

TEST(ExportDeviceFaults, LossesErrorsAndChecks) {
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    c.device_lost(1, "gone");
    EXPECT_FALSE(check_export_device(*c.faults));
  }
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    c.device_lost(0, "");
    const auto f = check_export_device(*c.faults).value();
    EXPECT_EQ(f.kind, ExportDeviceFault::kLost);
    EXPECT_EQ(f.message, "GPU export device lost (Unknown): ");
    EXPECT_EQ(c.faults.use_count(), 2);  // the one-shot callback released its reference
  }
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    testing::internal::CaptureStderr();
    c.gpu_error(GpuOutOfMemory{});
    c.gpu_error(GpuValidationError{"second"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Trevanoke export GPU error: Out of Memory\nTrevanoke export GPU error: second\n");
    c.device_lost(0, "after");
    const auto f = check_export_device(*c.faults).value();
    EXPECT_EQ(f.kind, ExportDeviceFault::kLost);
    EXPECT_EQ(f.message, "Out of Memory");
  }
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    testing::internal::CaptureStderr();
    c.gpu_error(GpuValidationError{""});
    testing::internal::GetCapturedStderr();
    const auto f = check_export_device(*c.faults).value();
    EXPECT_EQ(f.kind, ExportDeviceFault::kUncapturedError);
    EXPECT_EQ(f.message, "");
  }
  {
    ExportDeviceFaults raised;
    raised.errored = 1;
    EXPECT_EQ(check_export_device(raised)->message, "Uncaptured GPU export error");
    raised.lost = 1;
    EXPECT_EQ(check_export_device(raised)->message, "GPU export device lost");
  }
  const GpuDeviceOptions o = default_gpu_options();
  EXPECT_EQ(o.backends, 46u);
  EXPECT_EQ(o.instance_flags, 32u);
  EXPECT_EQ(o.power_preference, 2u);
  EXPECT_EQ(o.dx12_compiler, Dx12Compiler::kNoDxc);
}

TEST(ExportDeviceFaults, ConcurrentErrorsKeepOneMessage) {
  ExportDeviceCallbacks c = make_export_device_callbacks();
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { c.gpu_error(GpuInternalError{std::to_string(i)}); });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  const std::string m = check_export_device(*c.faults)->message;
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace trevanoke::engine
