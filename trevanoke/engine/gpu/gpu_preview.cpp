#include "trevanoke/engine/gpu/gpu_preview.h"

#include <algorithm>

namespace trevanoke::engine {
namespace {

std::uint64_t tiles(std::uint64_t n) {
  return (n + 15) / 16;
}

}  // namespace

base::Result<PresentedFrame> present_hdr_preview_on_gpu(GpuDevice* gpu, const DevelopSource& source,
                                                        const PixelParams& params,
                                                        const model::Recipe& display,
                                                        const HdrPresentOptions* options,
                                                        const PreviewCrop& crop,
                                                        const base::CancelFlag& cancel) {
  if (gpu == nullptr || !gpu->on()) {
    return base::fail(base::ErrorKind::kUnsupported, "The GPU is not available");
  }
  if (!(params.at(slot::HDR) >= 0.0f)) {
    return base::fail(base::ErrorKind::kInvalid, "Not an HDR master's parameters");
  }
  const std::size_t profile_len = params.profile_tables ? params.profile_tables->tables.size() : 0;
  return present_in_error_scopes(
      *gpu, source, params.tables.size(), profile_len, crop, cancel,
      [&] { return gpu->present_hdr(source, params, display, options, crop, cancel); });
}

base::Result<PresentedFrame> present_in_error_scopes(
    GpuDevice& gpu, const DevelopSource& source, std::size_t own_tables, std::size_t profile_tables,
    const PreviewCrop& crop, const base::CancelFlag& cancel,
    const std::function<base::Result<PresentedFrame>()>& present) {
  TREVANOKE_TRY(gpu.check_develop_region(source, own_tables, profile_tables, cancel));
  const std::uint64_t right = std::uint64_t{crop.x} + crop.width;
  const std::uint64_t bottom = std::uint64_t{crop.y} + crop.height;
  if (crop.width == 0 || crop.height == 0 || right > source.width || bottom > source.height) {
    return base::fail(base::ErrorKind::kInvalid, "Invalid preview crop");
  }
  const GpuLimits limits = gpu.limits();
  if (std::max(crop.width, crop.height) > limits.max_texture_2d ||
      std::max(tiles(crop.width), tiles(crop.height)) > limits.max_workgroups_per_dimension ||
      std::max(tiles(source.width), tiles(source.height)) > limits.max_workgroups_per_dimension) {
    return base::fail(base::ErrorKind::kUnsupported, "Preview exceeds GPU texture limits");
  }
  gpu.push_error_scope(GpuErrorFilter::kValidation);
  gpu.push_error_scope(GpuErrorFilter::kInternal);
  gpu.push_error_scope(GpuErrorFilter::kOutOfMemory);
  base::Result<PresentedFrame> presented = present();
  std::optional<std::string> caught;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> e = gpu.pop_error_scope();
    if (e && !caught) caught = std::move(e);
  }
  if (caught) {
    gpu.clear_caches();
    return base::fail(base::ErrorKind::kOther, *caught);
  }
  return presented;
}

}  // namespace trevanoke::engine
