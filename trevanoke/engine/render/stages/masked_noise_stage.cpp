// The masks' local Noise: a 5 × 5 luminance-range filter blended into every pixel a mask's noise
// value reaches, reading two pixels on each side.
#include <algorithm>

#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/render/stages/stage.h"

namespace trevanoke::engine::stages {

namespace {

Footprint footprint(const StageSetup& s) {
  Footprint f;
  const bool noise = std::any_of(
      s.recipe->masks.begin(), s.recipe->masks.end(),
      [](const model::MaskGroup& g) { return is_active_mask(g) && g.adjust.noise > 0.0f; });
  if (noise) f.border = 2;
  return f;
}

base::Status process(const StageSetup& s, const PlanarPass& pass) {
  if (!pass.detail) return {};
  return quality::smooth_mask_noise(pass.image, pass.masks, s.space);
}

}  // namespace

extern const Stage kMaskedNoiseStage;
const Stage kMaskedNoiseStage{
    .name = "masked noise",
    .kinds = kind_bit(RenderKind::kQuality) | kind_bit(RenderKind::kReduced) |
             kind_bit(RenderKind::kHdrMaster),
    .footprint = footprint,
    .process = process,
};

}  // namespace trevanoke::engine::stages
