/*
 * Turns preview requests into HDR presents and screens them against bad values and device limits.
 * The master, window-frame and threshold-view entries each fill an HdrPresentTarget and meet in
 * present_hdr_preview_on_gpu, which tests the device and parameters, then runs the device's
 * present through present_in_error_scopes. The region check comes before the scopes open, so a
 * rejected request leaves none open. The master entry asks the fit check first and answers with
 * nothing when it fails, where the other two return an error.
 */
#include "trevanoke/engine/gpu/gpu_preview.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

// Rounds up to whole workgroups of 16 pixels: 16 gives 1, 17 gives 2, 0 gives 0.
std::uint64_t tiles(std::uint64_t n) {
  return (n + 15) / 16;
}

constexpr std::uint64_t kPresentBudget = 1'073'741'824;

bool valid_headroom(float headroom) {
  // The finite test is needed because infinity would pass the comparison; NaN fails both.
  return std::isfinite(headroom) && headroom >= 1.0f;
}

base::Error invalid_headroom() {
  return base::make_error(base::ErrorKind::kInvalid, "Invalid display headroom");
}

}  // namespace

bool present_fits_gpu_limits(const GpuDevice* gpu, std::uint32_t width, std::uint32_t height,
                             std::size_t own_tables, std::size_t profile_tables,
                             std::uint32_t crop_width, std::uint32_t crop_height) {
  if (gpu == nullptr || !gpu->on()) return false;
  const GpuLimits l = gpu->limits();
  // Widened before multiplying, since 70,000 × 70,000 exceeds 32 bits.
  const std::uint64_t n = std::uint64_t{width} * height;
  // Under the default limits the storage binding is the tightest: 6000 × 4000 needs 288,000,000
  // bytes against 134,217,728 and is refused, while 4000 × 2700 needs 129,600,000 and passes.
  if (12 * n > l.max_storage_binding_size || 44 * n > kPresentBudget ||
      12 * n > l.max_buffer_size) {
    return false;
  }
  if (4 * (std::uint64_t{own_tables} + profile_tables) > l.max_storage_binding_size) return false;
  // Only the crop is held to the texture limit; the developed region answers to the buffer and
  // dispatch limits.
  if (std::max(crop_width, crop_height) > l.max_texture_2d) return false;
  const std::uint64_t groups = l.max_workgroups_per_dimension;
  return std::max(tiles(crop_width), tiles(crop_height)) <= groups &&
         std::max(tiles(width), tiles(height)) <= groups;
}

std::optional<base::Result<PresentedFrame>> present_master_on_gpu_for_preview(
    GpuDevice* gpu, const DevelopSource& source, const PixelParams& params,
    const model::Recipe& display, const PreviewCrop& crop, const base::CancelFlag& cancel) {
  const std::size_t profile = params.profile_tables ? params.profile_tables->tables.size() : 0;
  // A null or switched-off device fails this check too, so it also yields nothing. An empty or
  // out-of-range crop can pass here and comes back later as an error.
  if (!present_fits_gpu_limits(gpu, source.width, source.height, params.tables.size(), profile,
                               crop.width, crop.height)) {
    return std::nullopt;
  }
  const HdrPresentTarget master;
  return present_hdr_preview_on_gpu(gpu, source, params, display, &master, crop, cancel);
}

base::Result<PresentedFrame> present_window_frame_on_gpu(
    GpuDevice* gpu, const DevelopSource& source, const PixelParams& params,
    const model::Recipe& display, const PreviewCrop& crop, float headroom,
    const std::optional<HdrClippingMarks>& marks, std::uint8_t variant,
    const base::CancelFlag& cancel) {
  // Tested before the device, so a bad headroom is reported as invalid even when there is no GPU.
  // The judge headroom counts only when marks are given.
  if (!valid_headroom(headroom) || (marks && !valid_headroom(marks->judge_headroom))) {
    return std::unexpected(invalid_headroom());
  }
  HdrPresentTarget frame;
  frame.output = HdrOutput::kWindowFrame;
  frame.headroom = headroom;
  frame.marks = marks;
  frame.variant = variant;
  return present_hdr_preview_on_gpu(gpu, source, params, display, &frame, crop, cancel);
}

