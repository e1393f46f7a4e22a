#include "trevanoke/engine/render/stage_render.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/export_sampling.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/gpu_develop_step.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/stage_fingerprint.h"
#include "trevanoke/engine/render/stages/stage.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"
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

namespace {

// The checks every present step makes first (the develop region, "Invalid preview crop" for an
// empty crop or output size or one outside the region, the texture and dispatch limits), then
// the step under the device's validation, internal and out-of-memory scopes; an error a scope
// caught becomes the answer.
template <class T, class Step>
base::Result<T> checked_present(PreviewGpuDevice& device, const PresentRequest& request,
                                const base::CancelFlag& cancel, Step&& step) {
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
  TREVANOKE_TRY(check_present_region(device, request.source, own, profile, crop, cancel));
  open_present_scopes(device);
  base::Result<T> presented = step();
  if (std::optional<std::string> caught = close_present_scopes(device)) {
    return base::fail(base::ErrorKind::kOther, *caught);
  }
  return presented;
}

}  // namespace

base::Result<PresentedFrame> present_preview_on_gpu(PreviewGpuDevice& device,
                                                    const PresentRequest& request,
                                                    const base::CancelFlag& cancel) {
  return checked_present<PresentedFrame>(device, request, cancel,
                                         [&] { return device.present_sdr(request, cancel); });
}

base::Result<PresentedFrame> present_threshold_on_gpu(PreviewGpuDevice& device,
                                                      const PresentRequest& request,
                                                      const base::CancelFlag& cancel) {
  return checked_present<PresentedFrame>(device, request, cancel,
                                         [&] { return device.present_threshold(request, cancel); });
}

base::Result<PresentedFrame> present_window_on_gpu(PreviewGpuDevice& device,
                                                   const PresentRequest& request,
                                                   const base::CancelFlag& cancel) {
  return checked_present<PresentedFrame>(device, request, cancel,
                                         [&] { return device.present_window(request, cancel); });
}

