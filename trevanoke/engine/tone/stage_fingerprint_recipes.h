// Stage fingerprints: reduced recipes that keep only the develop settings deciding one stage's
// result (the photo stages, the colour setup, the tone stage), so an edit of anything else
// leaves that stage's cached result valid.
#pragma once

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

}  // namespace trevanoke::engine
