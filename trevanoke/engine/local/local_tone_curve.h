// The 48-bin rule curve of the local-contrast code in the form the tone stage holds it (its
// services hand it over behind a shared pointer and read it back themselves).
#pragma once

#include "trevanoke/engine/pixel/level_curve.h"

namespace trevanoke::engine {

struct LocalToneCurve {
  LevelCurve curve;
};

}  // namespace trevanoke::engine
