// Sharpening: the unsharp mask of the recipe's sharpening and the masks' local Sharpness over the
// output-encoded pixels (an HDR master's sRGB-curve values, without an upper limit).
#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/render/stages/stage.h"

namespace trevanoke::engine::stages {

namespace {

// ceil(3 × radius) as u32, saturating; 0 for a radius that gives none.
uint32_t three_sigma(float radius_pixels) {
  const float m = std::ceil(3.0f * radius_pixels);
  if (!(m > 0.0f)) return 0;
  if (m > 4'294'967'040.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(m);
}

bool sets_local_sharpness(const model::Recipe& recipe) {
  return std::any_of(recipe.masks.begin(), recipe.masks.end(), [](const model::MaskGroup& g) {
    return is_active_mask(g) && g.adjust.sharpness != 0.0f;
  });
}

// For the recipe's or a mask's sharpening, the quality render reads ceil(3 × radius) pixels (at
// least one for a mask's alone), a reduced preview the kernel's own radius, and the HDR master
// at least one pixel.
Footprint footprint(const StageSetup& s) {
  const model::Recipe& r = *s.recipe;
  Footprint f;
  switch (s.kind) {
    case RenderKind::kQuality:
      if (r.sharpening > 0.0f) {
        f.border = three_sigma(s.radius_pixels);
      } else if (sets_local_sharpness(r)) {
        f.border = std::max<uint32_t>(three_sigma(s.radius_pixels), 1);
      }
      break;
    case RenderKind::kReduced:
      if (r.sharpening > 0.0f || sets_local_sharpness(r)) {
        f.border = static_cast<uint32_t>(sharpening::gaussian_kernel(s.radius_pixels).radius);
      }
      break;
    case RenderKind::kHdrMaster:
      if (r.sharpening > 0.0f || sets_local_sharpness(r)) {
        f.border = std::max<uint32_t>(static_cast<uint32_t>(std::ceil(s.radius_pixels * 3.0f)), 1);
      }
      break;
    case RenderKind::kMeasurement:
      break;
  }
  return f;
}

base::Status process(const StageSetup& s, const PlanarPass& pass) {
  if (!pass.detail) return {};
  if (s.kind == RenderKind::kHdrMaster) {
    return quality::sharpen_unbounded(pass.image, *s.recipe, s.radius_pixels, pass.masks,
                                      cancel_flag_of(pass.cancel));
  }
  return quality::sharpen_with_radius(pass.image, *s.recipe, s.radius_pixels, pass.masks, s.space,
                                      cancel_flag_of(pass.cancel));
}

}  // namespace

extern const Stage kSharpeningStage;
const Stage kSharpeningStage{
    .name = "sharpening",
    .kinds = kind_bit(RenderKind::kQuality) | kind_bit(RenderKind::kReduced) |
             kind_bit(RenderKind::kHdrMaster),
    .footprint = footprint,
    .process = process,
};

}  // namespace trevanoke::engine::stages
