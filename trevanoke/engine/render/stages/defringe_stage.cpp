// The HDR master's defringe: purple and green fringes removed from the developed pixels, reading
// round(4 × the pixel scale) pixels (at least one) around each. The driver runs it on the
// develop's interleaved pixels, before the planar finish; the display renders defringe inside
// the per-pixel develop.
#include <algorithm>
#include <cmath>

#include "trevanoke/engine/render/stages/stage.h"

namespace trevanoke::engine::stages {

namespace {

Footprint footprint(const StageSetup& s) {
  Footprint f;
  const std::array<float, 2>& defringe = s.recipe->effects.defringe;
  if (defringe[0] != 0.0f || defringe[1] != 0.0f) {
    f.border = std::max<uint32_t>(
        static_cast<uint32_t>(std::round(std::min(s.pixel_scale, 1.0f) * 4.0f)), 1);
  }
  return f;
}

}  // namespace

extern const Stage kDefringeStage;
const Stage kDefringeStage{
    .name = "defringe",
    .kinds = kind_bit(RenderKind::kHdrMaster),
    .footprint = footprint,
};

}  // namespace trevanoke::engine::stages