base::Result<FloatRgbImage> present_master_on_gpu(PreviewGpuDevice& device,
                                                  const PresentRequest& request,
                                                  const base::CancelFlag& cancel) {
  return checked_present<FloatRgbImage>(device, request, cancel,
                                        [&] { return device.present_master(request, cancel); });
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

namespace {

bool any_active_mask(std::span<const model::MaskGroup> masks) {
  return std::any_of(masks.begin(), masks.end(),
                     [](const model::MaskGroup& g) { return is_active_mask(g); });
}

// The sampling header of the expanded region: the photo's pixel size, the geometry's slots, the
// lens model's slots and tables (the export's sampling vector, shared), the photo's X-Trans flag,
// then the region and pre-blur sigma (the device fills the coverage slots from the mask it binds).
std::vector<float> sampling_header(const RenderPhoto& photo, const Geometry& geometry,
                                   const Sampler* sampler, const RenderRegion& expanded,
                                   float spread) {
  const gpu::ExportSamplingPhoto sampled{static_cast<uint32_t>(photo.tone->pixels->width()),
                                         static_cast<uint32_t>(photo.tone->pixels->height()),
                                         photo.xtrans, nullptr};
  std::vector<float> header = gpu::export_sampling_params(geometry, sampler, sampled);
  header[4] = static_cast<float>(expanded.left);
  header[5] = static_cast<float>(expanded.top);
  header[6] = static_cast<float>(expanded.width);
  header[7] = static_cast<float>(expanded.height);
  header[8] = spread;
  return header;
}

// The develop program's parameters of an HDR master's stages in the space: none when they
// cannot be built or the program declines them.
std::optional<PixelParams> hdr_stage_params(const model::Recipe& recipe,
                                            const RegionDevelop& develop, OutputSpace space) {
  std::optional<PixelParams> params = hdr_pixel_params(recipe, develop.stages, develop.setup);
  if (!params) return std::nullopt;
  params->render_space = static_cast<uint8_t>(space);
  if (develop_program_declines(develop.stages, *params, {})) return std::nullopt;
  return params;
}

}  // namespace

const base::CancelFlag& flag_or_idle(const base::CancelFlag* cancel) {
  static const base::CancelFlag kIdle;
  return cancel != nullptr ? *cancel : kIdle;
}

base::Result<std::optional<RenderOutput>> render_gpu_view(
    const RenderPhoto& photo, const model::Recipe& recipe, const Geometry& geometry,
    const PreviewView& view, const base::CancelFlag* cancel, RenderContext& context,
    const RenderServices& services) {
  using Answer = std::optional<RenderOutput>;
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  const uint32_t out_w = geometry.out[0], out_h = geometry.out[1];
  TREVANOKE_ASSIGN_OR_RETURN(const RenderRegion asked, checked_view_region(view, out_w, out_h));
  const uint32_t long_side = std::max(out_w, out_h);
  if (!view.region && view.long_edge != 0 && view.long_edge < long_side) {
    const ResizeTarget scaled = resize_target(out_w, out_h, view.long_edge);
    if (scaled.width != out_w || scaled.height != out_h) return Answer();
  }
  // The denoised copy stands for the retouched photo only when the retouch layer does nothing
  // else: spots, red-eye and the infrared-dust step are the CPU quality render's.
  const SharedPhoto& denoised = context.gpu_stages.denoised;
  if (context.preview == nullptr || !context.preview->on() || denoised == nullptr ||
      !denoised->pixels || context.gpu_stages.present_resources == nullptr ||
      !recipe.retouch.empty() || !recipe.red_eye.empty() || recipe.infrared_dust.enabled) {
    return Answer();
  }
  RenderPhoto source = photo;
  source.tone = denoised;
  // The margin and inner record of the quality render's own plan.
  const stages::StagePlan plan(recipe, stages::RenderKind::kQuality, source.pixel_scale(),
                               static_cast<uint8_t>(context.stage_space()));
  const RenderRegion expanded = expand_region(asked, plan.border(), out_w, out_h);
  StageRenderRequest request;
  request.source = &source;
  request.photo = &source;
  request.geometry = &geometry;
  request.expanded = expanded;
  request.inner = {asked.left - expanded.left, asked.top - expanded.top, asked.width, asked.height};
  request.expanded_x = expanded.left;
  request.expanded_y = expanded.top;
  request.out_width = out_w;
  request.out_height = out_h;
  request.radius_pixels = plan.setup().radius_pixels;
  request.pixel_scale = plan.setup().pixel_scale;
  request.recipe = &recipe;
  request.cancel = cancel;
  return render_stages(context, request, services);
}

base::Result<std::optional<model::ValidRecipe>> stage_render_gate(RenderContext& context,
                                                                  const StageRenderRequest& request,
                                                                  const RenderServices& services) {
  using Answer = std::optional<model::ValidRecipe>;
  // A display (or a judge-only render) and a GPU that is on.
  const bool judge_only = context.present_without_display;
  if (context.preview == nullptr || (context.display == nullptr && !judge_only) ||
      !context.preview->on()) {
    return Answer();
  }
  PreviewGpu& gpu = *context.preview;
  const GpuLimits limits = gpu.device->limits();
  // Room for the photo.
  const RenderPhoto* photo = request.source != nullptr ? request.source : request.photo;
  if (photo == nullptr || photo->tone == nullptr || !photo->tone->pixels ||
      request.photo == nullptr || request.geometry == nullptr || request.recipe == nullptr) {
    return Answer();
  }
  const uint64_t pixels = uint64_t{photo->tone->pixels->width()} * photo->tone->pixels->height();
  const uint64_t mask_bytes = photo->coverage ? photo->coverage->cells.size() : 0;
  if (!photo_fits_device(pixels, mask_bytes, limits)) return Answer();
  // The preview's own limits, and no second marker.
  if (!preview_fits_gpu_limits(gpu.on(), limits, request.expanded.width, request.expanded.height,
                               request.inner.width, request.inner.height, judge_only) ||
      gpu.second_marker) {
    return Answer();
  }
  // The recipe without sharpening must validate.
  TREVANOKE_ASSIGN_OR_RETURN(model::ValidRecipe unsharpened,
                             model::ValidRecipe::unsharpened(*request.recipe));
  // The develop shader renders the recipe (an HDR render's when the per-pixel develop alone
  // gives its master), and no mask needs the CPU.
  if (!gpu_develop_possible(*unsharpened, *request.photo, context.hdr, services.profiles)) {
    return Answer();
  }
  return Answer(std::move(unsharpened));
}

namespace {

// The HDR present of the region sampled on the device by the renderer's present mode: 0 the
// limited master read back (HDR pixels for the CPU view), 1 the threshold view of the GPU
// record's side, headroom and HDR display mode (a frame), 2 the window frame at the display
// headroom with the renderer's presentation options (an HDR master). A judge-only render, CPU
// samples and a step that fails (under the present policy) are not handled.
base::Result<std::optional<RenderOutput>> present_hdr_stage(const RenderContext& context,
                                                            PresentRequest& present,
                                                            const base::CancelFlag* cancel) {
  using Answer = std::optional<RenderOutput>;
  PreviewGpu& gpu = *context.preview;
  if (context.present_without_display || !present.source.resident_photo) return Answer();
  PreviewGpuDevice& device = *gpu.device;
  const base::CancelFlag& flag = flag_or_idle(cancel);
  present.peak = context.peak;
  present.headroom = gpu.headroom;
  if (gpu.present_mode == 0) {
    std::optional<FloatRgbImage> master = run_present_step<FloatRgbImage>(
        gpu, cancel, [&] { return present_master_on_gpu(device, present, flag); });
    if (!master) return Answer();
    return Answer(RenderOutput(OutputHdrPixels{std::move(*master)}));
  }
  if (gpu.present_mode == 1) {
    present.threshold_side = gpu.threshold_side;
    present.hdr_display_mode = gpu.hdr_display_mode.value_or(0);
    std::optional<PresentedFrame> view = run_present_step<PresentedFrame>(
        gpu, cancel, [&] { return present_threshold_on_gpu(device, present, flag); });
    if (!view) return Answer();
    return Answer(box_gpu_frame_output(std::move(*view)));
  }
  present.present_options = context.present_options;
  std::optional<PresentedFrame> frame = run_present_step<PresentedFrame>(
      gpu, cancel, [&] { return present_window_on_gpu(device, present, flag); });
  if (!frame) return Answer();
  return Answer(box_gpu_hdr_output(std::move(*frame)));
}

}  // namespace

base::Result<std::optional<RenderOutput>> present_stage(
    RenderContext& context, const StageRenderRequest& request, const PixelParams& params,
    std::shared_ptr<const RegionSamples> samples) {
  using Answer = std::optional<RenderOutput>;
  PreviewGpu& gpu = *context.preview;
  const RenderRegion& expanded = request.expanded;
  const RenderRegion& inner = request.inner;
  const bool judge_only = context.present_without_display;
  const std::size_t tables =
      params.tables.size() + (params.profile_tables ? params.profile_tables->tables.size() : 0);
  if (!gpu.on() || !present_fits_device(expanded.width, expanded.height, tables, inner.width,
                                        inner.height, judge_only, gpu.device->limits())) {
    return Answer();
  }
  const base::CancelFlag& cancel = flag_or_idle(request.cancel);
  PresentRequest present;
  present.source = {expanded.width, expanded.height, samples == nullptr};
  present.samples = std::move(samples);
  present.params = &params;
  present.recipe = request.recipe;
  present.inner = {inner.left,         inner.top,          inner.width,
                   inner.height,       request.expanded_x, request.expanded_y,
                   request.out_width,  request.out_height, request.radius_pixels,
                   request.pixel_scale};
  present.display = context.display;
  present.threshold_side = context.threshold_side;
  present.judge = context.judge;
  if (context.hdr) return present_hdr_stage(context, present, request.cancel);
  if (judge_only) {
    std::optional<Histogram> counts = run_present_step<Histogram>(
        gpu, request.cancel, [&] { return gpu.device->judge(present, cancel); });
    if (!counts) return Answer();
    OutputHistogram out;
    *out.counts = *counts;
    return Answer(RenderOutput(std::move(out)));
  }
  // A threshold view writes the judged side's view in place of the photo.
  std::optional<PresentedFrame> frame = run_present_step<PresentedFrame>(gpu, request.cancel, [&] {
    return present.threshold_side ? present_threshold_on_gpu(*gpu.device, present, cancel)
                                  : present_preview_on_gpu(*gpu.device, present, cancel);
  });
  if (!frame) return Answer();
  return Answer(box_gpu_frame_output(std::move(*frame)));
}

base::Result<std::optional<RenderOutput>> render_stages(RenderContext& context,
                                                        const StageRenderRequest& request,
                                                        const RenderServices& services) {
  using Answer = std::optional<RenderOutput>;
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<model::ValidRecipe> unsharpened,
                             stage_render_gate(context, request, services));
  if (!unsharpened) return Answer();
  // An HDR master is developed on the device from the render's own photo: the CPU master of a
  // reduced view is rendered from a copy at twice its size and resized keeping the highlights,
  // which a reduced copy or pyramid level sampled at the view's size does not give.
  if (context.hdr && request.source != nullptr && request.source != request.photo) {
    return Answer();
  }
  const model::Recipe& stage = **unsharpened;
  const RenderPhoto* photo = request.source != nullptr ? request.source : request.photo;
  // The paths checked against the CPU render: no masks or Texture (the render loop over the
  // measurement copy takes those, sampled on the CPU). Lens corrections and the transparency
  // mask are sampled on the device as the CPU samples them.
  if (any_active_mask(stage.masks) || stage.effects.texture != 0.0f) return Answer();
  // The reduced copies and the tone stage as the CPU develop of the region builds them.
  TREVANOKE_ASSIGN_OR_RETURN(
      const std::optional<MeasurementCopy> measured,
      build_measurement_copy(photo->tone, *request.recipe, request.pixel_scale, request.cancel,
                             &context.stages.stages));
  if (!measured || measured->texture_photo) return Answer();
  const base::Result<RegionDevelop> develop = region_develop(
      *photo, &*measured, stage, nullptr, PixelTap::kFinished, context.stage_space(), services);
  if (!develop) return Answer();
  const std::optional<PixelParams> params =
      context.hdr ? hdr_stage_params(stage, *develop, context.stage_space())
                  : gpu_pixel_params(stage, develop->stages, develop->setup, context.stage_space(),
                                     nullptr, {});
  if (!params) return Answer();
  // The key and the sampling header of the expanded region; the photo made resident and the
  // region sampled there.
  const RenderRegion& expanded = request.expanded;
  const PreviewRegion region{expanded.left, expanded.top, expanded.width, expanded.height};
  const StageInput key =
      stage_input_with(0, photo->identity(), stage, *request.geometry, region, request.spread);
  const std::optional<Sampler> sampler = render_sampler(*photo, stage, services);
  const std::vector<float> header = sampling_header(
      *photo, *request.geometry, sampler ? &*sampler : nullptr, expanded, request.spread);
  const std::size_t tables =
      params->tables.size() + (params->profile_tables ? params->profile_tables->tables.size() : 0);
  if (!context.preview->on() ||
      !present_fits_device(expanded.width, expanded.height, tables, request.inner.width,
                           request.inner.height, context.present_without_display,
                           context.preview->device->limits()) ||
      !context.preview->device->sample_resident_region(key, photo->tone, photo->coverage, header,
                                                       flag_or_idle(request.cancel))) {
    return Answer();
  }
  return present_stage(context, request, *params, nullptr);
}

std::optional<FloatRgbImage> finish_preview_on_preview_gpu(PreviewGpu& gpu,
                                                           const FloatRgbImage& pixels,
                                                           const model::Recipe& recipe, float sigma,
                                                           uint32_t long_edge) {
  if (!gpu.on()) return std::nullopt;
  base::Result<std::optional<FloatRgbImage>> finished =
      gpu.device->finish_preview(pixels, recipe, sigma, long_edge, nullptr);
  // A failure that turned the device off is the GPU's failure.
  if (!finished) {
    keep_present_failure(gpu.context, finished.error(), nullptr);
    return std::nullopt;
  }
  if (*finished) gpu.context.gpu_used = 1;
  return std::move(*finished);
}

}  // namespace trevanoke::engine
