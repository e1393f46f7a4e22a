// The checks every path runs on a Recipe before acting on it: a fixed sequence whose first
// failing step gives the one message.
#pragma once

#include "trevanoke/base/error.h"
#include "trevanoke/model/point_colour.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// Success, or the message of the first failing check (an error of kind kInvalid). The checks of
// curves, spots, red-eye corrections, masks, camera profiles, Lensfun calibrations and Upright
// run inside it in a fixed order and their messages pass through unchanged.
base::Status validate_recipe(const Recipe& recipe);

base::Status validate_effects(const Effects& effects);
base::Status validate_film_base(const NegativeConversion& conversion);
base::Status validate_hdr_settings(const HdrSettings& hdr);

}  // namespace trevanoke::model
