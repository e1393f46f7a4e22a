#include "trevanoke/engine/render/stage_render.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/render/stage_fingerprint.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {
namespace {

uint64_t groups(uint64_t n, uint64_t size) {
  return (n + size - 1) / size;
}

constexpr uint64_t kPresentBudget = 1'073'741'824;

}  // namespace

PreviewGpu make_preview_gpu(std::shared_ptr<PreviewGpuDevice> device, std::string reason) {
  PreviewGpu gpu;
  gpu.device = std::move(device);
  gpu.context.device = gpu.device;
  if (gpu.device == nullptr) gpu.reason = std::move(reason);
  return gpu;
}

bool preview_fits_gpu_limits(bool gpu_on, const GpuLimits& limits, uint32_t w, uint32_t h,
                             uint32_t W, uint32_t H, bool judge_only) {
  if (!gpu_on) return false;
  const uint64_t n = uint64_t{w} * h;
  const uint64_t wg = limits.max_workgroups_per_dimension;
  if (12 * n > limits.max_storage_binding_size || 12 * n > limits.max_buffer_size) return false;
  if (44 * n > kPresentBudget) return false;
  if (judge_only) {
    if (groups(W, 64) > wg || groups(H, 64) > wg) return false;
  } else {
    if (std::max(W, H) > limits.max_texture_2d) return false;
    if (groups(W, 16) > wg || groups(H, 16) > wg) return false;
  }
  return groups(w, 16) <= wg && groups(h, 16) <= wg;
}

bool photo_fits_device(uint64_t pixels, uint64_t mask_bytes, const GpuLimits& limits) {
  // 16 bytes a pixel cannot overflow for any pixel count a photo can have (kMaxPlaneBytes).
  const uint64_t bytes = pixels * 16;
  return bytes <= limits.max_storage_binding_size && bytes <= limits.max_buffer_size &&
         mask_bytes <= limits.max_storage_binding_size;
}

base::Result<PresentedFrame> present_preview_on_gpu(PreviewGpuDevice& device,
                                                    const PresentRequest& request,
                                                    const base::CancelFlag& cancel) {
  const InnerRecord& inner = request.inner;
  const std::size_t own = request.params != nullptr ? request.params->tables.size() : 0;
  const std::size_t profile = request.params != nullptr && request.params->profile_tables
                                  ? request.params->profile_tables->tables.size()
                                  : 0;
  if (inner.out_width == 0 || inner.out_height == 0) {
    TREVANOKE_TRY(device.check_develop_region(request.source, own, profile, cancel));
    return base::fail(base::ErrorKind::kInvalid, "Invalid preview crop");
  }
  const PreviewCrop crop{inner.x, inner.y, inner.width, inner.height};
  return present_in_error_scopes(device, request.source, own, profile, crop, cancel,
                                 [&] { return device.present_sdr(request, cancel); });
}

base::Result<RenderRegion> checked_view_region(const PreviewView& view, uint32_t out_width,
                                               uint32_t out_height) {
  const RenderRegion region = view.region.value_or(RenderRegion{0, 0, out_width, out_height});
  const uint64_t right = uint64_t{region.left} + region.width;
  const uint64_t bottom = uint64_t{region.top} + region.height;
  if (region.width == 0 || region.height == 0 || right > out_width || bottom > out_height) {
    return base::fail(base::ErrorKind::kInvalid, "Invalid viewport region");
  }
  return region;
}

