// The camera-profile part of a render: the negative inversion, the camera-to-working matrix at
// the recipe's white balance, the camera clip levels and the open-gamut flag.
#pragma once

#include <cstdint>

#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// The largest finite float: a camera channel that is not clipped.
inline constexpr float kNoClip = 3.4028235e38f;

// The open-gamut flag of the profile's fitted matrix data: 1 when the profile is a matrix-only
// profile whose forward matrix its colour matrix implies (model::fitted_matrix_profile_data),
// else 0.
std::uint8_t fitted_open_gamut(const model::CameraProfile& profile);

ProfileRenderSetup profile_render_setup(const TonePhoto& photo, const model::Recipe& recipe);

}  // namespace trevanoke::engine
