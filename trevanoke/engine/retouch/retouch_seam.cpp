#include "trevanoke/engine/retouch/retouch_seam.h"

#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine {

base::Result<DustFreePhoto> infrared_dust_mask(const SharedDevelopedPhoto& photo,
                                               float /*sensitivity*/, bool enabled,
                                               const base::CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  // The dust removal itself is not connected yet: a switched-on removal of a photo with an
  // infrared channel is reported as not done.
  return DustFreePhoto{photo, !enabled || !photo || !photo->image.has_infrared};
}

bool has_retouch_operations(const model::Recipe& recipe) {
  const bool spots = !recipe.retouch.empty() && !recipe.panels.contains(model::Panel::kSpotRemoval);
  const bool red_eye = !recipe.red_eye.empty() && !recipe.panels.contains(model::Panel::kRedEye);
  return spots || red_eye;
}

base::Result<RetouchLayers> apply_retouch_layers(const RetouchRequest& request) {
  const model::Recipe& recipe = *request.recipe;
  auto dust = infrared_dust_mask(request.photo, recipe.infrared_dust.sensitivity,
                                 recipe.infrared_dust.enabled, request.cancel);
  if (!dust) return std::unexpected(dust.error());
  RetouchLayers layers;
  layers.dust_free = dust->photo;
  layers.dust_removed = dust->applied;
  layers.denoised = layers.dust_free;
  if (request.noise_reduction) {
    if (is_cancelled(request.cancel)) return std::unexpected(render_superseded());
    auto denoised =
        request.noise_reduction(layers.dust_free, recipe, request.ai_denoise, request.cancel);
    if (!denoised) return std::unexpected(denoised.error());
    layers.denoised = *denoised;
  }
  if (is_cancelled(request.cancel)) return std::unexpected(render_superseded());
  // The spot removals and red-eye corrections are not connected yet: the photo passes through.
  layers.retouched = layers.denoised;
  layers.retouch_applied = !has_retouch_operations(recipe);
  return layers;
}

}  // namespace trevanoke::engine
