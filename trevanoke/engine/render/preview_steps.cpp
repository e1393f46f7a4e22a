#include "trevanoke/engine/render/preview_steps.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/retouch/noise_reduction.h"

namespace trevanoke::engine {

namespace {

// The services the steps hold on to: the given ones with the photo-level noise reduction in the
// retouch layer where they bring none, so every preview and quality render reduces noise.
struct DenoisingServices {
  RenderServices render;
  std::optional<RenderServices> hdr;
};

RenderServices with_noise_reduction(const RenderServices& services) {
  RenderServices out = services;
  if (!out.noise_reduction) out.noise_reduction = noise_reduction_step();
  if (!out.retouch_cache) out.retouch_cache = shared_retouch_cache();
  return out;
}

}  // namespace

PreviewSteps engine_preview_steps(const RenderServices& given, const RenderServices* given_hdr) {
  auto held = std::make_shared<DenoisingServices>(DenoisingServices{with_noise_reduction(given)});
  if (given_hdr != nullptr) held->hdr.emplace(with_noise_reduction(*given_hdr));
  const std::shared_ptr<const DenoisingServices> services = held;
  const RenderServices& render = services->render;
  const RenderServices* hdr = services->hdr ? &*services->hdr : nullptr;
  PreviewSteps steps;
  steps.profiles = &render.profiles;
  steps.render_quality = [services](const RenderPhoto& photo, const model::Recipe& recipe,
                                    const Geometry& geometry,
                                    const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
                                    const PreviewView& view, OutputSpace space,
                                    const base::CancelFlag* cancel, RenderContext& context) {
    return render_quality({.photo = photo,
                           .recipe = recipe,
                           .geometry = geometry,
                           .denoised = denoised,
                           .long_edge = view.long_edge,
                           .region = view.region,
                           .space = space,
                           .cancel = cancel,
                           .context = &context},
                          services->render);
  };
  steps.render_from_reduced_copy = [services](const RenderPhoto& copy, const RenderPhoto& photo,
                                              const model::Recipe& recipe, const ReducedView& view,
                                              const base::CancelFlag* cancel,
                                              RenderContext& context) {
    return render_from_reduced_copy(copy, photo, recipe, view, cancel, context, services->render);
  };
  steps.gpu_develop_possible = [&profiles = render.profiles](const model::Recipe& recipe,
                                                             const RenderPhoto& photo, bool hdr) {
    return gpu_develop_possible(recipe, photo, hdr, profiles);
  };
  steps.gpu_view_possible = [&profiles = render.profiles](const model::Recipe& recipe,
                                                          const RenderPhoto& photo, bool hdr) {
    return gpu_view_possible(recipe, photo, hdr, profiles);
  };
  steps.apply_retouch_layers = [services](
                                   const RenderPhoto& photo, const model::Recipe& recipe,
                                   const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
                                   const base::CancelFlag* cancel, GpuStageState* stages,
                                   PreviewGpuContext*, bool) -> base::Result<RetouchedPhoto> {
    TREVANOKE_ASSIGN_OR_RETURN(
        RenderPhoto retouched,
        retouched_photo(photo, recipe, denoised, cancel, services->render.noise_reduction,
                        services->render.retouch_cache.get(), &services->render.assets, stages));
    return RetouchedPhoto{std::make_shared<const RenderPhoto>(std::move(retouched))};
  };
  const model::ProfileServices& profiles = render.profiles;
  steps.hdr_master_possible = [&profiles](const model::Recipe& recipe, const RenderPhoto& photo) {
    const HdrMasterPhoto master = hdr_master_photo(photo);
    return hdr_master_possible(recipe, master.hdr_source, master.rendered(), profiles);
  };
  steps.resolve_profile_and_baseline_gain = [&profiles](model::Recipe& recipe,
                                                        const RenderPhoto& photo) {
    return base::Result<float>(
        resolve_profile_and_baseline_gain(recipe, hdr_master_photo(photo), profiles));
  };
  if (hdr == nullptr) return steps;
  steps.make_hdr_copy =
      [services, hdr](const RenderPhoto& photo, uint32_t target, float gain,
                      const base::CancelFlag*) -> base::Result<std::shared_ptr<const RenderPhoto>> {
    HdrMasterPhoto master = hdr_master_photo(photo);
    if (target > 0 && master.photo.tone != nullptr && master.photo.tone->pixels != nullptr) {
      TREVANOKE_ASSIGN_OR_RETURN(
          const PhotoWithLight reduced,
          reduce_camera_image_with_light({master.photo.tone->pixels, master.light}, target));
      const float scale = photo.developed ? photo.developed->image.scale_factor : 1.0f;
      master.photo = with_pixels(photo, reduced.pixels, scale);
      master.light = reduced.light;
    }
    TREVANOKE_ASSIGN_OR_RETURN(HdrMasterPhoto lit,
                               use_hdr_file_light(master, gain, rendered_tone_inverse()));
    return std::make_shared<const RenderPhoto>(std::move(lit.photo));
  };
  steps.render_hdr_master =
      [services, hdr](const RenderPhoto& photo, const model::Recipe& recipe,
                      const PreviewView& view,
                      const std::shared_ptr<const decode::DevelopedPhoto>& denoised, float,
                      const base::CancelFlag* cancel) -> base::Result<FloatRgbImage> {
    const HdrMasterPhoto master = hdr_master_photo(photo);
    base::Result<HdrMasterPixels> pixels =
        view.region || view.long_edge == 0
            ? render_hdr_defringe(master, recipe, denoised, HdrView{0, view.region}, true, cancel,
                                  *hdr)
            : render_hdr_master_preview(master, recipe, denoised,
                                        static_cast<int32_t>(std::min<uint32_t>(
                                            view.long_edge, std::numeric_limits<int32_t>::max())),
                                        cancel, *hdr);
    if (!pixels) return std::unexpected(std::move(pixels).error());
    return std::move(pixels->image);
  };
  return steps;
}

}  // namespace trevanoke::engine
