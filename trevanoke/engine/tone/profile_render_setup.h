// The camera-profile part of a render: the negative inversion, the camera-to-working matrix at
// the recipe's white balance, the camera clip levels and the open-gamut flag.
#pragma once

#include <cstdint>

#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// The largest finite float: a camera channel that is not clipped.
inline constexpr float kNoClip = 3.4028235e38f;

// The first byte of the profile's fitted colour data (the open-gamut flag): 0 while no fitted
// colour data travels with a profile.
std::uint8_t fitted_open_gamut(const model::CameraProfile& profile);

ProfileRenderSetup profile_render_setup(const TonePhoto& photo, const model::Recipe& recipe);

}  // namespace trevanoke::engine