base::Result<PresentedFrame> present_threshold_view_on_gpu(
    GpuDevice* gpu, const DevelopSource& source, const PixelParams& params,
    const model::Recipe& display, const PreviewCrop& crop, bool highlights, float headroom,
    bool visualize, bool frame, std::uint8_t variant, const base::CancelFlag& cancel) {
  if (!valid_headroom(headroom)) return std::unexpected(invalid_headroom());
  HdrPresentTarget view;
  view.output = HdrOutput::kThresholdView;
  view.headroom = headroom;
  view.highlights = highlights;
  view.visualize = visualize;
  view.frame = frame;
  view.variant = variant;
  return present_hdr_preview_on_gpu(gpu, source, params, display, &view, crop, cancel);
}

base::Result<PresentedFrame> present_hdr_preview_on_gpu(GpuDevice* gpu, const DevelopSource& source,
                                                        const PixelParams& params,
                                                        const model::Recipe& display,
                                                        const HdrPresentOptions* options,
                                                        const PreviewCrop& crop,
                                                        const base::CancelFlag& cancel) {
  if (gpu == nullptr || !gpu->on()) {
    return base::fail(base::ErrorKind::kUnsupported, "The GPU is not available");
  }
  // The negated comparison also rejects NaN, which a plain `< 0` test would let through.
  if (!(params.at(slot::HDR) >= 0.0f)) {
    return base::fail(base::ErrorKind::kInvalid, "Not an HDR master's parameters");
  }
  const std::size_t profile_len = params.profile_tables ? params.profile_tables->tables.size() : 0;
  // The callable captures by reference and runs before this call returns, so the arguments and the
  // callers' local targets are still alive.
  return present_in_error_scopes(
      *gpu, source, params.tables.size(), profile_len, crop, cancel,
      [&] { return gpu->present_hdr(source, params, display, options, crop, cancel); });
}

base::Status check_present_region(GpuDevice& gpu, const DevelopSource& source,
                                  std::size_t own_tables, std::size_t profile_tables,
                                  const PreviewCrop& crop, const base::CancelFlag& cancel) {
  TREVANOKE_TRY(gpu.check_develop_region(source, own_tables, profile_tables, cancel));
  // Summed in 64 bits: x = 4,294,967,295 with a width of 2 would wrap to 1 in 32 bits and look
  // inside the source.
  const std::uint64_t right = std::uint64_t{crop.x} + crop.width;
  const std::uint64_t bottom = std::uint64_t{crop.y} + crop.height;
  if (crop.width == 0 || crop.height == 0 || right > source.width || bottom > source.height) {
    return base::fail(base::ErrorKind::kInvalid, "Invalid preview crop");
  }
  const GpuLimits limits = gpu.limits();
  // Comes after the crop test, so a malformed crop is reported as invalid and not as too large for
  // the device.
  if (std::max(crop.width, crop.height) > limits.max_texture_2d ||
      std::max(tiles(crop.width), tiles(crop.height)) > limits.max_workgroups_per_dimension ||
      std::max(tiles(source.width), tiles(source.height)) > limits.max_workgroups_per_dimension) {
    return base::fail(base::ErrorKind::kUnsupported, "Preview exceeds GPU texture limits");
  }
  return {};
}

void open_present_scopes(GpuDevice& gpu) {
  gpu.push_error_scope(GpuErrorFilter::kValidation);
  gpu.push_error_scope(GpuErrorFilter::kInternal);
  gpu.push_error_scope(GpuErrorFilter::kOutOfMemory);
}

std::optional<std::string> close_present_scopes(GpuDevice& gpu) {
  std::optional<std::string> caught;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> e = gpu.pop_error_scope();
    if (e && !caught) caught = std::move(e);
  }
  // Runs once every scope is popped, so clearing happens outside them. The caught text then
  // replaces the present's own result, even a successful one.
  if (caught) gpu.clear_caches();
  return caught;
}

}  // namespace trevanoke::engine
