/*
 * Tests the HDR preview and present requests against a fake device, and the export device's fault
 * callbacks on their own. A request passes its parameter, headroom, crop and limit checks before
 * it reaches the device's present call, which runs inside error scopes. The fake counts presents
 * and cache clears, keeps the open scopes and remembers the last options, so a test can tell a
 * refusal made beforehand from an error caught afterwards. The fault tests call the callbacks
 * directly and read the shared record through check_export_device.
 */
#include "trevanoke/engine/gpu/gpu_preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "trevanoke/engine/gpu/export_device_faults.h"

namespace trevanoke::engine {
namespace {

// A device without a GPU behind it. Its public fields are both the controls and the record: tests
// change limits, device_on or raise to steer a request, then read the counters and target.
class FakeGpu : public GpuDevice {
 public:
  bool device_on = true;
  GpuLimits device_limits{1u << 30, 1u << 30, 4096, 256};
  // Stays set after it is reported, so each pop of an internal scope returns it until the test
  // clears it.
  std::optional<std::string> raise;  // caught by the internal scope
  std::vector<GpuErrorFilter> scopes;
  int presents = 0, clears = 0;
  // Empty before the first present and after a present made with null options.
  std::optional<HdrPresentTarget> target;  // what the last present was asked for

  bool on() const override { return device_on; }
  GpuLimits limits() const override { return device_limits; }
  base::Status check_develop_region(const DevelopSource&, std::size_t, std::size_t,
                                    const base::CancelFlag& cancel) override {
    if (cancel.is_cancelled()) return base::fail(base::ErrorKind::kCancelled, "Render superseded");
    return {};
  }
  void push_error_scope(GpuErrorFilter f) override { scopes.push_back(f); }
  // Scopes close in reverse order of opening, and one must be open, since back() on an empty
  // vector is undefined. Only the internal scope reports the raised text; the others find nothing.
  std::optional<std::string> pop_error_scope() override {
    const GpuErrorFilter f = scopes.back();
    scopes.pop_back();
    if (f == GpuErrorFilter::kInternal && raise) return raise;
    return std::nullopt;
  }
  // Always succeeds, so a failed request in these tests comes from the checks before it or from an
  // error scope. The target is cleared first, so options from an earlier present cannot linger.
  base::Result<PresentedFrame> present_hdr(const DevelopSource&, const PixelParams&,
                                           const model::Recipe&, const HdrPresentOptions* options,
                                           const PreviewCrop&, const base::CancelFlag&) override {
    ++presents;
    target.reset();
    if (options != nullptr) target = *options;
    return PresentedFrame{std::make_shared<int>(1)};
  }
  void clear_caches() override { ++clears; }
};

PixelParams hdr_params() {
  PixelParams p;
  // A first HDR slot value of 0 passes as an HDR master, while the refusal test below uses -1 for
  // parameters that are not one.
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
  // One crop has no width; the other is as wide as the source but starts at column 1, so it ends
  // at 101 of 100 columns.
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
  // The crop is still a single pixel, but the 17 source rows need two tiles of 16 against a limit
  // of one. The source size is checked as well as the crop.
  const auto tall = present_hdr_preview_on_gpu(&gpu, {16, 17}, hdr_params(), display, nullptr,
                                               {0, 0, 1, 1}, cancel);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().message, "Preview exceeds GPU texture limits");
  // Only the two accepted requests reached the device; the refused ones stopped before it.
  EXPECT_EQ(gpu.presents, 2);
}

TEST(HdrPreviewOnGpu, CaughtDeviceErrorClearsCaches) {
  FakeGpu gpu;
  // The fake's present itself succeeds, so the failure can only come from the error scope around
  // it.
  gpu.raise = "device hung";
  const auto r = present_hdr_preview_on_gpu(&gpu, {32, 32}, hdr_params(), model::Recipe{}, nullptr,
                                            {0, 0, 32, 32}, base::CancelFlag{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "device hung");
  EXPECT_EQ(gpu.clears, 1);
  // The error path still has to pop what it pushed, or the scopes would stay open for later work
  // on the device.
  EXPECT_TRUE(gpu.scopes.empty());
}

TEST(PresentFitsGpuLimits, BuffersTablesTexturesAndDispatches) {
  FakeGpu gpu;
  // These limits are far above what the next two checks need, so only the fixed 1 GiB bound can
  // refuse them. 24,403,223 pixels take 1,073,741,812 bytes, 12 below it. The second check has one
  // pixel more and is 32 bytes over. The first region is also wider than max_texture_2d and
  // passes, so that limit does not apply to the developed region.
  gpu.device_limits = GpuLimits{1ull << 34, 1ull << 34, 32768, 1u << 20};
  // 44 bytes a developed pixel against 1 GiB (24,403,223 is 13 × 1,877,171).
  EXPECT_TRUE(present_fits_gpu_limits(&gpu, 1'877'171, 13, 0, 0, 100, 100));
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 6'100'806, 4, 0, 0, 100, 100));
  // A crop 16,385 wide needs 1,025 workgroups across.
  gpu.device_limits.max_workgroups_per_dimension = 1024;
  EXPECT_TRUE(present_fits_gpu_limits(&gpu, 100, 100, 0, 0, 16'384, 10));
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 100, 100, 0, 0, 16'385, 10));
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 16'385, 1, 0, 0, 10, 1));  // the developed region
  gpu.device_limits.max_texture_2d = 4096;
  // The crop's 4,097 rows exceed the texture limit by one. The workgroup limit is not the cause,
  // as even the 5,000 developed rows need only 313 groups.
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 100, 5000, 0, 0, 10, 4097));
  // 12 bytes a pixel within the storage binding and the buffer size; the tables within the
  // binding.
  gpu.device_limits.max_storage_binding_size = 1200;
  // 10 by 10 pixels at 12 bytes are exactly 1,200, so a size equal to the limit is accepted. One
  // more table entry in the next check goes over.
  EXPECT_TRUE(present_fits_gpu_limits(&gpu, 10, 10, 200, 100, 10, 10));
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 10, 10, 200, 101, 10, 10));
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 101, 1, 0, 0, 10, 1));
  // The binding limit is raised again so that only the buffer size, one byte short of the 1,200
  // needed, can refuse.
  gpu.device_limits.max_storage_binding_size = 1ull << 34;
  gpu.device_limits.max_buffer_size = 1199;
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 10, 10, 0, 0, 10, 10));
  gpu.device_limits.max_buffer_size = 1ull << 34;
  // The same call passes with the device on, so the refusal below is due to device_on alone.
  EXPECT_TRUE(present_fits_gpu_limits(&gpu, 10, 10, 0, 0, 10, 10));
  gpu.device_on = false;
  EXPECT_FALSE(present_fits_gpu_limits(&gpu, 10, 10, 0, 0, 10, 10));
  EXPECT_FALSE(present_fits_gpu_limits(nullptr, 10, 10, 0, 0, 10, 10));
}

