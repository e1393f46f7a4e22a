// The clean-up layer every CPU render passes its photo through before developing it (infrared
// dust removal, noise reduction, spot removal and red-eye), as it stands until the dust and
// retouch code is connected: noise reduction runs through the step the caller gives, the other
// steps pass the photo through unchanged, and the result says when the recipe asked for a step
// that was not applied.
#pragma once

#include <functional>
#include <memory>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

using SharedDevelopedPhoto = std::shared_ptr<const decode::DevelopedPhoto>;

// The photo to render from after infrared dust removal. `applied` is false when the removal was
// asked for (switched on) but not done; the photo is then the given one, unchanged.
struct DustFreePhoto {
  SharedDevelopedPhoto photo;
  bool applied = true;
};

// Removes infrared dust when switched on; gives the photo's shared pixels. "Render superseded"
// when cancelled.
base::Result<DustFreePhoto> infrared_dust_mask(const SharedDevelopedPhoto& photo, float sensitivity,
                                               bool enabled, const base::CancelFlag* cancel);

// The noise reduction of the layer, called with the dust-free photo; it gives that photo itself
// when the recipe asks for none. The render services carry it (noise_reduction_step() of
// noise_reduction.h in the production ones).
using NoiseReductionStep = std::function<base::Result<SharedDevelopedPhoto>(
    const SharedDevelopedPhoto& photo, const model::Recipe& recipe,
    const SharedDevelopedPhoto& ai_denoise, const base::CancelFlag* cancel)>;

struct RetouchRequest {
  SharedDevelopedPhoto photo;
  const model::Recipe* recipe = nullptr;
  SharedDevelopedPhoto ai_denoise;  // the AI Denoise copy, or null
  const base::CancelFlag* cancel = nullptr;
  NoiseReductionStep noise_reduction;  // empty: no noise reduction in this layer
};

// The photo after each step; a step with nothing to do hands back its input object itself.
struct RetouchLayers {
  SharedDevelopedPhoto retouched;  // after dust removal, noise reduction and retouch
  SharedDevelopedPhoto denoised;   // after dust removal and noise reduction
  SharedDevelopedPhoto dust_free;  // after dust removal only
  // False when the recipe asks for infrared dust removal that was not done.
  bool dust_removed = true;
  // False when the recipe holds spot removals or red-eye corrections that were not painted in.
  bool retouch_applied = true;
};

// True when the recipe holds spot removals or red-eye corrections.
bool has_retouch_operations(const model::Recipe& recipe);

// Runs the layer: infrared dust, noise reduction, then the retouch steps. "Render superseded"
// when cancelled; the noise reduction's own errors pass through.
base::Result<RetouchLayers> apply_retouch_layers(const RetouchRequest& request);

}  // namespace trevanoke::engine
