// Whether a photo with a recipe can be rendered in HDR: the first setting HDR editing does not
// support yet, by photo kind (raw, SDR rendered file, HDR image file).
#pragma once

#include <optional>
#include <string>

#include "trevanoke/base/error.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// Nothing when HDR is off or supported; else an error naming the first unsupported thing.
base::Status check_hdr_support(const Recipe& recipe, const PhotoDetails& photo,
                               const ProfileServices& profiles);

// The raw-photo checks; with check_look, also those of the look-applied recipe.
base::Status check_hdr_raw_edit(const Recipe& recipe, bool check_look,
                                const ProfileServices& profiles);

// The HDR-file checks: the first section that differs from the rendered-file defaults.
base::Status check_hdr_file_edits(const Recipe& recipe, const PhotoDetails& photo,
                                  const ProfileServices& profiles);

// The following take a recipe already made effective.
// Nothing, or the first mask setting HDR does not support yet (a mask's Blacks, Hue, Saturation
// above +50, Clarity or Dehaze beyond what HDR renders).
base::Status check_hdr_mask_limits(const Recipe& recipe);
std::optional<std::string> first_hdr_unsupported_setting(const Recipe& recipe);
bool mask_clarity_fits_hdr(const Recipe& recipe);
bool mask_dehaze_fits_hdr(const Recipe& recipe);

// Not hidden, has components, amount above 0, and a non-zero tint strength or scalar
// adjustment.
bool mask_has_effect(const MaskGroup& group);

}  // namespace trevanoke::model