TEST(HdrPresentRequests, HeadroomsTargetsAndTheMastersFitCheck) {
  const base::CancelFlag cancel;
  const model::Recipe display;
  const DevelopSource source{32, 32};
  const PreviewCrop crop{0, 0, 32, 32};
  const float inf = std::numeric_limits<float>::infinity();
  FakeGpu gpu;
  const auto frame = [&](float headroom, std::optional<HdrClippingMarks> marks) {
    return present_window_frame_on_gpu(&gpu, source, hdr_params(), display, crop, headroom, marks,
                                       3, cancel);
  };
  // A headroom must be finite and at least 1: 0.999 is just below, and exactly 1.0 is accepted
  // further down. Both entry points apply the same rule.
  for (const float bad : {0.999f, inf, std::nanf("")}) {
    EXPECT_EQ(frame(bad, std::nullopt).error().message, "Invalid display headroom") << bad;
    EXPECT_EQ(present_threshold_view_on_gpu(&gpu, source, hdr_params(), display, crop, true, bad,
                                            false, false, 0, cancel)
                  .error()
                  .message,
              "Invalid display headroom");
  }
  // The refusals above came before any device work.
  EXPECT_EQ(gpu.presents, 0);
  // With marks their judge headroom is checked too; without them nothing stands in its place.
  EXPECT_EQ(frame(2.0f, HdrClippingMarks{0.5f, true, false, false}).error().message,
            "Invalid display headroom");
  ASSERT_TRUE(frame(1.0f, std::nullopt));
  ASSERT_TRUE(gpu.target);
  EXPECT_EQ(gpu.target->output, HdrOutput::kWindowFrame);
  EXPECT_EQ(gpu.target->headroom, 1.0f);
  EXPECT_EQ(gpu.target->variant, 3);
  // The judge headroom of 2 differs from the display's 4, so the check below would notice if one
  // were passed on in place of the other.
  ASSERT_TRUE(frame(4.0f, HdrClippingMarks{2.0f, true, true, false}));
  EXPECT_EQ(gpu.target->marks->judge_headroom, 2.0f);
  ASSERT_TRUE(present_threshold_view_on_gpu(&gpu, source, hdr_params(), display, crop, false, 1.5f,
                                            true, true, 1, cancel));
  EXPECT_EQ(gpu.target->output, HdrOutput::kThresholdView);
  EXPECT_FALSE(gpu.target->highlights);
  EXPECT_TRUE(gpu.target->visualize && gpu.target->frame);
  // The master asks the fit check first: a crop past the largest texture is no GPU result and
  // touches nothing; one that fits is presented as the master.
  const int before = gpu.presents;
  // The 32-pixel crop now exceeds the largest texture, so the fit check declines it. The unchanged
  // present count and the empty scope list show that the device was not touched.
  gpu.device_limits.max_texture_2d = 16;
  EXPECT_FALSE(
      present_master_on_gpu_for_preview(&gpu, source, hdr_params(), display, crop, cancel));
  EXPECT_EQ(gpu.presents, before);
  EXPECT_TRUE(gpu.scopes.empty());
  gpu.device_limits.max_texture_2d = 4096;
  const auto master =
      present_master_on_gpu_for_preview(&gpu, source, hdr_params(), display, crop, cancel);
  // There are two layers to test: the outer one is empty when the fit check declines, as above,
  // and the inner one must hold as well.
  ASSERT_TRUE(master && *master);
  EXPECT_EQ(gpu.target->output, HdrOutput::kMaster);
}

