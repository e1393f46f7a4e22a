// Stage fingerprints: reduced recipes that keep only the develop settings deciding one stage's
// result (the photo stages, the colour setup, the tone stage), so an edit of anything else
// leaves that stage's cached result valid.
#pragma once

#include <memory>

#include "trevanoke/engine/render/preview_render_loop.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// Each field is the default recipe with the settings its stage reads copied from the recipe.
// Compared with the recipe equality: floats by value (0 equals −0, a NaN equals nothing), the
// camera profile by its contents.
struct StageFingerprintRecipes {
  // Lens corrections, geometry (crop, straighten angle, transform, Upright, rotation, flips),
  // noise reduction and AI Denoise, and the lens-vignette and noise-detail effects.
  model::Recipe photo;
  // Negative conversion, camera profile and amount, camera exposure, white balance, and the
  // calibration and shadow tint effects.
  model::Recipe color;
  // `color`, and with a negative conversion also the geometry and lens switches.
  model::Recipe tone;
};

StageFingerprintRecipes stage_fingerprint(const model::Recipe& recipe);
model::Recipe color_fingerprint(const model::Recipe& recipe);

// A stage-input key over one fingerprint recipe: the `photo` fingerprint is what the stage
// inputs, the stage results and the mask weights compare.
class RecipeFingerprint final : public StageFingerprint {
 public:
  explicit RecipeFingerprint(model::Recipe recipe) : recipe_(std::move(recipe)) {}
  bool equals(const StageFingerprint& other) const override;
  const model::Recipe& recipe() const { return recipe_; }

 private:
  model::Recipe recipe_;
};

// The `photo` fingerprint of a recipe as a stage-input key (the preview services'
// `stage_fingerprint`).
std::shared_ptr<const StageFingerprint> photo_stage_fingerprint(const model::Recipe& recipe);

}  // namespace trevanoke::engine
