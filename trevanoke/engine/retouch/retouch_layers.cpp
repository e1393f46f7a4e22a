/*
 * Takes a photo through dust removal, noise reduction and retouch, keeping the shared photo after
 * each. Each stage starts from the previous one's pointer, so a stage with nothing to do leaves
 * two layers pointing at one object, and comparing those pointers tells whether noise reduction
 * made a new photo. The retouch is painted on a full copy or handed to the caller's cache, with
 * cancellation checked between stages.
 */
#include "trevanoke/engine/retouch/retouch_layers.h"

#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/retouch/heal.h"

namespace trevanoke::engine {

const std::vector<model::RetouchOp>& rendered_spots(const model::Recipe& recipe) {
  // The result is a reference, either to this one empty list or into the recipe, which must then
  // outlive it.
  static const std::vector<model::RetouchOp> kNone;
  return recipe.panels.contains(model::Panel::kSpotRemoval) ? kNone : recipe.retouch;
}

const std::vector<model::RedEyeOp>& rendered_red_eyes(const model::Recipe& recipe) {
  static const std::vector<model::RedEyeOp> kNone;
  return recipe.panels.contains(model::Panel::kRedEye) ? kNone : recipe.red_eye;
}

RetouchFrame retouch_frame_of(const decode::DevelopedPhoto& photo) {
  const decode::PhotoDescription& d = photo.description;
  const auto w = static_cast<uint32_t>(photo.image.pixels.width());
  const auto h = static_cast<uint32_t>(photo.image.pixels.height());
  DefaultCropFacts crop;
  crop.width = w;
  crop.height = h;
  crop.full_width = d.image_size.width != 0 ? d.image_size.width : w;
  crop.full_height = d.image_size.height != 0 ? d.image_size.height : h;
  crop.crop_width = d.default_crop.width;
  crop.crop_height = d.default_crop.height;
  crop.crop_x = d.default_crop.left;
  crop.crop_y = d.default_crop.top;
  return retouch_frame(crop, d.orientation, {w, h});
}

base::Result<SharedDevelopedPhoto> apply_retouch_to_photo(
    const decode::DevelopedPhoto& photo, const std::vector<model::RedEyeOp>& red_eye,
    const std::vector<model::RetouchOp>& retouch, const RetouchFrame& frame,
    model::AssetStore* assets) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<RetouchStep> steps,
                             assets != nullptr
                                 ? build_retouch_steps(red_eye, retouch, frame, *assets)
                                 : build_retouch_steps(red_eye, retouch, frame));
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, copy_photo_pixels(photo));
  decode::DevelopedPhoto copy = photo_with_store(photo, decode::PixelStore(std::move(pixels)));
  // All steps work on the same copy, so a later one starts from what the earlier ones painted.
  for (const RetouchStep& step : steps) heal_clone_patch(step, copy);
  // Painting is over, so the pixels are moved, not copied, into a shared const image.
  if (base::Image3F* dense = copy.image.pixels.dense()) {
    copy.image.pixels =
        decode::PixelStore(std::make_shared<const base::Image3F>(std::move(*dense)));
  }
  return std::make_shared<const decode::DevelopedPhoto>(std::move(copy));
}

base::Result<RetouchLayers> apply_retouch_layers(const RetouchRequest& request) {
  const model::Recipe& recipe = *request.recipe;
  const base::CancelFlag* cancel = request.cancel;
  TREVANOKE_TRY(superseded_if(cancel));
  RetouchLayers layers;
  TREVANOKE_ASSIGN_OR_RETURN(layers.dust_free,
                             infrared_dust_mask(request.photo, recipe.infrared_dust.sensitivity,
                                                recipe.infrared_dust.enabled, cancel));
  layers.denoised = layers.dust_free;
  if (request.noise_reduction) {
    TREVANOKE_TRY(superseded_if(cancel));
    TREVANOKE_ASSIGN_OR_RETURN(
        layers.denoised,
        request.noise_reduction(layers.dust_free, recipe, request.ai_denoise, cancel));
  }
  if (RetouchCache* cache = request.cache) {
    // The generation goes up when noise reduction made a new photo that is not the remembered one.
    // The cache holds it weakly: an expired pointer locks to null, so the next result counts as
    // new.
    if (layers.denoised != layers.dust_free && cache->denoised.lock() != layers.denoised) {
      ++cache->denoise_generation;
    }
    cache->denoised = layers.denoised;
  }
  TREVANOKE_TRY(superseded_if(cancel));
  const std::vector<model::RetouchOp>& spots = rendered_spots(recipe);
  const std::vector<model::RedEyeOp>& eyes = rendered_red_eyes(recipe);
  layers.retouched = layers.denoised;
  // Without a photo there is no description to take a frame from; all three layers are set by now.
  if (layers.denoised == nullptr) return layers;
  const RetouchFrame frame = request.frame ? *request.frame : retouch_frame_of(*layers.denoised);
  if (!spots.empty() || !eyes.empty()) {
    layers.notes = skipped_step_notes(build_plain_retouch_steps(eyes, spots, frame));
  }
  // The cache is called even when both lists are empty, so it also sees a render whose last spot
  // was removed. Without a cache, empty lists leave the denoised object itself as the result.
  if (request.cache != nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(
        layers.retouched, retouch_with_cache(*request.cache, layers.denoised, eyes, spots, frame,
                                             cancel, request.assets));
    layers.change = request.cache->last_change;
  } else if (!spots.empty() || !eyes.empty()) {
    TREVANOKE_ASSIGN_OR_RETURN(
        layers.retouched,
        apply_retouch_to_photo(*layers.denoised, eyes, spots, frame, request.assets));
  }
  return layers;
}

}  // namespace trevanoke::engine
