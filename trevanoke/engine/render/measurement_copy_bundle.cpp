/*
 * Gathers the recipe clone, textured photo and reduced copies that a CPU stage render reads into
 * one value. The textured photo is made first, so its error returns before any reduction starts,
 * and with Texture at 0 that field stays null.
 */
#include "trevanoke/engine/render/measurement_copy_bundle.h"

namespace trevanoke::engine {

base::Result<std::optional<MeasurementCopy>> build_measurement_copy(const SharedPhoto& photo,
                                                                    const model::Recipe& recipe,
                                                                    float pixel_scale,
                                                                    const base::CancelFlag* cancel,
                                                                    StageCache* cache) {
  MeasurementCopy copy;
  copy.recipe = model::clone_recipe(recipe);
  if (recipe.effects.texture != 0.0f) {
    TREVANOKE_ASSIGN_OR_RETURN(
        copy.texture_photo,
        cached_texture_photo(photo, recipe.effects.texture, pixel_scale, cancel, cache));
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<ReducedCopies> reduced,
      stage_cache_reduced_copies(nullptr, photo, photo, photo, recipe, cache, cancel));
  // An empty optional is a success value, not an error, so callers must test it separately from
  // the result, as render_measurement_pixels does.
  if (!reduced) return std::optional<MeasurementCopy>();
  copy.photo = photo;
  copy.second_copy = reduced->second;
  copy.measurement_copy = reduced->measurement;
  if (cache != nullptr) copy.tone_results = cache->tone_results;
  copy.pixel_scale = pixel_scale;
  return std::optional<MeasurementCopy>(std::move(copy));
}

}  // namespace trevanoke::engine
