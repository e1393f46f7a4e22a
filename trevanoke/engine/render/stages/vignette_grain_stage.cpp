// Post-crop vignette and grain, placed on the whole output by each pixel's position in it, so
// they read no border. The HDR master places them on linear light in its own finish.
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/render/stages/stage.h"

namespace trevanoke::engine::stages {

namespace {

Footprint footprint(const StageSetup&) {
  return {};
}

base::Status process(const StageSetup& s, const PlanarPass& pass) {
  effects::spatial_finish_scaled(pass.image, *s.recipe, pass.origin_x, pass.origin_y,
                                 pass.out_width, pass.out_height, s.pixel_scale, s.space);
  return {};
}

}  // namespace

extern const Stage kVignetteGrainStage;
const Stage kVignetteGrainStage{
    .name = "vignette and grain",
    .kinds = kind_bit(RenderKind::kQuality) | kind_bit(RenderKind::kReduced),
    .footprint = footprint,
    .process = process,
};

}  // namespace trevanoke::engine::stages
