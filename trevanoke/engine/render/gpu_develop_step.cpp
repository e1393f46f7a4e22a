#include "trevanoke/engine/render/gpu_develop_step.h"

#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/tone/pixel_params.h"

namespace trevanoke::engine {

GpuDevelopStep gpu_develop_step(std::shared_ptr<GpuDevelopContext> develop,
                                PreviewGpuContext& preview) {
  return [develop = std::move(develop),
          &preview](const GpuDevelopRequest& r) -> std::optional<FloatRgbImage> {
    if (develop == nullptr || develop->off || preview.off || r.samples == nullptr ||
        r.stages == nullptr || r.setup == nullptr || r.recipe == nullptr) {
      return std::nullopt;
    }
    std::optional<PixelParams> params =
        assemble_pixel_params(*r.recipe, *r.stages, *r.setup);
    if (!params) return std::nullopt;
    params->render_space = static_cast<std::uint8_t>(r.space);
    std::span<const LocalVector> adjustments;
    if (r.masks != nullptr && r.masks->mask_count() > 0) {
      adjustments = r.masks->adjustments();
      attach_develop_masks(*params, r.masks->packed(), adjustments, r.wb_slopes);
    }
    if (develop_program_declines(*r.stages, *params, adjustments)) return std::nullopt;
    const RegionSamples& s = *r.samples;
    // Without an owner the buffers are made for this render only.
    std::shared_ptr<const void> owner =
        r.owner ? r.owner : std::shared_ptr<const void>(std::make_shared<int>(0));
    const CpuRegion region{owner, s.samples, s.positions, s.width, s.height};
    std::optional<std::vector<float>> pixels =
        develop_region_on_gpu(*develop, region, *params, r.cancel);
    if (develop->off) {
      preview.off = true;
      preview.last_error = develop->gpu_error;
    }
    if (!pixels) return std::nullopt;
    preview.gpu_used = 1;
    FloatRgbImage out;
    out.width = s.width;
    out.height = s.height;
    out.pixels.resize(pixels->size() / 3);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      out.pixels[i] = {(*pixels)[3 * i], (*pixels)[3 * i + 1], (*pixels)[3 * i + 2]};
    }
    return out;
  };
}

std::shared_ptr<GpuDevelopContext> make_gpu_develop_context(const gpu::Device& device) {
  auto context = std::make_shared<GpuDevelopContext>();
  context->device = device;
  return context;
}

}  // namespace trevanoke::engine
