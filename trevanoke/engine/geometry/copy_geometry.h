// The frame of a measurement copy within its photo, as the tone code and the render geometry
// (render_geometry.h, whose CopyGeometry maps output positions to copy pixels and back) read it.
#pragma once

#include <array>
#include <cstdint>

#include "trevanoke/engine/geometry/region_sampling.h"

namespace trevanoke::engine {

// The frame of a copy within its photo: origin and size as fractions and the quarter turns.
struct CopyFrame {
  float x0 = 0.0f, y0 = 0.0f, sx = 1.0f, sy = 1.0f;
  std::uint32_t quarter_turns = 0;
};

}  // namespace trevanoke::engine