TEST(ExportDeviceFaults, LossesErrorsAndChecks) {
  {
    // Each block makes its own callbacks, so a fault recorded in one cannot reach the next. Reason
    // 1 leaves no fault even with a message, while reason 0 below does.
    ExportDeviceCallbacks c = make_export_device_callbacks();
    c.device_lost(1, "gone");
    EXPECT_FALSE(check_export_device(*c.faults));
  }
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    c.device_lost(0, "");
    const auto f = check_export_device(*c.faults).value();
    EXPECT_EQ(f.kind, ExportDeviceFault::kLost);
    // The empty driver message leaves the text ending in a colon and a space.
    EXPECT_EQ(f.message, "GPU export device lost (Unknown): ");
    EXPECT_EQ(c.faults.use_count(), 2);  // the one-shot callback released its reference
  }
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    testing::internal::CaptureStderr();
    // Both errors are printed, but only the first message is kept for the check.
    c.gpu_error(GpuOutOfMemory{});
    c.gpu_error(GpuValidationError{"second"});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Trevanoke export GPU error: Out of Memory\nTrevanoke export GPU error: second\n");
    // A loss after an error changes the kind to kLost, while the message stays that of the first
    // error.
    c.device_lost(0, "after");
    const auto f = check_export_device(*c.faults).value();
    EXPECT_EQ(f.kind, ExportDeviceFault::kLost);
    EXPECT_EQ(f.message, "Out of Memory");
  }
  {
    ExportDeviceCallbacks c = make_export_device_callbacks();
    testing::internal::CaptureStderr();
    // An empty message still counts as recorded: the check returns it as it is and does not put
    // the default text in its place.
    c.gpu_error(GpuValidationError{""});
    testing::internal::GetCapturedStderr();
    const auto f = check_export_device(*c.faults).value();
    EXPECT_EQ(f.kind, ExportDeviceFault::kUncapturedError);
    EXPECT_EQ(f.message, "");
  }
  {
    ExportDeviceFaults raised;
    // The flag is set without any message, which is the case where the default text is used. With
    // both flags set, the loss wins.
    raised.errored = 1;
    EXPECT_EQ(check_export_device(raised)->message, "Uncaptured GPU export error");
    raised.lost = 1;
    EXPECT_EQ(check_export_device(raised)->message, "GPU export device lost");
  }
  const GpuDeviceOptions o = default_gpu_options();
  // The values are pinned as plain numbers, so a change to a default makes this test fail.
  EXPECT_EQ(o.backends, 46u);
  EXPECT_EQ(o.instance_flags, 32u);
  EXPECT_EQ(o.power_preference, 2u);
  EXPECT_EQ(o.dx12_compiler, Dx12Compiler::kNoDxc);
}

TEST(ExportDeviceFaults, ConcurrentErrorsKeepOneMessage) {
  ExportDeviceCallbacks c = make_export_device_callbacks();
  // GoogleTest allows one stderr capture at a time, so each one must be ended before another
  // starts.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it. The callbacks are
    // captured by reference and must outlive the threads.
    threads.emplace_back([&, i] { c.gpu_error(GpuInternalError{std::to_string(i)}); });
  }
  // All threads are joined before the message is read, so no callback can still be writing.
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  // Each message is a single digit, so a length of 1 means exactly one was kept, neither joined
  // with others nor lost. Which thread's it is depends on timing and is left open.
  const std::string m = check_export_device(*c.faults)->message;
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace trevanoke::engine
