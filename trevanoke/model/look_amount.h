// A look applied at an amount other than 100 %: its HSV table, RGB table amount and settings
// scaled by the recipe's Profile Amount (a factor 0 to 2).
#pragma once

#include <optional>

#include "trevanoke/model/camera_profile.h"

namespace trevanoke::model {

// The look scaled by the amount; a look without an amount range, or an amount of 1, comes back
// unchanged. Bounds out of order or NaN (which the look checks refuse) give none.
std::optional<Enhanced> scale_look_settings(const Enhanced& look, float amount);

// A copy of the profile with its look scaled; none for bounds out of order or NaN.
std::optional<CameraProfile> with_look_amount(const CameraProfile& profile, float amount);

}  // namespace trevanoke::model
