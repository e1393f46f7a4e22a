// The vanishing directions that the automatic Upright straightens: the direction shared by a
// photo's vertical lines, one dominant horizontal direction square to it, and the mean tilt of
// its nearly level lines, estimated from the analysis image's line segments.
#pragma once

#include <span>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/geometry/upright_lines.h"

namespace trevanoke::engine {

// Directions in camera coordinates (x right, y down, z into the scene).
struct VanishingDirections {
  bool vertical_found = false;
  colour::Vec3 vertical{0.0f, 1.0f, 0.0f};    // unit; meaningful only when found
  bool horizontal_found = false;              // never without the vertical
  colour::Vec3 horizontal{1.0f, 0.0f, 0.0f};  // unit, square to `vertical`, x ≥ 0
  bool level_found = false;
  float level_angle = 0.0f;  // radians, positive when a line falls to the right; NaN when none
};

// The directions of the segments seen through a camera of focal length f (in segment units).
// Never fails: what cannot be estimated is left not found.
VanishingDirections estimate_vanishing_directions(std::span<const LineSegment> segments, float f);

}  // namespace trevanoke::engine