std::array<float, 26> geometry_sampling_slots(const Geometry& geometry) {
  std::array<float, 26> s{};
  const auto put = [&](std::size_t slot, float v) { s[slot - 9] = v; };
  for (std::size_t i = 0; i < 4; ++i) put(9 + i, geometry.crop[i]);
  put(13, geometry.oriented[0]);
  put(14, geometry.oriented[1]);
  put(15, geometry.zoom);
  put(16, std::sin(geometry.angle));
  put(17, std::cos(geometry.angle));
  put(18, static_cast<float>(geometry.turns));
  put(19, geometry.flip_x ? 1.0f : 0.0f);
  put(20, geometry.flip_y ? 1.0f : 0.0f);
  for (std::size_t i = 0; i < 4; ++i) put(21 + i, geometry.inset[i]);
  put(25, geometry.homography ? 1.0f : 0.0f);
  if (geometry.homography) {
    for (std::size_t i = 0; i < 9; ++i) put(26 + i, (*geometry.homography)[i]);
  }
  return s;
}

StageInput stage_input_with(uint64_t kind, std::weak_ptr<const void> photo,
                            const model::Recipe& recipe, const Geometry& geometry,
                            const PreviewRegion& region, float spread) {
  StageInput key;
  key.kind = kind;
  key.photo = std::move(photo);
  key.fingerprint = photo_stage_fingerprint(recipe);
  key.out_width = geometry.out[0];
  key.out_height = geometry.out[1];
  key.crop = geometry.crop;
  key.region = region;
  key.spread = spread;
  return key;
}

base::Result<std::optional<RenderOutput>> render_gpu_view(
    PreviewGpu& gpu, const model::Recipe& recipe, const Geometry& geometry, const PreviewView& view,
    const base::CancelFlag* cancel, RenderContext& context) {
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  TREVANOKE_TRY(checked_view_region(view, geometry.out[0], geometry.out[1]));
  const uint32_t long_side = std::max(geometry.out[0], geometry.out[1]);
  if (!view.region && view.long_edge != 0 && view.long_edge < long_side) {
    const ResizeTarget scaled = resize_target(geometry.out[0], geometry.out[1], view.long_edge);
    if (scaled.width != geometry.out[0] || scaled.height != geometry.out[1]) return std::nullopt;
  }
  // The present resources of the GPU-denoised photo are the device's; without them (no device
  // made any in this build) the view is not handled and the CPU quality render runs.
  if (!gpu.on() || context.gpu_stages.present_resources == nullptr) return std::nullopt;
  (void)recipe;
  return std::nullopt;
}

base::Result<std::optional<RenderOutput>> render_stages(
    PreviewGpu& gpu, const StageRenderRequest& request, const StageRenderGate& gate,
    const std::function<bool(const model::Recipe& recipe, bool hdr)>& develop_possible) {
  // A display (or a judge-only render) and a GPU that is on.
  if ((gate.display == nullptr && !gate.present_without_display) || !gpu.on()) {
    return std::nullopt;
  }
  const GpuLimits limits = gpu.device->limits();
  // Room for the photo.
  const RenderPhoto* photo = request.source != nullptr ? request.source : request.photo;
  if (photo == nullptr || photo->tone == nullptr) return std::nullopt;
  const uint64_t pixels = uint64_t{photo->tone->width()} * photo->tone->height();
  if (!photo_fits_device(pixels, 0, limits)) return std::nullopt;
  // The preview's own limits, and no second marker.
  if (!preview_fits_gpu_limits(gpu.on(), limits, request.expanded.width, request.expanded.height,
                               request.inner.width, request.inner.height,
                               gate.present_without_display) ||
      gpu.second_marker) {
    return std::nullopt;
  }
  // The recipe without sharpening must validate.
  if (request.recipe == nullptr) return std::nullopt;
  model::Recipe copy = *request.recipe;
  copy.sharpening = 0.0f;
  TREVANOKE_TRY(model::validate_recipe(copy));
  // The develop shader renders the recipe, and no mask needs the CPU.
  if (!develop_possible || !develop_possible(copy, gate.hdr) || masks_need_cpu(copy.masks)) {
    return std::nullopt;
  }
  // The develop parameters, the resident sampling and the present passes are the GPU code's;
  // the device interface of this build offers none of them, so the render is not handled here.
  return std::nullopt;
}

}  // namespace trevanoke::engine
