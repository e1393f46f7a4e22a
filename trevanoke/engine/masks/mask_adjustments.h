// The masks' part of the develop values: the 18-float local adjustment vector of a mask group,
// the local white-balance slopes, and the masks appended to a render's pixel parameters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trevanoke/engine/tone/pixel_params.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"

namespace trevanoke::engine {

// The local adjustment vector of a mask group's adjustment at the group's amount.
LocalVector local_adjustment_vector(const model::LocalAdjust& adjust, float amount);

// The log2 change of the three white-balance multipliers per unit of local temperature, then
// per unit of local tint; fixed slopes when the photo has no colour source or the white balance
// fails, zeros for a rendered photo.
std::array<float, 6> local_white_balance_slopes(const model::PhotoDetails& photo,
                                                const model::Recipe& recipe,
                                                const model::ProfileServices& profiles);

// The masks of a render as the pixel parameters carry them.
struct MaskAdjustments {
  std::vector<LocalVector> vectors;
  // One byte per mask and four masks a word, (masks + 3) / 4 words a pixel.
  std::shared_ptr<const std::vector<std::uint32_t>> packed_weights;
  // The scene tone's Whites and Blacks curves of masks (2064 floats).
  std::span<const float> mask_curves;
};

// Adds the masks to the parameters: true when they now carry them (or there are none), false
// (nothing changed) for more than 16 masks or any local Texture or Clarity.
bool append_mask_adjustments(PixelParams& params, const model::PhotoDetails& photo,
                             const model::Recipe& recipe, const model::ProfileServices& profiles,
                             const MaskAdjustments* masks);

}  // namespace trevanoke::engine
