// Red-eye repair: a red pupil darkened to a near-neutral tone that keeps a trace of its hue, a
// pet's eyeshine turned black with an optional small catchlight, in the photo's linear pixels,
// worked on values raised to 1/2.4.
#pragma once

#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/retouch/retouch_steps.h"

namespace trevanoke::engine {

// The darkness factor of a red pupil: the parabola through 1.28 at darken 0, 0.9 at 0.5 and
// 0.39 at 1, floored at 0.
float red_eye_darkness(float darken);

// Repairs one eye in place. Never fails; a box outside the photo does nothing.
void repair_red_eye(const RedEyeStep& step, decode::DevelopedPhoto& photo);

}  // namespace trevanoke::engine
