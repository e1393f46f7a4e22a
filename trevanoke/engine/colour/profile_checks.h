// Camera-profile helpers the HDR master render needs beyond the profile services: the copy of a
// profile whose tone curve is linear, for light that is already tone-rendered.
#pragma once

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// A copy of the profile with the tone curve (0, 0)–(1, 1).
model::ProfileHandle with_linear_tone_curve(const model::CameraProfile& profile);

}  // namespace trevanoke::engine
