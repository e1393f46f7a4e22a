// The camera-profile part of a render: the negative inversion, the camera-to-working matrix at
// the recipe's white balance, the camera clip levels and the open-gamut flag.
#pragma once

#include "trevanoke/engine/tone/tone_services.h"

namespace trevanoke::engine {

// The largest finite float: a camera channel that is not clipped.
inline constexpr float kNoClip = 3.4028235e38f;

ProfileRenderSetup profile_render_setup(const TonePhoto& photo, const model::Recipe& recipe,
                                        const ToneServices& services);

}  // namespace trevanoke::engine
