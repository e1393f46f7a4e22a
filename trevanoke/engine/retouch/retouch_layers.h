// The clean-up layer every CPU render passes its photo through before developing it: infrared
// dust removal, then noise reduction, then the recipe's spot removals and red-eye corrections,
// with the photo after each step. A caller that keeps a `RetouchCache` gets the retouched photo
// updated incrementally between renders. This build has no GPU device, so every step runs on
// the CPU.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/retouch/infrared_dust.h"
#include "trevanoke/engine/retouch/retouch_cache.h"
#include "trevanoke/engine/retouch/retouch_steps.h"
#include "trevanoke/model/recipe.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::engine {

// The noise reduction of the layer, called with the dust-free photo; it gives that photo itself
// when the recipe asks for none. The render services carry it (noise_reduction_step() of
// noise_reduction.h in the production ones).
// The export's device noise reduction is a second, stateful one.
using NoiseReductionStep = std::function<base::Result<SharedDevelopedPhoto>(
    const SharedDevelopedPhoto& photo, const model::Recipe& recipe,
    const SharedDevelopedPhoto& ai_denoise, const base::CancelFlag* cancel)>;

struct RetouchRequest {
  SharedDevelopedPhoto photo;
  const model::Recipe* recipe = nullptr;
  SharedDevelopedPhoto ai_denoise;  // the AI Denoise copy, or null
  const base::CancelFlag* cancel = nullptr;
  NoiseReductionStep noise_reduction = nullptr;  // none: no noise reduction in this layer
  // Where the recipe's coordinates fall in the photo's buffer; none: from the photo's own
  // description (its full size, default crop and orientation).
  std::optional<RetouchFrame> frame;
  RetouchCache* cache = nullptr;        // none: the retouch is painted from scratch
  model::AssetStore* assets = nullptr;  // generated patches' store; none: the process's
};

// The photo after each step; a step with nothing to do hands back its input object itself.
struct RetouchLayers {
  SharedDevelopedPhoto retouched;  // after dust removal, noise reduction and retouch
  SharedDevelopedPhoto denoised;   // after dust removal and noise reduction
  SharedDevelopedPhoto dust_free;  // after dust removal only
  // The operations that were not painted and why ("A spot removal of zero size was skipped").
  std::vector<std::string> notes;
  // With a cache: what the retouch changed against the photo it retouched last (none when it
  // was painted afresh).
  std::optional<RetouchChange> change;
};

// The recipe's spot removals and red-eye corrections as rendered (none while their panel is
// switched off).
const std::vector<model::RetouchOp>& rendered_spots(const model::Recipe& recipe);
const std::vector<model::RedEyeOp>& rendered_red_eyes(const model::Recipe& recipe);

// The frame of a developed photo from its own description.
RetouchFrame retouch_frame_of(const decode::DevelopedPhoto& photo);

// A new photo with every step applied in order, or the asset error of a generated spot.
base::Result<SharedDevelopedPhoto> apply_retouch_to_photo(
    const decode::DevelopedPhoto& photo, const std::vector<model::RedEyeOp>& red_eye,
    const std::vector<model::RetouchOp>& retouch, const RetouchFrame& frame,
    model::AssetStore* assets = nullptr);

// Runs the layer. "Render superseded" when cancelled; the dust removal's, the noise reduction's
// and the generated spots' errors pass through.
base::Result<RetouchLayers> apply_retouch_layers(const RetouchRequest& request);

}  // namespace trevanoke::engine
