// The Adobe Camera Raw 3 default tone curve, the curve camera profiles start from and are
// compared with.
#pragma once

#include <vector>

#include "trevanoke/model/tone_curve.h"

namespace trevanoke::model {

// The 1025 points (i / 1024, y_i) of the ACR 3 default tone curve, built once and shared.
const std::vector<CurvePoint>& default_tone_curve();

}  // namespace trevanoke::model
