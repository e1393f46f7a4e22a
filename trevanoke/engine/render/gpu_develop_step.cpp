/*
 * Builds the pixel parameters for a develop on the GPU and wraps the develop in a callable the
 * renderer can try first. The callable checks the device and the request, has gpu_pixel_params
 * flatten recipe, stages and masks, then runs the region and repacks the floats into pixels. An
 * empty result means the caller develops by other means. The lambda holds the PreviewGpu by
 * reference and writes its failure and used marks there.
 */
#include "trevanoke/engine/render/gpu_develop_step.h"

#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/engine/tone/pixel_params.h"

namespace trevanoke::engine {

std::optional<PixelParams> gpu_pixel_params(const model::Recipe& recipe, const PixelStages& stages,
                                            const ProfileRenderSetup& setup, OutputSpace space,
                                            const MaskWeights* masks,
                                            const std::array<float, 6>& wb_slopes) {
  std::optional<PixelParams> params = assemble_pixel_params(recipe, stages, setup);
  if (!params) return std::nullopt;
  params->render_space = static_cast<std::uint8_t>(space);
  std::span<const LocalVector> adjustments;
  // With no masks the span stays empty, so the decline check below sees no local vectors.
  if (masks != nullptr && masks->mask_count() > 0) {
    adjustments = masks->adjustments();
    attach_develop_masks(*params, masks->packed(), adjustments, wb_slopes);
  }
  if (develop_program_declines(stages, *params, adjustments)) return std::nullopt;
  return params;
}

GpuDevelopStep gpu_develop_step(PreviewGpu& gpu) {
  return [&gpu](const GpuDevelopRequest& r) -> std::optional<FloatRgbImage> {
    // The cast gives null both for a missing device and for one of another type.
    auto* device = dynamic_cast<VulkanPreviewDevice*>(gpu.device.get());
    if (device == nullptr || !gpu.on() || r.samples == nullptr || r.stages == nullptr ||
        r.setup == nullptr || r.recipe == nullptr) {
      return std::nullopt;
    }
    GpuContext& context = device->context();
    const std::optional<PixelParams> params =
        gpu_pixel_params(*r.recipe, *r.stages, *r.setup, r.space, r.masks, r.wb_slopes);
    if (!params) return std::nullopt;
    const RegionSamples& s = *r.samples;
    // Without an owner the buffers are made for this render only.
    std::shared_ptr<const void> owner =
        r.owner ? r.owner : std::shared_ptr<const void>(std::make_shared<int>(0));
    const CpuRegion region{owner, s.samples, s.positions, s.width, s.height};
    std::optional<std::vector<float>> pixels =
        develop_region_on_gpu(context, region, *params, r.cancel);
    // Tested before the pixels, so a context that went off during the run is recorded even when no
    // result came back.
    if (!context.on()) {
      keep_present_failure(gpu.context,
                           base::make_error(base::ErrorKind::kOther,
                                            context.gpu_error.value_or("The GPU was turned off")),
                           nullptr);
    }
    if (!pixels) return std::nullopt;
    gpu.context.gpu_used = 1;
    FloatRgbImage out;
    out.width = s.width;
    out.height = s.height;
    // Three floats make one pixel: 12 floats give 4 pixels, and pixel 2 reads floats 6 to 8.
    out.pixels.resize(pixels->size() / 3);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      out.pixels[i] = {(*pixels)[3 * i], (*pixels)[3 * i + 1], (*pixels)[3 * i + 2]};
    }
    return out;
  };
}

}  // namespace trevanoke::engine
